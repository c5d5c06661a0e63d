// The record server the browser tests' hosts share, so that their nodes
// publish and find each other's addresses on loopback. Prints one JSON line
// {"recordServer","dnsOrigin","dnsServer"} once it listens, and serves until
// its standard input closes.
#include <unistd.h>

#include <iostream>

#include <nlohmann/json.hpp>

#include "pellix/discovery/testing/record_server.hpp"

int main() {
    auto server = pellix::testing::RecordServer::start();
    const auto [address, port] = server->dns_server();
    std::cout << nlohmann::json{{"recordServer", server->pkarr_url()},
                                {"dnsOrigin", server->origin()},
                                {"dnsServer", address.to_string() + ":" + std::to_string(port)}}
                     .dump()
              << std::endl;
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}
