// The magic socket on the system's own network monitor, in network
// namespaces of its own (forked children): construction with and without
// IPv6, and an address added to and removed from a veth pair seen as major
// link changes that rebind the sockets and renew our addresses. Skipped where
// namespaces are refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "pellix/magicsock/core.hpp"
#include "pellix/testing/log_capture.hpp"
#include "pellix/testing/netns.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix {
namespace {

namespace rt = selvras::rt;
using namespace std::chrono_literals;

int fail(const char* what) {
    std::fprintf(stderr, "netns: %s\n", what);
    return 1;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

bool has_ip(const MagicSock& sock, std::string_view ip) {
    const auto addrs = sock.direct_addresses().get();
    return addrs && std::ranges::any_of(*addrs, [&](const DirectAddr& a) {
               return a.addr.to_endpoint().address().to_string() == ip;
           });
}

// Binds a socket with the system's defaults (both unspecified addresses;
// without IPv6, the IPv6 loopback address, which is then missing) and the
// system's network monitor; `check` runs while it is open.
int with_socket(bool want_v6, const std::function<int(MagicSock&)>& check) {
    rt::Runtime runtime = rt::Runtime::multi_thread({.worker_threads = 2});
    std::optional<MagicSock> sock;
    const bool made = runtime.block_on([&]() -> rt::awaitable<bool> {
        MagicSockOptions options(SecretKey::generate());
        if (!want_v6) {
            options.addr_v6 = SocketAddr::parse("[::1]:0");
        }
        auto spawned = co_await MagicSock::spawn(std::move(options));
        if (!spawned) {
            std::fprintf(stderr, "netns: spawn: %s\n", spawned.error().chain().c_str());
            co_return false;
        }
        sock.emplace(std::move(*spawned));
        co_return true;
    });
    if (!made) {
        return 1;
    }
    int code = 0;
    if (sock->bound_addrs().size() != (want_v6 ? 2u : 1u)) {
        code = fail("unexpected number of bound sockets");
    } else {
        code = check(*sock);
    }
    runtime.block_on([&]() -> rt::awaitable<void> { co_await sock->close(); });
    return code;
}

int link_changes() {
    if (std::system("ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up") != 0) {
        return testing::kNetnsRefused;
    }
    testing::LogCapture logs(log::Level::debug);
    return with_socket(true, [&](MagicSock& sock) {
        if (!eventually([&] { return sock.core()->m.update_direct_addrs.load() >= 1 && !sock.core()->update_running.get(); })) {
            return fail("no first update");
        }
        const auto bound = sock.bound_addrs();
        if (std::system("ip addr add 10.77.0.1/24 dev v0") != 0) {
            return fail("ip addr add");
        }
        if (!logs.wait_for("link change detected: major? true", 1, 15s) ||
            !logs.wait_for("re_stun: link-change-major", 1, 5s)) {
            return fail("the new address was not a major change");
        }
        if (logs.contains("failed to rebind") || sock.bound_addrs() != bound) {
            return fail("the sockets were not rebound in place");
        }
        if (!eventually([&] { return has_ip(sock, "10.77.0.1"); })) {
            return fail("the new address is not among ours");
        }
        if (std::system("ip addr del 10.77.0.1/24 dev v0") != 0) {
            return fail("ip addr del");
        }
        if (!logs.wait_for("link change detected: major? true", 2, 15s)) {
            return fail("the removal was not a major change");
        }
        if (!eventually([&] { return !has_ip(sock, "10.77.0.1"); })) {
            return fail("the removed address stayed among ours");
        }
        return 0;
    });
}

int without_ipv6() {
    if (std::system("sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.lo.disable_ipv6=1 "
                    "net.ipv6.conf.default.disable_ipv6=1") != 0) {
        return testing::kNetnsRefused;
    }
    return with_socket(false, [](MagicSock&) { return 0; });
}

TEST(MagicSockNetns, AnAddressAddedAndRemovedIsAMajorChangeThatRebinds) {
    const int code = testing::run_in_new_netns(link_changes);
    if (code == testing::kNetnsRefused) {
        GTEST_SKIP() << "network namespaces or veth pairs refused here";
    }
    EXPECT_EQ(code, 0) << "see the child's lines on standard error";
}

TEST(MagicSockNetns, ConstructionSucceedsWithoutIPv6) {
    const int code = testing::run_in_new_netns(without_ipv6);
    if (code == testing::kNetnsRefused) {
        GTEST_SKIP() << "network namespaces refused here";
    }
    EXPECT_EQ(code, 0) << "see the child's lines on standard error";
}

}  // namespace
}  // namespace pellix
