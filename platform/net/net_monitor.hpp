// Watching the computer's network links: a monitor reports every change of
// the interfaces or routes to its subscribers as major or minor, tells what
// the interfaces are now, and can be told to look again.
//
// A change is major when the usable addresses changed: an interface came up
// or went down, or an address other than an IPv6 link-local one appeared or
// went. Everything else the kernel reports (route changes, link-local
// addresses, flags that leave the addresses as they were) is minor.
//
// `NetMonitor` is the interface the networking stack holds, so that tests can
// drive link changes by hand; `NetMonitor::create` makes the real one, which
// listens on an rtnetlink socket. Any thread may call any member. Callbacks
// run on the monitor's own task, one change at a time; each returns a task
// that the monitor runs to its end before it reports the next change to that
// subscriber, so a slow subscriber holds only its own later changes back.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/runtime/awaitable.hpp"

namespace selvras::net {

struct NetInterface {
    std::string name;
    unsigned index = 0;
    bool up = false;
    bool loopback = false;
    std::vector<boost::asio::ip::address> addrs;  // in the order the system lists them
    friend bool operator==(const NetInterface&, const NetInterface&) = default;
};

// A snapshot of the local interfaces.
struct InterfaceState {
    std::vector<NetInterface> interfaces;  // ordered by index

    // The system's interfaces now (getifaddrs).
    static std::expected<InterfaceState, std::error_code> read();
    // Whether going from this state to `next` is a major change.
    bool is_major_change(const InterfaceState& next) const;
    // Every address of every interface, in the snapshot's order.
    std::vector<boost::asio::ip::address> all_ips() const;
    // The addresses of interfaces that are up, split into regular and
    // loopback ones (IPv6 link-local addresses left out of both).
    void usable_ips(std::vector<boost::asio::ip::address>& regular,
                    std::vector<boost::asio::ip::address>& loopback) const;
    friend bool operator==(const InterfaceState&, const InterfaceState&) = default;
};

class NetMonitor {
public:
    // Called with `is_major` for every change; the task it returns runs on the
    // monitor's task.
    using Callback = std::function<rt::awaitable<void>(bool is_major)>;
    using Token = std::uint64_t;

    virtual ~NetMonitor() = default;

    // The real monitor on the calling runtime; fails when the system refuses
    // the netlink socket. Its task ends when the last holder drops it.
    static rt::awaitable<std::expected<std::shared_ptr<NetMonitor>, std::error_code>> create();

    // Fails when the monitor has stopped.
    virtual rt::awaitable<std::expected<Token, std::error_code>> subscribe(Callback callback) = 0;
    virtual rt::awaitable<void> unsubscribe(Token token) = 0;
    // A fresh look at the interfaces.
    virtual rt::awaitable<InterfaceState> interface_state() = 0;
    // Someone learned that the network changed: look again now.
    virtual rt::awaitable<std::expected<void, std::error_code>> network_change() = 0;
};

}  // namespace selvras::net
