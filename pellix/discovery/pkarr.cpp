/*
 * Publishes this node's signed records to a record server over HTTP and keeps them current.
 * PkarrPublisher::publish stores a NodeInfo in a watchable. The task spawned by the constructor
 * runs a PublisherService that watches that value, signs each new one with to_signed_packet and
 * hands the packet to PkarrUploader, which PUTs it to the relay URL with the z-base-32 node id
 * added as a last path segment. Each outcome sets the next wait: the republish period after a
 * success or a permanent refusal, otherwise one second per failure so far. A change to the watched
 * value cuts any wait short.
 */
#include "pellix/discovery/pkarr.hpp"

#include <fmt/format.h>

#include "pellix-relay/clock_timeout.hpp"
#include "pellix/base/base32.hpp"
#include "pellix/base/compact.hpp"
#include "pellix/base/log.hpp"
#include "pellix/discovery/discovery_hosts.hpp"
#include "pellix/discovery/node_info.hpp"

namespace pellix {

namespace rt = selvras::rt;
namespace http = selvras::http;

namespace {

// The log target of every event written here.
constexpr std::string_view kTarget = "pellix::discovery::pkarr";

// Only a 4xx answer other than 429 sets permanent; transport failures, unsignable records and bad
// URLs leave it false.
struct UploadError {
    Error error;
    bool permanent = false;  // the server refused the record for good
};

// "<status number> <reason>": the standard phrase, as the status is named
// everywhere else.
std::string status_text(uint16_t status) {
    // For example, 404 gives "404 Not Found"; a status with no standard phrase gets "<unknown
    // status code>" after its number.
    return fmt::format("{} {}", status, http::standard_reason(status).value_or("<unknown status code>"));
}

// The body as text: a byte-order mark first, then the charset of the
// content type (ISO-8859-1 and US-ASCII read byte for byte), UTF-8 else.
std::string body_text(const http::Response& response) {
    std::string_view body = response.body;
    if (body.starts_with("\xEF\xBB\xBF")) {
        return utf8_lossy(body.substr(3));
    }
    // The header is lower-cased first, so "Charset=ISO-8859-1" matches the same as
    // "charset=iso-8859-1".
    std::string type(response.head.header("content-type").value_or(""));
    for (auto& c : type) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (type.find("charset=iso-8859-1") != std::string::npos || type.find("charset=latin1") != std::string::npos) {
        std::string out;
        for (unsigned char c : body) {
            if (c < 0x80) {
                out.push_back(static_cast<char>(c));
            } else {
                // Each byte at or above 0x80 is the code point of the same value, written as two
                // UTF-8 bytes: 0xE9 gives 0xC3 0xA9.
                out.push_back(static_cast<char>(0xc0 | (c >> 6)));
                out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
            }
        }
        return out;
    }
    return utf8_lossy(body);
}

// http is empty when the client could not be built, and http_error then says why.
struct PkarrUploader {
    boost::urls::url base_url;
    std::optional<http::Client> http;
    Error http_error;  // why there is no client

    rt::awaitable<std::expected<void, UploadError>> upload(const SignedPacket& packet) const {
        auto url = base_url;
        if (!url.has_authority() && !url.encoded_path().starts_with('/')) {
            co_return std::unexpected(UploadError{Error("Failed to publish: Invalid relay URL")});
        }
        auto segments = url.segments();
        if (!segments.empty() && segments.back().empty()) {
            segments.pop_back();
        }
        segments.push_back(z32_encode(packet.public_key().as_bytes()));
        // A client that could not be built is reported on each attempt, after the URL check, so a
        // bad URL is reported first.
        if (!http) {
            co_return std::unexpected(UploadError{http_error});
        }
        const auto payload = packet.relay_payload();
        auto request = http::Request::put(std::string(url.buffer()),
                                          std::string(reinterpret_cast<const char*>(payload.data()), payload.size()));
        // Non-2xx statuses come back as answers to be classified below; only transport failures
        // reach the error branch.
        request.error_status_is_answer = true;
        auto answer = co_await http->send(std::move(request));
        if (!answer) {
            co_return std::unexpected(UploadError{Error(answer.error().text(), Error(answer.error().detail()))});
        }
        const uint16_t status = answer->head.status;
        if (status >= 200 && status <= 299) {
            co_return std::expected<void, UploadError>();
        }
        // 429 is a rate limit and is retried like 5xx; any other 4xx makes the next try wait the
        // full republish period.
        const bool permanent = status >= 400 && status <= 499 && status != 429;
        co_return std::unexpected(UploadError{
            Error(fmt::format("Publish request failed with status {}: {}", status_text(status), body_text(*answer))),
            permanent});
    }
};

struct PublisherService {
    uint32_t record_ttl;
    Watcher<std::optional<NodeInfo>> observer;
    SecretKey signing_key;
    PkarrUploader uploader;
    std::chrono::milliseconds republish_period;
    std::shared_ptr<rt::Clock> clock;
    std::string span;

    // A record too long or a packet over the limit fails here as not permanent, so the same
    // NodeInfo is retried after 1 s, 2 s, 3 s and so on.
    rt::awaitable<std::expected<void, UploadError>> publish_once(const NodeInfo& info) const {
        log::event(log::Level::debug, kTarget, "{}: Publish node info to pkarr{{data={} pkarr_relay={}}}", span,
                   info.data.debug_string(), uploader.base_url.buffer());
        auto packet = to_signed_packet(info, signing_key, record_ttl);
        if (!packet) {
            co_return std::unexpected(UploadError{packet.error()});
        }
        co_return co_await uploader.upload(*packet);
    }

    rt::awaitable<void> run() {
        // Counts every failure since the last success, permanent ones included. So a 404 followed
        // by a 429 waits 2 s after the 429.
        uint64_t failed_attempts = 0;
        std::optional<std::chrono::milliseconds> next_in;  // the republish timer; none: never
        auto current = observer.get();
        for (;;) {
            // An empty outer value ends the task.
            if (!current) {
                co_return;
            }
            // An empty inner value, which is the starting state, uploads nothing and leaves
            // next_in unset, so the loop waits for the first change.
            if (*current) {
                auto done = co_await publish_once(**current);
                if (done) {
                    failed_attempts = 0;
                    next_in = republish_period;
                } else {
                    ++failed_attempts;
                    // After three transient failures in a row the wait is 3 s; a permanent one
                    // waits republish_period.
                    next_in = done.error().permanent ? republish_period
                                                     : std::chrono::milliseconds(std::chrono::seconds(failed_attempts));
                    log::event(log::Level::warn, kTarget,
                               "{}: Failed to publish to pkarr{{err={:#} url={} retry_after={}ms failed_attempts={}}}",
                               span, done.error().error, uploader.base_url.buffer(), next_in->count(),
                               failed_attempts);
                    if (done.error().permanent) {
                        log::event(log::Level::error, kTarget,
                                   "{}: pkarr relay refused the record; the next attempt waits the republish "
                                   "interval{{url={} retry_after={}ms}}",
                                   span, uploader.base_url.buffer(), next_in->count());
                    }
                }
            }
            // Before any upload there is no timer, so only a change can wake the task.
            if (!next_in) {
                current = co_await observer.updated();
                log::event(log::Level::debug, kTarget, "{}: Publish node info to pkarr (info changed)", span);
                continue;
            }
            // The timer races a change. A change wins with the new value and keeps
            // failed_attempts, so it is uploaded at once and a failure goes on counting from
            // there.
            auto woke = co_await clock_timeout(*clock, *next_in, observer.updated());
            if (woke) {
                current = std::move(*woke);
                log::event(log::Level::debug, kTarget, "{}: Publish node info to pkarr (info changed)", span);
                continue;
            }
            log::event(log::Level::debug, kTarget, "{}: Publish node info to pkarr (interval elapsed)", span);
            // A change that came with the timer counts as seen here.
            auto newer = observer.try_updated();
            // With no change, the same value is uploaded again as a republish.
            current = newer ? std::move(*newer) : observer.get();
        }
    }
};

}  // namespace

std::string default_pkarr_relay_url() {
    return std::string(staging_servers_forced() ? kStagingPkarrRelayUrl : kPkarrRelayUrl);
}

PkarrPublisher::PkarrPublisher(const SecretKey& key, boost::urls::url relay, PkarrOptions options)
    : node_id_(key.public_key()), relay_(std::move(relay)) {
    log::event(log::Level::debug, kTarget, "creating pkarr publisher that publishes to {}", relay_.buffer());
    // A client that fails to build does not fail construction; the error is kept and reported on
    // each attempt.
    PkarrUploader uploader{relay_, std::nullopt, Error()};
    if (auto client = http::Client::build(std::move(options.http))) {
        uploader.http.emplace(std::move(*client));
    } else {
        uploader.http_error = Error(client.error().text(), Error(client.error().detail()));
    }
    // A null options.clock means the system clock. The span puts the short hex node id in front of
    // every log line of the task.
    auto service = std::make_shared<PublisherService>(PublisherService{
        options.ttl, watchable_.watch(), key, std::move(uploader), options.republish,
        options.clock ? options.clock : std::make_shared<rt::SystemClock>(),
        fmt::format("pkarr_publish{{me={}}}", node_id_.short_hex())});
    // The watcher starts out having seen the empty value: the task waits
    // for the first publish.
    drop_guard_ = std::make_shared<rt::AbortOnDropHandle<void>>(
        rt::spawn([service]() -> rt::awaitable<void> { co_await service->run(); }));
}

std::shared_ptr<PkarrPublisher> PkarrPublisher::with_default_relay(const SecretKey& key) {
    // The settings are checked when the build is configured.
    return std::make_shared<PkarrPublisher>(key, boost::urls::url(default_pkarr_relay_url()));
}

std::string PkarrPublisher::debug_string() const {
    // Shows the stored value as Some(...) or None.
    const auto current = watchable_.get();
    return fmt::format("PkarrPublisher {{ node_id: {}, watchable: {}, _drop_guard: .. }}", node_id_.debug_string(),
                       current ? fmt::format("Some({})", current->debug_string()) : "None");
}

void PkarrPublisher::publish(const NodeData& data) {
    NodeData copy = data;
    // With a relay URL the direct addresses are cleared before storing, so the records carry the
    // relay and any user data only. The result of set is ignored.
    if (copy.relay_url()) {
        copy.clear_addresses();
    }
    (void)watchable_.set(NodeInfo{node_id_, std::move(copy)});
}

std::shared_ptr<Discovery> default_pkarr_publisher_builder(const SecretKey& key) {
    return PkarrPublisher::with_default_relay(key);
}

}  // namespace pellix
