#include "platform/net/udp_socket.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace selvras::net {

using boost::asio::ip::udp;

namespace {
constexpr int kSocketBuffer = 8 << 20;
}

UdpSocket::UdpSocket(boost::asio::any_io_executor executor, udp::endpoint at)
    : bound_at_(std::move(at)), socket_(std::move(executor)) {}

std::expected<std::shared_ptr<UdpSocket>, std::error_code> UdpSocket::bind(boost::asio::any_io_executor executor,
                                                                          const udp::endpoint& at) {
    std::shared_ptr<UdpSocket> socket(new UdpSocket(std::move(executor), at));
    std::unique_lock lock(socket->fd_mutex_);
    if (auto ec = socket->open_locked()) {
        return std::unexpected(ec);
    }
    // Rebinding takes the port the system chose, so peers that know it
    // still reach us.
    boost::system::error_code ec;
    socket->bound_at_ = socket->socket_.local_endpoint(ec);
    if (ec) {
        return std::unexpected(std::error_code(ec));
    }
    return socket;
}

UdpSocket::~UdpSocket() {
    boost::system::error_code ignored;
    socket_.close(ignored);
}

std::error_code UdpSocket::open_locked() {
    // Close-on-exec from the start: a child process started meanwhile (by
    // any thread) must not keep the socket, or its port stays taken after
    // we close it and rebinding finds it in use.
    const auto protocol = bound_at_.protocol();
    const int fd = ::socket(protocol.family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol.protocol());
    if (fd < 0) {
        return {errno, std::system_category()};
    }
    boost::system::error_code ec;
    socket_.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return ec;
    }
    if (bound_at_.address().is_v6()) {
        socket_.set_option(boost::asio::ip::v6_only(true), ec);
    }
    if (!ec) {
        socket_.bind(bound_at_, ec);
    }
    if (!ec) {
        socket_.non_blocking(true, ec);
    }
    if (ec) {
        boost::system::error_code ignored;
        socket_.close(ignored);
        return ec;
    }
    // Bigger buffers carry bursts (the system may cap them lower); datagrams
    // of one sender may come up coalesced where the kernel can.
    grow_socket_buffers(socket_.native_handle(), kSocketBuffer);
    coalescing_ = UdpReceiver::enable_coalescing(socket_.native_handle());
    return {};
}

std::expected<udp::endpoint, std::error_code> UdpSocket::local_addr() const {
    std::shared_lock lock(fd_mutex_);
    boost::system::error_code ec;
    auto at = socket_.local_endpoint(ec);
    if (ec) {
        return std::unexpected(ec);
    }
    return at;
}

std::error_code UdpSocket::rebind() {
    std::error_code failed;
    {
        std::unique_lock lock(fd_mutex_);
        if (closed_) {
            return std::make_error_code(std::errc::bad_file_descriptor);
        }
        boost::system::error_code ignored;
        socket_.close(ignored);  // pending waits end and wake their wakers
        failed = open_locked();
        if (failed && bound_at_.port() != 0) {
            // The port was taken meanwhile, say: a free port of the same
            // address keeps the socket working (peers learn it as they
            // learn any new address of ours).
            const auto taken = bound_at_;
            bound_at_.port(0);
            if (open_locked()) {
                bound_at_ = taken;
            } else {
                boost::system::error_code ec;
                bound_at_ = socket_.local_endpoint(ec);
            }
        }
        if (!socket_.is_open()) {
            closed_ = true;  // nothing to read or send on: as closed
        }
    }
    std::lock_guard lock(wakers_mutex_);
    read_armed_ = false;
    write_armed_ = false;
    return failed;
}

void UdpSocket::close() {
    rt::Waker reader;
    std::vector<rt::Waker> writers;
    {
        std::unique_lock lock(fd_mutex_);
        closed_ = true;
        boost::system::error_code ignored;
        socket_.close(ignored);
    }
    {
        std::lock_guard lock(wakers_mutex_);
        reader = read_waker_;
        writers.swap(write_wakers_);
    }
    reader.wake();
    for (const auto& w : writers) {
        w.wake();
    }
}

bool UdpSocket::is_closed() const {
    std::shared_lock lock(fd_mutex_);
    return closed_;
}

int UdpSocket::native_handle() const {
    std::shared_lock lock(fd_mutex_);
    return closed_ ? -1 : const_cast<udp::socket&>(socket_).native_handle();
}

UdpSender::Result UdpSocket::try_send(const udp::endpoint& to, std::span<const uint8_t> contents,
                                      std::size_t segment_size) {
    std::shared_lock lock(fd_mutex_);
    if (closed_) {
        return {std::make_error_code(std::errc::not_connected), 0};
    }
    return sender_.send(socket_.native_handle(), to.data(), static_cast<socklen_t>(to.size()), contents,
                        segment_size);
}

std::expected<std::span<const UdpReceiver::Message>, std::error_code> UdpSocket::poll_recv(UdpReceiver& receiver,
                                                                                          const rt::Waker& waker) {
    std::shared_lock lock(fd_mutex_);
    if (closed_) {
        return std::unexpected(std::make_error_code(std::errc::not_connected));
    }
    for (;;) {
        auto got = receiver.receive(socket_.native_handle());
        if (got && !got->empty()) {
            return got;
        }
        if (got) {
            continue;  // only datagrams too long for a buffer: they were dropped
        }
        if (got.error() != std::errc::operation_would_block) {
            return std::unexpected(got.error());
        }
        std::lock_guard wl(wakers_mutex_);
        read_waker_ = waker;
        arm_read_locked();
        return std::span<const UdpReceiver::Message>();
    }
}

bool UdpSocket::poll_writable(const rt::Waker& waker) {
    std::shared_lock lock(fd_mutex_);
    if (closed_) {
        return true;  // the next send reports the close
    }
    pollfd p{socket_.native_handle(), POLLOUT, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0) {
        return true;
    }
    std::lock_guard wl(wakers_mutex_);
    if (std::find(write_wakers_.begin(), write_wakers_.end(), waker) == write_wakers_.end()) {
        write_wakers_.push_back(waker);
    }
    arm_write_locked();
    return false;
}

// Both with fd_mutex_ (shared) and wakers_mutex_ held.
void UdpSocket::arm_read_locked() {
    if (read_armed_) {
        return;
    }
    read_armed_ = true;
    std::weak_ptr<UdpSocket> weak = weak_from_this();
    socket_.async_wait(udp::socket::wait_read, [weak](const boost::system::error_code&) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        rt::Waker reader;
        {
            std::lock_guard lock(self->wakers_mutex_);
            self->read_armed_ = false;
            reader = self->read_waker_;
        }
        reader.wake();
    });
}

void UdpSocket::arm_write_locked() {
    if (write_armed_) {
        return;
    }
    write_armed_ = true;
    std::weak_ptr<UdpSocket> weak = weak_from_this();
    socket_.async_wait(udp::socket::wait_write, [weak](const boost::system::error_code&) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        std::vector<rt::Waker> writers;
        {
            std::lock_guard lock(self->wakers_mutex_);
            self->write_armed_ = false;
            writers.swap(self->write_wakers_);
        }
        for (const auto& w : writers) {
            w.wake();
        }
    });
}

}  // namespace selvras::net
