// A record server for tests and benchmarks, in one process with two
// loopback listeners: HTTP, where nodes upload signed packets with
// "PUT /pkarr/<z-base-32 node id>" (the signature, the key and the size are
// checked; an older packet than the one kept is refused with 409), and DNS
// over UDP, where the records of every kept packet are served as
// "<record name>.<z-base-32 node id>.<origin>".
//
// A test can make the next uploads fail with given statuses. Any thread may
// call any member; the listeners run on threads of their own. Test code only.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pellix-relay/testing/dns_responder.hpp"
#include "pellix/base/error.hpp"
#include "pellix/base/key.hpp"
#include "pellix/discovery/signed_packet.hpp"
#include "platform/http/testing/loopback_server.hpp"

namespace pellix::testing {

class RecordServer {
public:
    // Both listeners on `ip` (loopback unless a test's namespace has another).
    static std::unique_ptr<RecordServer> start(std::string origin = "dns.selvras.test", const std::string& ip = "127.0.0.1");
    ~RecordServer();

    // "http://<ip>:<port>/pkarr": the base URL of the publisher.
    std::string pkarr_url() const;
    // (address, port) for DnsResolverOptions::name_servers.
    std::pair<IpAddr, uint16_t> dns_server() const;
    const std::string& origin() const { return origin_; }

    // Keeps `packet` as an accepted upload would (older ones are refused).
    std::expected<void, Error> put(const SignedPacket& packet);
    // Keeps many at once (a benchmark's thousands), newest wins.
    void put_all(const std::vector<SignedPacket>& packets);
    std::optional<SignedPacket> packet(const NodeId& node) const;
    // The next uploads are answered with these statuses, in turn, and a
    // short plain-text body; none of them is kept.
    void refuse_next(std::vector<uint16_t> statuses);
    // Every upload request answered so far (accepted or not).
    std::size_t upload_requests() const;

    DnsResponder& dns() { return *dns_; }

private:
    explicit RecordServer(std::string origin);
    selvras::http::testing::FixtureReply on_request(const selvras::http::testing::FixtureRequest& request);
    selvras::http::testing::FixtureReply answer(const selvras::http::testing::FixtureRequest& request);
    void serve(const SignedPacket& packet);

    std::string origin_;
    mutable std::mutex mutex_;
    std::map<NodeId, SignedPacket> packets_;
    std::deque<uint16_t> refusals_;
    std::size_t upload_requests_ = 0;
    std::unique_ptr<DnsResponder> dns_;
    std::unique_ptr<selvras::http::testing::LoopbackServer> http_;
};

}  // namespace pellix::testing
