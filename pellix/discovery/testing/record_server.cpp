/*
 * A test record server. HTTP PUT requests go through `on_request` and `answer`, which apply queued
 * refusals, decode the key from the path and verify the body as a signed packet before `put` keeps
 * it. Kept packets live in `packets_` under `mutex_`, and `serve` republishes each accepted
 * packet's records to the DNS responder under the origin. `put` and `put_all` share one
 * newest-wins rule, in which an equal timestamp replaces the kept packet.
 */
#include "pellix/discovery/testing/record_server.hpp"

#include <fmt/format.h>

#include "pellix/base/base32.hpp"
#include "pellix/discovery/node_info.hpp"

namespace pellix::testing {

namespace fixture = selvras::http::testing;

RecordServer::RecordServer(std::string origin) : origin_(std::move(origin)) {}

std::unique_ptr<RecordServer> RecordServer::start(std::string origin, const std::string& ip) {
    std::unique_ptr<RecordServer> self(new RecordServer(std::move(origin)));
    self->dns_ = DnsResponder::start(ip);
    // The handler holds a raw pointer to the server, and the destructor stops `http_` first so
    // that no request reaches a server whose members are gone.
    self->http_ = std::make_unique<fixture::LoopbackServer>(
        [raw = self.get()](const fixture::FixtureRequest& request) { return raw->on_request(request); },
        fixture::LoopbackServer::Scheme::http, ip);
    return self;
}

RecordServer::~RecordServer() {
    // HTTP goes first so that no handler runs while the DNS responder or the packet map is being
    // destroyed.
    http_.reset();
    dns_.reset();
}

std::string RecordServer::pkarr_url() const { return http_->base_url() + "/pkarr"; }

std::pair<IpAddr, uint16_t> RecordServer::dns_server() const { return dns_->server(); }

void RecordServer::serve(const SignedPacket& packet) {
    // The packet's records are named "<label>.<z-base-32 key>"; each name is
    // served under the origin, all of a node's names replaced at once.
    std::map<std::string, std::vector<dns::Record>> by_name;
    // Called with `mutex_` held by `put` or `put_all`. With origin "dns.selvras.test", the record
    // "_x.<key>" is served as "_x.<key>.dns.selvras.test".
    for (auto record : packet.message().answers) {
        record.name += "." + origin_;
        by_name[record.name].push_back(std::move(record));
    }
    const auto name = std::string(kNodeInfoLabel) + "." + z32_encode(packet.public_key().as_bytes()) + "." + origin_;
    by_name.try_emplace(name);  // a packet without records empties the name
    for (auto& [owner, records] : by_name) {
        dns_->set_records(owner, std::move(records));
    }
}

std::expected<void, Error> RecordServer::put(const SignedPacket& packet) {
    std::lock_guard lock(mutex_);
    auto found = packets_.find(packet.public_key());
    // Only a strictly newer kept packet causes a refusal; an equal timestamp replaces the kept
    // packet and serves it again.
    if (found != packets_.end() && found->second.timestamp_us() > packet.timestamp_us()) {
        return std::unexpected(Error("a newer packet is already kept"));
    }
    packets_.insert_or_assign(packet.public_key(), packet);
    serve(packet);
    return {};
}

void RecordServer::put_all(const std::vector<SignedPacket>& packets) {
    std::lock_guard lock(mutex_);
    for (const auto& packet : packets) {
        auto found = packets_.find(packet.public_key());
        // Older packets are skipped without an error, and a later entry in `packets` with an equal
        // timestamp wins.
        if (found == packets_.end() || found->second.timestamp_us() <= packet.timestamp_us()) {
            packets_.insert_or_assign(packet.public_key(), packet);
            serve(packet);
        }
    }
}

std::optional<SignedPacket> RecordServer::packet(const NodeId& node) const {
    std::lock_guard lock(mutex_);
    auto found = packets_.find(node);
    if (found == packets_.end()) {
        return std::nullopt;
    }
    return found->second;
}

void RecordServer::refuse_next(std::vector<uint16_t> statuses) {
    std::lock_guard lock(mutex_);
    refusals_.insert(refusals_.end(), statuses.begin(), statuses.end());
}

std::size_t RecordServer::upload_requests() const {
    std::lock_guard lock(mutex_);
    return upload_requests_;
}

fixture::FixtureReply RecordServer::on_request(const fixture::FixtureRequest& request) {
    auto reply = answer(request);
    // Counted once answered, so that a test that sees the count also sees
    // what the upload kept.
    std::lock_guard lock(mutex_);
    // `answer` takes `mutex_` itself, so the lock here is taken only after it returns. Every
    // request is counted, including 404 and 405 replies.
    ++upload_requests_;
    return reply;
}

fixture::FixtureReply RecordServer::answer(const fixture::FixtureRequest& request) {
    constexpr std::string_view kPrefix = "/pkarr/";
    if (!request.target.starts_with(kPrefix)) {
        return fixture::FixtureReply::text(404, "not found");
    }
    if (request.method != "PUT") {
        return fixture::FixtureReply::text(405, "only PUT");
    }
    {
        std::lock_guard lock(mutex_);
        // Refusals are used up only by PUTs under "/pkarr/", before the key or body is looked at,
        // so even a malformed upload uses one.
        if (!refusals_.empty()) {
            const uint16_t status = refusals_.front();
            refusals_.pop_front();
            return fixture::FixtureReply::text(status, fmt::format("refused with {}", status));
        }
    }
    // For "/pkarr/abc" the key text is "abc".
    auto key = decode_node_id_z32(std::string_view(request.target).substr(kPrefix.size()));
    if (!key) {
        return fixture::FixtureReply::text(400, fmt::format("invalid public key: {}", key.error().message()));
    }
    const auto* body = reinterpret_cast<const uint8_t*>(request.body.data());
    auto packet = SignedPacket::from_relay_payload(*key, std::span(body, request.body.size()));
    if (!packet) {
        return fixture::FixtureReply::text(400, packet.error().chain());
    }
    // The signature and size were checked above, so the only refusal left is an older packet,
    // answered with 409.
    if (auto kept = put(*packet); !kept) {
        return fixture::FixtureReply::text(409, kept.error().message());
    }
    return fixture::FixtureReply::text(200, "");
}

}  // namespace pellix::testing
