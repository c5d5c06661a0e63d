// Received disco messages: opened with the key shared with the sender,
// parsed, counted and handed to the node map; pings are answered with a
// pong on the path they came on.
#include <fmt/format.h>

#include "pellix/base/log.hpp"
#include "pellix/magicsock/core.hpp"

namespace pellix {

using log::Level;

namespace {
// Log target shared with the other magicsock files.
constexpr std::string_view kTarget = "pellix::magicsock";
}

// The address any reply goes back to: the relay URL for relayed packets, the sender's UDP address
// otherwise.
SendAddr DiscoPacketSource::send_addr() const {
    if (const auto* r = std::get_if<Relay>(&value_)) {
        return SendAddr::relay(r->url);
    }
    return SendAddr::udp(std::get<Udp>(value_).from);
}

std::string DiscoPacketSource::to_string() const {
    if (const auto* r = std::get_if<Relay>(&value_)) {
        return fmt::format("Relay({}, {})", r->url.text(), r->node.short_hex());
    }
    return fmt::format("Udp({})", std::get<Udp>(value_).from.to_string());
}

// Seals body in place with the secret shared with peer, deriving and caching it on first use;
// false only when derivation refuses the key, and body is then left unsealed.
bool DiscoSecrets::seal(const disco::EncryptionKey& own, const NodeId& peer, std::vector<uint8_t>& body) {
    std::lock_guard lock(mutex_);
    auto it = secrets_.find(peer);
    if (it == secrets_.end()) {
        auto secret = disco::SharedSecret::make(own, peer);
        if (!secret) {
            return false;
        }
        insert_locked(peer, *secret);
        secret->seal(body);
        return true;
    }
    it->second.seal(body);
    return true;
}

// Opens box in place; a cached secret is tried alone, and on failure it stays cached and the error
// is returned.
std::expected<void, DiscoSecrets::OpenFailure> DiscoSecrets::open(const disco::EncryptionKey& own, const NodeId& peer,
                                                                  std::vector<uint8_t>& box) {
    auto failure = [](disco::OpenError e) {
        // Only InvalidNonce keeps its own failure; every other open error becomes Aead.
        return std::unexpected(e == disco::OpenError::InvalidNonce ? OpenFailure::InvalidNonce : OpenFailure::Aead);
    };
    std::lock_guard lock(mutex_);
    if (auto it = secrets_.find(peer); it != secrets_.end()) {
        if (auto opened = it->second.open(box); !opened) {
            return failure(opened.error());
        }
        return {};
    }
    // A sender met for the first time is kept only once its box opened:
    // anyone can name any key in a packet header.
    auto secret = disco::SharedSecret::make(own, peer);
    if (!secret) {
        return std::unexpected(OpenFailure::KeyRefused);
    }
    if (auto opened = secret->open(box); !opened) {
        return failure(opened.error());
    }
    insert_locked(peer, *secret);
    return {};
}

// The caller must hold mutex_; at capacity the entry at begin() is evicted, which need not be the
// least recently used one.
void DiscoSecrets::insert_locked(const NodeId& peer, const disco::SharedSecret& secret) {
    if (secrets_.size() >= capacity_) {
        secrets_.erase(secrets_.begin());  // re-derived on its next message
    }
    secrets_.insert_or_assign(peer, secret);
}

// Peers without a cached secret are ignored.
void DiscoSecrets::remove(std::span<const NodeId> peers) {
    std::lock_guard lock(mutex_);
    for (const auto& peer : peers) {
        secrets_.erase(peer);
    }
}

std::size_t DiscoSecrets::size() const {
    std::lock_guard lock(mutex_);
    return secrets_.size();
}

// Drops everything once closed; otherwise opens a copy of the box, parses it, counts it by path
// and kind, then dispatches: pings get a pong on their own path and maybe a ping back, pongs go to
// the node map, anything else is treated as a call-me-maybe.
void MagicSock::Core::handle_disco(const NodeId& sender, std::span<const uint8_t> sealed_box,
                                   const DiscoPacketSource& source) {
    log::event(Level::trace, kTarget, "handle_disco_message start node={} src={}", sender.short_hex(),
               source.to_string());
    if (closed.load(std::memory_order_relaxed)) {
        return;
    }
    // Copied because opening decrypts in place and the span is read-only.
    std::vector<uint8_t> buffer(sealed_box.begin(), sealed_box.end());
    if (auto opened = disco_secrets.open(secret_encryption_key, sender, buffer); !opened) {
        // Indexed by the OpenFailure value, so its order has to follow that enum's declaration.
        static constexpr std::string_view kWhy[] = {"KeyRefused", "InvalidNonce", "Aead(aead::Error)"};
        log::event(Level::warn, kTarget, "failed to open disco box err={} node={}",
                   kWhy[static_cast<int>(opened.error())], sender.short_hex());
        // Every open failure, including a bad nonce or a failed decryption, counts as a bad key.
        m.recv_disco_bad_key.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    auto message = disco::Message::from_bytes(buffer);
    if (!message) {
        m.recv_disco_bad_parse.fetch_add(1, std::memory_order_relaxed);
        log::event(Level::debug, kTarget, "failed to parse disco message err={}", message.error().text);
        return;
    }
    (source.is_relay() ? m.recv_disco_relay : m.recv_disco_udp).fetch_add(1, std::memory_order_relaxed);
    log::event(Level::trace, kTarget, "receive disco message dm={}", message->to_string());
    const SendAddr src = source.send_addr();
    if (const auto* ping = message->ping()) {
        m.recv_disco_ping.fetch_add(1, std::memory_order_relaxed);
        // The node map decides the ping's role and whether we should ping back.
        auto handled = node_map.handle_ping(sender, src, ping->tx_id);
        if (!handled) {
            return;  // an unknown sender and a full node map
        }
        switch (handled->role) {
            // A ping on a path already confirmed gets no pong at all; every other role falls
            // through to answering.
            case PingRole::Duplicate:
                log::event(Level::debug, kTarget, "received ping: path already confirmed, skip src={} tx={}",
                           src.to_string(), ping->tx_id.to_hex());
                log::event(Level::trace, kTarget, "disco message handled");
                return;
            case PingRole::NewPath:
                log::event(Level::debug, kTarget, "received ping: new path src={} tx={}", src.to_string(),
                           ping->tx_id.to_hex());
                break;
            case PingRole::Activate:
                log::event(Level::debug, kTarget, "received ping: path active src={} tx={}", src.to_string(),
                           ping->tx_id.to_hex());
                break;
            case PingRole::LikelyHeartbeat: break;
        }
        // The pong echoes the tx id and tells the sender the address we saw it from.
        const disco::Message pong = disco::Pong{ping->tx_id, src};
        log::event(Level::debug, "pellix::_events::pong::sent", "remote_node={} dst={} txn={}", sender.short_hex(),
                   src.to_string(), ping->tx_id.to_hex());
        bool queued;
        // The pong goes back on the path the ping came from; a UDP pong is queued for the disco
        // sender rather than sent here, and a full queue drops it with only a warning.
        if (const auto* url = src.relay_url()) {
            queued = send_disco_message_relay(*url, sender, pong);
        } else {
            queued = udp_disco_sender.try_send(UdpDiscoItem{*src.udp_addr(), sender, pong}).has_value();
        }
        if (!queued) {
            log::event(Level::warn, kTarget, "failed to queue pong addr={}", src.to_string());
        }
        // The ping back goes out after the pong.
        if (handled->needs_ping_back) {
            log::event(Level::debug, kTarget, "sending direct ping back addr={} dstkey={}",
                       handled->needs_ping_back->dst.to_string(), sender.short_hex());
            send_ping_queued(*handled->needs_ping_back);
        }
    } else if (const auto* pong = message->pong()) {
        m.recv_disco_pong.fetch_add(1, std::memory_order_relaxed);
        node_map.handle_pong(sender, src, *pong);
    } else {
        m.recv_disco_call_me_maybe.fetch_add(1, std::memory_order_relaxed);
        // Counted before this check, so a call-me-maybe that arrived over UDP still counts but is
        // otherwise ignored.
        if (!source.is_relay()) {
            log::event(Level::warn, kTarget, "call-me-maybe packets should only come via relay");
            return;
        }
        log::event(Level::debug, "pellix::_events::call-me-maybe::recv", "remote_node={} via={} their_addrs={}",
                   sender.short_hex(), src.relay_url()->text(), message->call_me_maybe()->my_numbers.size());
        // Handling yields actions to take; only pings are expected back.
        for (auto& action : node_map.handle_call_me_maybe(sender, *message->call_me_maybe())) {
            if (const auto* ping = std::get_if<SendPing>(&action)) {
                send_ping_queued(*ping);
            } else {
                log::event(Level::warn, kTarget, "Unexpected CallMeMaybe as response of handling a CallMeMaybe");
            }
        }
    }
    log::event(Level::trace, kTarget, "disco message handled");
}

}  // namespace pellix
