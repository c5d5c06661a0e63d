// The network of the browser tests' DJs behind NATs: a namespace lab with a
// public side (relay, STUN, record and DNS server) and two hosts, each
// behind a router of its own.
//
//   nat_lab [router a's NAT] [router b's NAT] [--backend PORT]
//       endpoint-independent (both by default), endpoint-dependent,
//       udp-dropped or none
//
// With --backend, the local backend listening on 127.0.0.1:PORT where this
// program starts is served on the public side at the same port, and each
// host reaches it at its own 127.0.0.1:PORT through its router (the address
// the app was built with).
//
// Prints one JSON line once the servers listen:
//   {"hostA","hostB"}                namespaces to start each DJ's host in
//   {"relays","relayCa"}             the relay URL and its authority's PEM file
//   {"recordServer","dnsOrigin","dnsServer"}
// or {"skip": why} where namespaces or nft cannot be had. Then, for each line
// "report" on its standard input, one JSON line {"relayedBytes","state"}: the
// packet bytes the relay carried between the nodes and every namespace's
// addresses, routes and nft counters. Ends, and takes the namespaces with
// it, when its standard input closes.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pellix/testing/nat_lab.hpp"
#include "platform/http/testing/test_certificates.hpp"

namespace {

using pellix::testing::Nat;

std::optional<Nat> nat_named(std::string_view name) {
    static constexpr std::pair<std::string_view, Nat> names[] = {{"none", Nat::none},
                                                                 {"endpoint-independent", Nat::endpoint_independent},
                                                                 {"endpoint-dependent", Nat::endpoint_dependent},
                                                                 {"udp-dropped", Nat::udp_dropped}};
    for (const auto& [text, nat] : names) {
        if (text == name) return nat;
    }
    return std::nullopt;
}

// Runs `command` with sh in this program's own namespace until it ends.
pid_t spawn_here(const std::string& command) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execlp("sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// The backend's port, from here to the public side (through a Unix socket,
// which every namespace sees) and from each host's loopback to the public
// side through its router.
std::optional<pid_t> bridge_backend(pellix::testing::NatLab& lab, uint16_t port, const std::string& socket) {
    const pid_t here = spawn_here(fmt::format("exec socat UNIX-LISTEN:{},fork,unlink-early TCP:127.0.0.1:{}", socket, port));
    for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) ::usleep(10'000);
    if (!std::filesystem::exists(socket)) return std::nullopt;
    const std::string public_ip = pellix::testing::NatLab::kPublicIp;
    lab.netns().spawn(lab.public_ns(),
                      fmt::format("exec socat TCP-LISTEN:{},bind={},fork,reuseaddr UNIX-CONNECT:{}", port, public_ip, socket));
    lab.netns().wait_for_socket(lab.public_ns(), "tcp", fmt::format("{}:{}", public_ip, port));
    for (const auto& host : {lab.host_a(), lab.host_b()}) {
        lab.netns().spawn(host, fmt::format("exec socat TCP-LISTEN:{0},bind=127.0.0.1,fork,reuseaddr TCP:{1}:{0}", port, public_ip));
        lab.netns().wait_for_socket(host, "tcp", fmt::format("127.0.0.1:{}", port));
    }
    return here;
}

}  // namespace

int main(int argc, char** argv) {
    pellix::testing::NatLabOptions options;
    std::optional<uint16_t> backend_port;
    int routers = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--backend" && i + 1 < argc) {
            backend_port = static_cast<uint16_t>(std::stoi(argv[++i]));
            continue;
        }
        const auto nat = nat_named(arg);
        if (!nat || routers == 2) {
            std::cerr << "nat_lab: unknown argument \"" << arg << "\"\n";
            return 2;
        }
        (routers++ == 0 ? options.router_a : options.router_b) = *nat;
    }
    std::string why;
    auto lab = pellix::testing::NatLab::create(options, why);
    if (!lab) {
        std::cout << nlohmann::json{{"skip", why}}.dump() << std::endl;
        return 0;
    }
    const std::string files = "/tmp/selvras-nat-lab-" + std::to_string(::getpid());
    const std::string authority = files + "-ca.pem";
    std::ofstream(authority) << selvras::http::testing::test_certificates().ca_pem;
    std::optional<pid_t> bridge;
    if (backend_port) {
        bridge = bridge_backend(*lab, *backend_port, files + "-backend.sock");
        if (!bridge) {
            std::cerr << "nat_lab: the backend's bridge did not start (is socat installed?)\n";
            return 1;
        }
    }
    const auto [dns_address, dns_port] = lab->records().dns_server();
    std::cout << nlohmann::json{{"hostA", lab->host_a()},
                                {"hostB", lab->host_b()},
                                {"relays", std::string(lab->relay_url().text())},
                                {"relayCa", authority},
                                {"recordServer", lab->records().pkarr_url()},
                                {"dnsOrigin", lab->records().origin()},
                                {"dnsServer", dns_address.to_string() + ":" + std::to_string(dns_port)}}
                     .dump()
              << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line != "report") continue;
        std::cout << nlohmann::json{{"relayedBytes", lab->relay().forwarded_bytes()}, {"state", lab->describe()}}.dump()
                  << std::endl;
    }
    if (bridge) {
        ::kill(*bridge, SIGKILL);
        ::waitpid(*bridge, nullptr, 0);
        std::remove((files + "-backend.sock").c_str());
    }
    std::remove(authority.c_str());
    return 0;
}
