/*
 * Implements NetMonitor over an rtnetlink socket bound to the link, address and route groups.
 * create opens and binds the socket, reads a first snapshot on a blocking thread, and starts the
 * monitor's task. That task wakes on socket readability or a poke from network_change, waits
 * kSettle for the burst to finish, and discards the queued messages. It then rereads the whole
 * state with getifaddrs, compares the old and new snapshots, stores the new one, and awaits each
 * subscriber's callback in turn. The task holds only the Shared block, never the monitor itself,
 * so dropping the monitor aborts the task.
 */
#include "platform/net/net_monitor.hpp"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <set>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/waker.hpp"

namespace selvras::net {

namespace ip = boost::asio::ip;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The kernel's messages come in bursts (an address and its routes): they are
// read together before the interfaces are looked at.
constexpr std::chrono::milliseconds kSettle{50};

// IPv6 link-local addresses never count toward a major change or toward usable addresses.
bool is_link_local_v6(const ip::address& a) { return a.is_v6() && a.to_v6().is_link_local(); }

// Only called for AF_INET or AF_INET6; any other family would be read as IPv6. ntohl is needed
// because address_v4 takes a host-order integer. The IPv6 scope id is kept, so the same address
// with another scope compares unequal.
ip::address address_of(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        return ip::address_v4(ntohl(in->sin_addr.s_addr));
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ip::address_v6::bytes_type bytes;
    std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
    return ip::address_v6(bytes, in6->sin6_scope_id);
}

// What makes a change major: the interfaces that are up with their addresses
// (IPv6 link-local ones aside).
std::map<std::string, std::set<ip::address>> usable(const InterfaceState& state) {
    // An interface that is up keeps its key even when it has only link-local addresses. So an
    // interface coming up with just fe80:: addresses still changes the map, which makes that a
    // major change.
    std::map<std::string, std::set<ip::address>> out;
    for (const auto& i : state.interfaces) {
        if (!i.up) {
            continue;
        }
        auto& addrs = out[i.name];
        for (const auto& a : i.addrs) {
            if (!is_link_local_v6(a)) {
                addrs.insert(a);
            }
        }
    }
    return out;
}

class RtnetlinkMonitor final : public NetMonitor, public std::enable_shared_from_this<RtnetlinkMonitor> {
public:
    // Only the Shared block is built here; nothing runs until start().
    explicit RtnetlinkMonitor(boost::asio::posix::stream_descriptor socket, InterfaceState initial)
        : shared_(std::make_shared<Shared>(std::move(socket), std::move(initial))) {}
    // Aborting the task ends run, and with it that task's reference to Shared and the socket.
    ~RtnetlinkMonitor() override { task_.abort(); }

    // Spawns on the current runtime, so start must be called from a task on a runtime.
    void start() { task_ = rt::Handle::current().spawn(run(shared_)); }

    rt::awaitable<std::expected<Token, std::error_code>> subscribe(Callback callback) override {
        std::lock_guard lock(shared_->mutex);
        // The task finishes when drain reports a socket error, so new subscribers are then
        // refused.
        if (task_.is_finished()) {
            co_return std::unexpected(std::make_error_code(std::errc::not_connected));
        }
        // Tokens start at 1 and only grow, so a token is never reused.
        const Token token = ++shared_->next_token;
        shared_->callbacks.emplace(token, std::move(callback));
        co_return token;
    }

    rt::awaitable<void> unsubscribe(Token token) override {
        std::lock_guard lock(shared_->mutex);
        // Erasing an unknown token does nothing. A callback that run already copied for the change
        // in progress may still be called once.
        shared_->callbacks.erase(token);
        co_return;
    }

    rt::awaitable<InterfaceState> interface_state() override {
        // The fresh read runs off the runtime thread. When it fails, or the job fails to join, the
        // last snapshot that run stored is returned instead.
        auto job = rt::Handle::current().spawn_blocking([] { return InterfaceState::read(); });
        auto state = co_await job.join();
        if (state && *state) {
            co_return std::move(**state);
        }
        std::lock_guard lock(shared_->mutex);
        co_return shared_->last;
    }

    rt::awaitable<std::expected<void, std::error_code>> network_change() override {
        if (task_.is_finished()) {
            co_return std::unexpected(std::make_error_code(std::errc::not_connected));
        }
        // Only wakes run, which then waits, drains and rereads as if the kernel had sent a
        // message. This returns before that happens.
        shared_->poke.waker().wake();
        co_return std::expected<void, std::error_code>{};
    }

private:
    // Kept apart from the monitor so that the running task does not keep the monitor alive.
    struct Shared {
        Shared(boost::asio::posix::stream_descriptor s, InterfaceState initial)
            : socket(std::move(s)), last(std::move(initial)) {}
        boost::asio::posix::stream_descriptor socket;
        rt::WakeSignal poke;
        std::mutex mutex;
        Token next_token = 0;
        std::map<Token, Callback> callbacks;  // under mutex
        InterfaceState last;                  // under mutex
    };

    // Reads whatever the kernel queued; false when the socket failed.
    static bool drain(Shared& shared) {
        // The messages' contents are discarded. They only signal that something changed, and the
        // full state is reread afterwards.
        std::array<char, 16384> buffer;
        for (;;) {
            const auto got = ::recv(shared.socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got >= 0) {
                // Keeps reading until the queue is empty; an empty queue ends the loop through
                // EAGAIN.
                continue;
            }
            // ENOBUFS: the kernel dropped messages; we look at the whole state anyway.
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ENOBUFS;
        }
    }

    static rt::awaitable<void> run(std::shared_ptr<Shared> shared) {
        for (;;) {
            // Whichever comes first, kernel data or a poke, starts one round.
            co_await (shared->socket.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                                boost::asio::use_awaitable) ||
                      shared->poke.wait());
            co_await rt::sleep(kSettle);
            if (!drain(*shared)) {
                co_return;
            }
            // A failed read skips this round and leaves `last` as it was; the next wake tries
            // again.
            auto next = co_await rt::Handle::current().spawn_blocking([] { return InterfaceState::read(); }).join();
            if (!next || !*next) {
                continue;
            }
            bool major = false;
            std::vector<Callback> callbacks;
            {
                std::lock_guard lock(shared->mutex);
                major = shared->last.is_major_change(**next);
                shared->last = std::move(**next);
                for (const auto& [token, callback] : shared->callbacks) {
                    callbacks.push_back(callback);
                }
            }
            // Callbacks are awaited one after another in token order, so a slow one delays the
            // later ones and the next round.
            for (auto& callback : callbacks) {
                co_await callback(major);
            }
        }
    }

    std::shared_ptr<Shared> shared_;
    rt::JoinHandle<void> task_;
};

}  // namespace

// getifaddrs gives one entry per address, plus entries without an IP address, so the entries are
// merged by interface index. The std::map then yields the interfaces in index order. Flags are
// rewritten from each entry of the same interface.
std::expected<InterfaceState, std::error_code> InterfaceState::read() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return std::unexpected(std::error_code(errno, std::system_category()));
    }
    std::map<unsigned, NetInterface> by_index;
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        const unsigned index = ::if_nametoindex(it->ifa_name);
        auto& entry = by_index[index];
        entry.name = it->ifa_name;
        entry.index = index;
        // An interface counts as up only when it is both administratively up and running.
        entry.up = (it->ifa_flags & IFF_UP) != 0 && (it->ifa_flags & IFF_RUNNING) != 0;
        entry.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
        if (it->ifa_addr != nullptr && (it->ifa_addr->sa_family == AF_INET || it->ifa_addr->sa_family == AF_INET6)) {
            entry.addrs.push_back(address_of(it->ifa_addr));
        }
    }
    ::freeifaddrs(list);
    InterfaceState out;
    for (auto& [index, entry] : by_index) {
        out.interfaces.push_back(std::move(entry));
    }
    return out;
}

// Only the usable addresses are compared. Route changes, link-local changes and flag changes that
// keep an interface up or down are therefore minor.
bool InterfaceState::is_major_change(const InterfaceState& next) const { return usable(*this) != usable(next); }

std::vector<ip::address> InterfaceState::all_ips() const {
    std::vector<ip::address> out;
    for (const auto& i : interfaces) {
        out.insert(out.end(), i.addrs.begin(), i.addrs.end());
    }
    return out;
}

// Appends to both vectors without clearing them. An address goes to `loopback` when either its
// interface is a loopback or the address itself is one.
void InterfaceState::usable_ips(std::vector<ip::address>& regular, std::vector<ip::address>& loopback) const {
    for (const auto& i : interfaces) {
        if (!i.up) {
            continue;
        }
        for (const auto& a : i.addrs) {
            if (is_link_local_v6(a)) {
                continue;
            }
            (i.loopback || a.is_loopback() ? loopback : regular).push_back(a);
        }
    }
}

rt::awaitable<std::expected<std::shared_ptr<NetMonitor>, std::error_code>> NetMonitor::create() {
    // Non-blocking, because drain reads with MSG_DONTWAIT and the socket is also awaited through
    // asio.
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) {
        co_return std::unexpected(std::error_code(errno, std::system_category()));
    }
    sockaddr_nl at{};
    at.nl_family = AF_NETLINK;
    at.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        const std::error_code error(errno, std::system_category());
        ::close(fd);
        co_return std::unexpected(error);
    }
    // From here the stream_descriptor owns the fd and closes it on every later path.
    boost::asio::posix::stream_descriptor socket(co_await boost::asio::this_coro::executor, fd);
    auto initial = co_await rt::Handle::current().spawn_blocking([] { return InterfaceState::read(); }).join();
    if (!initial || !*initial) {
        // A read error is passed on; a blocking job that yields no result becomes
        // operation_canceled.
        co_return std::unexpected(initial ? initial->error() : std::make_error_code(std::errc::operation_canceled));
    }
    auto monitor = std::make_shared<RtnetlinkMonitor>(std::move(socket), std::move(**initial));
    monitor->start();
    co_return monitor;
}

}  // namespace selvras::net
