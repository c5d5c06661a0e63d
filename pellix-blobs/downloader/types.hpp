// The downloader's vocabulary: its settings, what a caller asks for and gets
// back, how a transfer ends, and the actor's counters. Plain values, except
// `Metrics` (atomic counters written by the actor's thread, readable from
// any thread) and `ProgressSubscriber` (a shared handle to the caller's
// progress sender).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pellix-blobs/protocol/fetch_error.hpp"
#include "pellix-blobs/protocol/fetch_progress.hpp"
#include "pellix-blobs/store/progress.hpp"
#include "pellix-blobs/store/types.hpp"
#include "pellix/base/key.hpp"
#include "pellix/base/node_addr.hpp"

namespace pellix::blobs::downloader {

struct ConcurrencyLimits {
    uint64_t max_concurrent_requests = 50;          // transfers at once, over all nodes
    uint64_t max_concurrent_requests_per_node = 4;  // transfers at once on one connection
    uint64_t max_open_connections = 25;             // connections held plus dials in flight
    uint64_t max_concurrent_dials_per_hash = 5;     // dials in flight for one download
};

struct RetryConfig {
    // A node whose connection failed more often than this is dropped.
    uint32_t max_retries_per_node = 6;
    // The n-th retry of a node waits n times this.
    std::chrono::milliseconds initial_retry_delay{500};
};

struct Config {
    ConcurrencyLimits concurrency;
    RetryConfig retry;
};

// A connected node idle this long is disconnected.
inline constexpr std::chrono::milliseconds kIdleConnectionTimeout{10'000};
// A transfer whose provider delivers nothing verified for this long fails
// as a node that may work later; without it a provider gone silent would
// hold its slot until the transport's own idle time-out.
inline constexpr std::chrono::milliseconds kNoProgressTimeout{30'000};

// What one download fetches. Equal hash and format: the same download.
struct DownloadKind {
    HashAndFormat content;

    const Hash& hash() const { return content.hash; }
    BlobFormat format() const { return content.format; }
    static DownloadKind raw(const Hash& h) { return {HashAndFormat{h, BlobFormat::Raw}}; }
    static DownloadKind hash_seq(const Hash& h) { return {HashAndFormat{h, BlobFormat::HashSeq}}; }
    friend auto operator<=>(const DownloadKind&, const DownloadKind&) = default;
};

// "00ff10ab7c:HashSeq": the first five bytes of the hash and the format.
std::string to_string(const DownloadKind& kind);

// One caller's progress sender. Copies are the same subscriber: two
// subscribers are equal when they share one sender, never by content.
class ProgressSubscriber {
public:
    using Sender = BoxedProgressSender<FetchProgress>;

    explicit ProgressSubscriber(Sender sender)
        : sender_(std::make_shared<const Sender>(std::move(sender))) {}
    template <class S>
    static ProgressSubscriber wrap(S sender) {
        return ProgressSubscriber(Sender::wrap(std::move(sender)));
    }

    const Sender& sender() const { return *sender_; }
    bool same(const ProgressSubscriber& other) const { return sender_ == other.sender_; }

private:
    std::shared_ptr<const Sender> sender_;
};

struct DownloadRequest {
    DownloadKind kind;
    // Candidate providers in the caller's order; only their ids are used
    // (making the addresses known to the endpoint is the caller's part).
    std::vector<NodeAddr> nodes;
    std::optional<ProgressSubscriber> progress;
};

struct IntentId {
    uint64_t value = 0;
    friend auto operator<=>(const IntentId&, const IntentId&) = default;
};

enum class DownloaderError : uint8_t { DownloadFailed, Cancelled, NoProviders, ActorClosed };
// "Failed to complete download", "Download cancelled by us", "No provider
// nodes found", "Failed to receive response from download service".
std::string_view to_string(DownloaderError e);

// What one intent gets: the statistics of the transfer that completed the
// download (or of the local check that found it complete), or why not.
using FetchStats = TransferStats;
using DownloadResult = std::expected<FetchStats, DownloaderError>;

// What the actor does after a failed transfer (or first step).
struct TransferFailureAction {
    enum class Kind : uint8_t {
        AllIntentsDropped,  // every intent went away; the transfer was cancelled
        AbortRequest,       // do not ask this node for this hash again
        DropPeer,           // the node misbehaves: drop it
        RetryLater,         // the node may work later: retry it after a delay
    };
    Kind kind = Kind::AllIntentsDropped;
    std::optional<FetchError> error;  // every kind but AllIntentsDropped

    static TransferFailureAction all_intents_dropped() { return {}; }
    // The table from a fetch failure to the actor's action.
    static TransferFailureAction from(FetchError error);
    bool is_not_found() const {
        return kind == Kind::AbortRequest && error && error->kind() == FetchError::Kind::NotFound;
    }
    // "RetryLater(A network or IO operation failed)".
    std::string debug_string() const;
};

using TransferOutcome = std::expected<FetchStats, TransferFailureAction>;

struct Counter {
    std::atomic<uint64_t> value{0};
    void inc(uint64_t n = 1) { value.fetch_add(n, std::memory_order_relaxed); }
    uint64_t get() const { return value.load(std::memory_order_relaxed); }
};

// Written only by the actor's thread.
struct Metrics {
    Counter download_bytes_total;  // bytes received by successful transfers
    Counter download_time_total;   // their elapsed time, whole milliseconds
    Counter downloads_success;
    Counter downloads_error;     // failed transfers other than "not found"
    Counter downloads_notfound;  // failed with the provider's "not found"
    Counter downloader_tick_main;
    Counter downloader_tick_connection_ready;
    Counter downloader_tick_message_received;
    Counter downloader_tick_transfer_completed;
    Counter downloader_tick_transfer_failed;  // transfer tasks that threw
    Counter downloader_tick_retry_node;
    Counter downloader_tick_goodbye_node;
};

}  // namespace pellix::blobs::downloader

template <>
struct std::hash<pellix::blobs::downloader::DownloadKind> {
    std::size_t operator()(const pellix::blobs::downloader::DownloadKind& k) const noexcept {
        return std::hash<lattin::Hash>{}(k.content.hash) * 2 +
               static_cast<std::size_t>(k.content.format);
    }
};
template <>
struct std::hash<pellix::blobs::downloader::IntentId> {
    std::size_t operator()(const pellix::blobs::downloader::IntentId& id) const noexcept {
        return std::hash<uint64_t>{}(id.value);
    }
};
