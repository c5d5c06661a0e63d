// A DNS server for tests: answers UDP queries on a loopback port from the
// records it was given, on a thread of its own. Test code only.
//
// Per name (or for every name) a test can delay answers, drop queries or
// answer NXDOMAIN; every query is logged with the time it arrived, so a
// test can see when a resolver asked. Names compare without case and
// without a final dot. Any thread may call any member.
//
//   auto dns = DnsResponder::start();
//   dns->add(dns::txt_record("_pellix.abc.example", {"relay=..."}, 30));
//   DnsResolverOptions opts; opts.name_servers = {dns->server()};
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "pellix-relay/dns/message.hpp"
#include "pellix-relay/dns/resolver.hpp"

namespace pellix::testing {

class DnsResponder {
public:
    struct Behaviour {
        std::chrono::milliseconds delay{0};
        bool drop = false;
        bool nxdomain = false;
    };
    struct Query {
        std::string name;
        uint16_t type;
        std::chrono::steady_clock::time_point at;
    };

    // Serves on `ip` (a loopback address) at an ephemeral port.
    static std::unique_ptr<DnsResponder> start(const std::string& ip = "127.0.0.1");
    ~DnsResponder();

    // (address, port) for DnsResolverOptions::name_servers.
    std::pair<IpAddr, uint16_t> server() const;

    void add(dns::Record record);
    // Replaces every record of `name` with `records` at once.
    void set_records(std::string_view name, std::vector<dns::Record> records);
    void clear_records();
    // For queries of `name`; without a name, for every name that has no rule.
    void set_behaviour(Behaviour behaviour, std::optional<std::string> name = std::nullopt);

    std::vector<Query> queries() const;
    // Waits (real time) until at least `count` queries have arrived.
    bool wait_for_queries(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    DnsResponder();
    void receive();
    void answer(const std::vector<uint8_t>& request, boost::asio::ip::udp::endpoint from);

    boost::asio::io_context io_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::ip::udp::endpoint from_;
    std::vector<uint8_t> buffer_;
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::map<std::string, std::vector<dns::Record>> records_;  // by name_key, in the order added
    std::vector<std::pair<std::optional<std::string>, Behaviour>> rules_;
    std::vector<Query> queries_;
};

}  // namespace pellix::testing
