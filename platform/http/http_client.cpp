/*
 * Runs a Client's HTTP requests on libcurl's multi interface, with one Engine thread per client.
 * submit checks and configures each request into an Exchange on the caller's thread, queues it
 * under a mutex and wakes the thread. run moves queued exchanges into its active map, drives the
 * transfers and sends each finished Exchange's Reply through its one-shot channel. The Exchange's
 * static callbacks parse header lines, pick the final head past interim answers and followed
 * redirects, apply the status and size rules, and feed body pieces to the BodySink. send_streaming
 * awaits that reply and cancels the exchange if the awaiting task unwinds first; send builds on it
 * by collecting the body.
 */
#include "platform/http/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/panic.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/thread.hpp"

namespace selvras::http {

namespace {

// Read size of each exchange: large pieces keep big downloads cheap.
constexpr long receive_buffer_bytes = 256 * 1024;

// Only ASCII letters compare case-insensitively; other bytes must match exactly, and strings of
// different lengths are never equal, since ranges::equal checks the lengths.
bool ascii_iequal(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Spaces and tabs are stripped at both ends, but CR and LF only at the back, where header lines
// end in them.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// Accepts the token characters of HTTP field names: digits, letters and the listed symbols. An
// empty name is rejected.
bool is_token(std::string_view name) {
    if (name.empty()) return false;
    return std::ranges::all_of(name, [](char c) {
        auto b = static_cast<unsigned char>(c);
        if (b >= '0' && b <= '9') return true;
        // OR-ing 0x20 folds uppercase ASCII letters onto lowercase, so one range test covers both
        // cases.
        if ((b | 0x20) >= 'a' && (b | 0x20) <= 'z') return true;
        return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

// What a header value may carry: no control character but tab.
bool is_header_value(std::string_view value) {
    return std::ranges::all_of(value, [](char c) {
        auto b = static_cast<unsigned char>(c);
        // Bytes 0x80 and above pass, so non-ASCII UTF-8 is allowed; only C0 controls other than
        // tab, and DEL, are refused.
        return (b >= 0x20 && b != 0x7f) || b == '\t';
    });
}

// Accepts only a whole string of decimal digits that fits 64 bits: "12abc" fails on the leftover
// text, and a sign or an overflow fails in from_chars. A bad Content-Length therefore becomes
// nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view digits) {
    std::uint64_t value = 0;
    if (digits.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// curl_global_init runs at most once per process. Its result is kept, so every later caller gets
// the same failure rethrown as runtime_error.
void init_curl_once() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK) throw std::runtime_error(curl_easy_strerror(result));
}

// Owns a CURLU handle for one scope; curl_url may return null, which normalize_url checks before
// use.
struct CurlUrl {
    CURLU* handle = curl_url();
    ~CurlUrl() { curl_url_cleanup(handle); }
};

// The URL as the client sends it and names it in its errors, or why not.
std::expected<std::string, std::string> normalize_url(const std::string& url) {
    CurlUrl parsed;
    if (!parsed.handle) return std::unexpected("out of memory");
    // libcurl parses the URL, and its own error text is reported.
    if (CURLUcode rc = curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
        return std::unexpected(fmt::format("invalid URL: {}", curl_url_strerror(rc)));
    }
    char* scheme = nullptr;
    if (curl_url_get(parsed.handle, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
        return std::unexpected("invalid URL: no scheme");
    }
    std::string scheme_text(scheme);
    curl_free(scheme);
    // Only http and https pass, matching the protocols the easy handle is later restricted to.
    if (scheme_text != "http" && scheme_text != "https") {
        return std::unexpected(fmt::format("unsupported URL scheme {}", scheme_text));
    }
    char* full = nullptr;
    // Reading the whole URL back gives libcurl's normalised form, which is what configure sends.
    if (curl_url_get(parsed.handle, CURLUPART_URL, &full, 0) != CURLUE_OK) {
        return std::unexpected("invalid URL");
    }
    std::string out(full);
    curl_free(full);
    return out;
}

using Reply = std::expected<ResponseHead, Error>;

}  // namespace

namespace detail {

// One request on its way: owned by the engine's thread from submission on.
struct Exchange {
    // Key in the engine's active map and the id handed back for cancellation; 0 until submit
    // assigns one.
    std::uint64_t id = 0;
    Request request;
    std::string url;
    BodySink sink;
    // Emplaced by submit only after configure has succeeded. run sends through it when the
    // transfer finishes or when the handle cannot be added.
    std::optional<rt::OneShotSender<Reply>> reply;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_slist* resolve_list = nullptr;
    // libcurl writes a failed transfer's message here through CURLOPT_ERRORBUFFER; finish prefers
    // it over the generic curl_easy_strerror text.
    char error_text[CURL_ERROR_SIZE] = {};

    // The answer being received.
    ResponseHead head;
    // Reason phrase of the head being received, copied into head.reason only when that head is
    // judged final.
    std::string reason;
    bool location_seen = false;
    // Set once finalize_head has run, so the head is judged only once. It also tells finish
    // whether a failure came before the answer or during its body.
    bool head_final = false;
    bool transfer_encoding_seen = false;
    // Mirrors CURLOPT_FOLLOWLOCATION, so on_header can tell a redirect libcurl will follow from
    // one that is itself the answer.
    bool follows_redirects = true;
    // Body bytes handed to the sink so far; never above request.max_body_bytes.
    std::uint64_t received = 0;
    // Set when the exchange was stopped on purpose (status, size, sink).
    std::optional<Error> stopped;
    // The body reached the limit of a request that cuts it there.
    bool cut = false;

    Exchange() = default;
    // Not copyable: it owns the libcurl handle and lists, and libcurl holds its address as
    // callback and private data.
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    // run removes the easy handle from the multi handle before any active Exchange is destroyed;
    // one that failed to be added never joined it.
    ~Exchange() {
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(header_list);
        curl_slist_free_all(resolve_list);
    }

    // Called at each status line, so fields of interim 1xx answers and of followed redirects are
    // discarded before the next head arrives.
    void start_head() {
        head = ResponseHead{};
        reason.clear();
        location_seen = false;
        transfer_encoding_seen = false;
    }

    // The head received last is the answer's: judge it. False stops.
    bool finalize_head() {
        // Set first, so even a refused head is not judged again by on_body or finish.
        head_final = true;
        char* effective = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
        // The effective URL is where the last redirect led; the normalised request URL is used if
        // libcurl gives none.
        head.url = effective ? effective : url;
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        // Clamped so any code fits the three-digit status, e.g. 1200 becomes 999.
        head.status = static_cast<std::uint16_t>(std::clamp(code, 0L, 999L));
        char* remote_ip = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &remote_ip) == CURLE_OK && remote_ip) head.remote_ip = remote_ip;
        // With Transfer-Encoding present the declared length does not describe the body, so it is
        // neither reported nor checked against the limit.
        if (transfer_encoding_seen) head.content_length.reset();
        head.reason = reason;
        // Stopping here, before the sink sees the head, leaves an error answer's body unread
        // unless the request asks for it.
        if (head.status >= 400 && head.status <= 599 && !request.error_status_is_answer) {
            stopped = Error::status(head.url, head.status, reason);
            return false;
        }
        // A declared length over the limit is refused before any body arrives, except in cut mode,
        // where the body is read only up to the limit.
        if (head.content_length && *head.content_length > request.max_body_bytes && !request.cut_body_at_limit) {
            stopped = Error::too_large(Oversize::declared, request.max_body_bytes);
            return false;
        }
        // The head callback runs inside call_sink, so a throw becomes a stopped error instead of
        // unwinding.
        return call_sink([&] {
            if (sink.on_head) sink.on_head(head);
        });
    }

    // Any exception from the callback is recorded in stopped. Returning false lets the libcurl
    // callback return 0 and abort the transfer.
    template <class F>
    bool call_sink(F&& call) {
        // Nothing may unwind through libcurl's frames.
        try {
            call();
            return true;
        } catch (const std::exception& failure) {
            stopped = Error::body(fmt::format("the body's reader failed: {}", failure.what()));
        } catch (...) {
            stopped = Error::body("the body's reader failed");
        }
        return false;
    }

    // Other lines are split at the first colon, so a value such as a Location URL keeps its own
    // colons. A line with no colon is ignored.
    void header_line(std::string_view line) {
        if (line.starts_with("HTTP/")) {
            start_head();
            // "HTTP/1.1 404 Not Found": the reason follows the code's space.
            auto code_at = line.find(' ');
            if (code_at != std::string_view::npos) {
                auto reason_at = line.find(' ', code_at + 1);
                // A status line with only a code, such as "HTTP/2 200", leaves the reason empty.
                if (reason_at != std::string_view::npos) reason = std::string(trim(line.substr(reason_at + 1)));
            }
            return;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        std::string_view name = trim(line.substr(0, colon));
        std::string_view value = trim(line.substr(colon + 1));
        if (ascii_iequal(name, "location")) location_seen = true;
        if (ascii_iequal(name, "transfer-encoding")) transfer_encoding_seen = true;
        // A later Content-Length overwrites an earlier one, and an unparsable value clears it.
        if (ascii_iequal(name, "content-length")) head.content_length = parse_u64(value);
        // Every field is kept, the three tracked above included, with its name and value trimmed.
        head.headers.push_back(Header{std::string(name), std::string(value)});
    }

    // A cut body succeeds even though on_body's 0 made libcurl report a write error. Otherwise a
    // deliberate stop wins over libcurl's code.
    Reply finish(CURLcode result) {
        if (cut && head_final) return std::move(head);
        if (stopped) return std::unexpected(std::move(*stopped));
        if (result == CURLE_OK) {
            // When neither callback judged the head, it is judged here, so the status and size
            // rules still apply.
            if (!head_final && !finalize_head()) return std::unexpected(std::move(*stopped));
            return std::move(head);
        }
        // Only CURLE_OPERATION_TIMEDOUT counts as a time-out, which CURLOPT_TIMEOUT_MS sets for
        // the whole exchange.
        bool timed_out = result == CURLE_OPERATION_TIMEDOUT;
        std::string detail = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(result);
        // A failure before the final head means no answer came, so it is a send error naming the
        // URL; after it, the body failed.
        if (!head_final) return std::unexpected(Error::send(url, std::move(detail), timed_out));
        return std::unexpected(Error::body(std::move(detail), timed_out));
    }

    // libcurl calls this for each header line, including the blank line that ends each head.
    // Returning anything but total aborts the transfer.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto& self = *static_cast<Exchange*>(user);
        std::size_t total = size * count;
        std::string_view line(data, total);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (!line.empty()) {
            self.header_line(line);
            return total;
        }
        // The end of one answer's head. Interim answers and redirects that
        // libcurl follows are not the answer.
        long code = 0;
        curl_easy_getinfo(self.easy, CURLINFO_RESPONSE_CODE, &code);
        // 1xx interim answers are skipped; the next status line clears their fields.
        if (code >= 100 && code < 200) return total;
        // A 3xx with Location is skipped only while redirects are followed. With max_redirects 0
        // it becomes the final answer.
        if (code >= 300 && code < 400 && self.location_seen && self.follows_redirects) return total;
        return self.finalize_head() ? total : 0;
    }

    // Hands the sink at most the room left under the limit. With limit 100, received 90 and a
    // 30-byte piece, 10 bytes reach the sink, then the exchange is cut or stopped as too large.
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto& self = *static_cast<Exchange*>(user);
        std::size_t total = size * count;
        // A body piece can arrive before any blank header line was judged, so the head is judged
        // here first.
        if (!self.head_final && !self.finalize_head()) return 0;
        // received never exceeds the limit, so this subtraction cannot wrap.
        std::uint64_t room = self.request.max_body_bytes - self.received;
        bool over = total > room;
        std::size_t taken = over ? static_cast<std::size_t>(room) : total;
        if (taken > 0) {
            self.received += taken;
            if (!self.call_sink([&] { self.sink.on_data(std::string_view(data, taken)); })) return 0;
        }
        // In cut mode, reaching the limit exactly ends the transfer at once. With limit 100 and
        // two 50-byte pieces it ends after the second instead of waiting for more.
        if (over || (self.request.cut_body_at_limit && self.received == self.request.max_body_bytes)) {
            if (self.request.cut_body_at_limit) {
                self.cut = true;
            } else {
                self.stopped = Error::too_large(Oversize::received, self.request.max_body_bytes);
            }
            // Returning 0 makes libcurl abort with a write error, which finish turns into a
            // success when cut, or into the stopped error.
            return 0;
        }
        return total;
    }
};

// Drives the exchanges of one client on a thread of its own.
class Engine {
public:
    explicit Engine(ClientOptions options) : options_(std::move(options)) {}
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // stopping_ is set under the mutex and the poll is woken so run sees it. Only after the join
    // is the multi handle cleaned up, since run uses it until it returns.
    ~Engine() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        if (multi_) curl_multi_wakeup(multi_);
        if (thread_) (void)thread_->join();
        if (multi_) curl_multi_cleanup(multi_);
    }

    // Must succeed before submit or cancel is used, since both wake multi_.
    std::expected<void, Error> start() {
        try {
            init_curl_once();
        } catch (const std::exception& failure) {
            return std::unexpected(Error::builder(failure.what()));
        }
        multi_ = curl_multi_init();
        if (!multi_) return std::unexpected(Error::builder("libcurl could not make a multi handle"));
        // The thread captures this, so the destructor's join must run before the Engine's members
        // go.
        auto thread = rt::spawn_thread(rt::ThreadOptions{.name = "slv-http"}, [this] { run(); });
        if (!thread) return std::unexpected(Error::builder("cannot start the HTTP thread: " + thread.error().message()));
        thread_.emplace(std::move(*thread));
        return {};
    }

    const ClientOptions& options() const { return options_; }

    // Checks and prepares the request on the calling thread; the engine's
    // thread takes it from there.
    std::expected<std::pair<std::uint64_t, rt::OneShotReceiver<Reply>>, Error> submit(Request request,
                                                                                       BodySink sink) {
        auto exchange = std::make_unique<Exchange>();
        // URL and header checks run on the caller's thread, so bad input fails at once with a
        // builder error.
        auto url = normalize_url(request.url);
        if (!url) return std::unexpected(Error::builder(url.error()));
        exchange->url = std::move(*url);
        for (const Header& header : request.headers) {
            if (!is_token(header.name) || !is_header_value(header.value)) {
                return std::unexpected(Error::builder(fmt::format("invalid header {}", header.name)));
            }
        }
        exchange->request = std::move(request);
        exchange->sink = std::move(sink);
        // An empty on_data becomes a no-op, so on_body can call it unconditionally.
        if (!exchange->sink.on_data) exchange->sink.on_data = [](std::string_view) {};
        if (auto configured = configure(*exchange); !configured) return std::unexpected(configured.error());

        auto [sender, receiver] = rt::oneshot<Reply>();
        exchange->reply.emplace(std::move(sender));
        // fetch_add starts from 0, so ids start at 1.
        std::uint64_t id = exchange->id = next_id_.fetch_add(1) + 1;
        {
            std::lock_guard lock(mutex_);
            incoming_.push_back(std::move(exchange));
        }
        // Wakes curl_multi_poll, so run picks up the exchange without waiting out its one-second
        // poll.
        curl_multi_wakeup(multi_);
        return std::pair{id, std::move(receiver)};
    }

    // Abandons an exchange whose caller no longer waits.
    void cancel(std::uint64_t id) {
        {
            std::lock_guard lock(mutex_);
            cancelled_.push_back(id);
        }
        curl_multi_wakeup(multi_);
    }

private:
    // Pointers handed to libcurl, such as the header and resolve lists, the error buffer and the
    // body, live in the Exchange, whose address stays fixed under unique_ptr.
    std::expected<void, Error> configure(Exchange& exchange) {
        exchange.easy = curl_easy_init();
        if (!exchange.easy) return std::unexpected(Error::builder("libcurl could not make a handle"));
        const Request& request = exchange.request;
        CURL* easy = exchange.easy;
        std::vector<std::string> lines;
        bool has_content_type = false;
        for (const Header& header : request.headers) {
            // An empty value is written "Name;" (libcurl drops "Name:").
            lines.push_back(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
            has_content_type = has_content_type || ascii_iequal(header.name, "content-type");
        }
        if (request.method == Method::post || request.method == Method::put) {
            // An empty "Expect:" stops libcurl from sending Expect: 100-continue and waiting on it
            // before the body.
            lines.emplace_back("Expect:");
            // Removes the form content type libcurl would add to a POST body, so a PUT carries
            // none unless given one.
            if (!has_content_type) lines.emplace_back("Content-Type:");
        }
        for (const std::string& line : lines) {
            curl_slist* grown = curl_slist_append(exchange.header_list, line.c_str());
            if (!grown) return std::unexpected(Error::builder("out of memory"));
            exchange.header_list = grown;
        }

        bool ok = true;
        // ok records the first refusal; once it is false, the short-circuit skips every later
        // setopt call.
        auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK; };
        set(CURLOPT_URL, exchange.url.c_str());
        set(CURLOPT_PRIVATE, static_cast<void*>(&exchange));
        set(CURLOPT_ERRORBUFFER, exchange.error_text);
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // max_redirects 0 turns following off, so on_header treats a 3xx as the answer.
        exchange.follows_redirects = options_.max_redirects > 0;
        set(CURLOPT_FOLLOWLOCATION, exchange.follows_redirects ? 1L : 0L);
        set(CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
        for (const PinnedHost& pin : options_.pinned_hosts) {
            std::string entry = fmt::format("{}:{}:", pin.host, pin.port);
            for (std::size_t i = 0; i < pin.addresses.size(); ++i) {
                const std::string& a = pin.addresses[i];
                entry += fmt::format("{}{}", i == 0 ? "" : ",", a.find(':') != std::string::npos ? "[" + a + "]" : a);
            }
            curl_slist* grown = curl_slist_append(exchange.resolve_list, entry.c_str());
            if (!grown) return std::unexpected(Error::builder("out of memory"));
            exchange.resolve_list = grown;
        }
        if (exchange.resolve_list) set(CURLOPT_RESOLVE, exchange.resolve_list);
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
        set(CURLOPT_BUFFERSIZE, receive_buffer_bytes);
        if (!options_.user_agent.empty()) set(CURLOPT_USERAGENT, options_.user_agent.c_str());
        if (exchange.header_list) set(CURLOPT_HTTPHEADER, exchange.header_list);
        set(CURLOPT_HEADERFUNCTION, &Exchange::on_header);
        set(CURLOPT_HEADERDATA, static_cast<void*>(&exchange));
        set(CURLOPT_WRITEFUNCTION, &Exchange::on_body);
        set(CURLOPT_WRITEDATA, static_cast<void*>(&exchange));
        if (!options_.trusted_roots_pem.empty()) {
            // CURL_BLOB_COPY makes libcurl copy the PEM. CAPATH is cleared so that no default
            // certificate folder is trusted besides these roots.
            curl_blob roots{const_cast<char*>(options_.trusted_roots_pem.data()), options_.trusted_roots_pem.size(),
                            CURL_BLOB_COPY};
            set(CURLOPT_CAINFO_BLOB, &roots);
            set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        }
        // POSTFIELDS with an explicit size sends the body exactly as given, zero bytes included.
        // PUT takes this path with its method name overridden.
        if (request.method == Method::post || request.method == Method::put) {
            set(CURLOPT_POST, 1L);
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            set(CURLOPT_POSTFIELDS, request.body.c_str());
        }
        if (request.method == Method::put) {
            set(CURLOPT_CUSTOMREQUEST, "PUT");
        }
        if (!ok) return std::unexpected(Error::builder("libcurl refused an option"));
        return {};
    }

    // Each pass takes the queued exchanges and cancellations, adds or removes handles, drives the
    // transfers and hands out finished replies. It then waits in curl_multi_poll for up to one
    // second or until woken.
    void run() {
        std::map<std::uint64_t, std::unique_ptr<Exchange>> active;
        for (;;) {
            std::vector<std::unique_ptr<Exchange>> incoming;
            std::vector<std::uint64_t> cancelled;
            bool stopping = false;
            {
                std::lock_guard lock(mutex_);
                // The swaps move the queues out under a short lock; all libcurl work below runs
                // unlocked.
                incoming.swap(incoming_);
                cancelled.swap(cancelled_);
                stopping = stopping_;
            }
            for (auto& exchange : incoming) {
                if (CURLMcode rc = curl_multi_add_handle(multi_, exchange->easy); rc != CURLM_OK) {
                    (void)exchange->reply->send(std::unexpected(Error::send(exchange->url, curl_multi_strerror(rc))));
                    continue;
                }
                active.emplace(exchange->id, std::move(exchange));
            }
            // Incoming exchanges are added first, so one cancelled in the same pass it arrived in
            // is still found. Cancelled exchanges get no reply.
            for (std::uint64_t id : cancelled) {
                // An id that is not active has finished or was never added, so it is ignored.
                if (auto found = active.find(id); found != active.end()) {
                    curl_multi_remove_handle(multi_, found->second->easy);
                    active.erase(found);
                }
            }
            if (stopping) {
                // Exchanges still here were abandoned; dropping their replies
                // tells any receiver.
                for (auto& [id, exchange] : active) curl_multi_remove_handle(multi_, exchange->easy);
                return;
            }

            int running = 0;
            // The running count is unused; completions come from curl_multi_info_read.
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                CURL* easy = message->easy_handle;
                CURLcode result = message->data.result;
                Exchange* exchange = nullptr;
                // CURLOPT_PRIVATE, set in configure, maps the easy handle back to its Exchange.
                curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&exchange));
                SLV_ASSERT(exchange != nullptr, "a finished transfer without its exchange");
                Reply reply = exchange->finish(result);
                curl_multi_remove_handle(multi_, easy);
                // Extracting the node keeps the Exchange alive until its reply is sent; it is
                // destroyed at the end of this iteration.
                auto node = active.extract(exchange->id);
                SLV_ASSERT(!node.empty(), "a finished transfer that was not active");
                (void)node.mapped()->reply->send(std::move(reply));
            }
            // Waits up to 1000 ms for socket activity or for a wakeup from submit, cancel or the
            // destructor.
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    ClientOptions options_;
    CURLM* multi_ = nullptr;
    // Atomic because submit runs on caller threads without the mutex.
    std::atomic<std::uint64_t> next_id_{0};
    // Guards incoming_, cancelled_ and stopping_, the state that callers and the engine thread
    // share.
    std::mutex mutex_;
    std::vector<std::unique_ptr<Exchange>> incoming_;
    std::vector<std::uint64_t> cancelled_;
    bool stopping_ = false;
    // Empty until start spawns the thread; the destructor joins it only when present.
    std::optional<rt::ThreadHandle<void>> thread_;
};

}  // namespace detail

Request Request::get(std::string url) {
    Request request;
    request.url = std::move(url);
    return request;
}

Request Request::put(std::string url, std::string body) {
    Request request;
    request.method = Method::put;
    request.url = std::move(url);
    request.body = std::move(body);
    return request;
}

Request Request::post_json(std::string url, std::string json) {
    Request request;
    request.method = Method::post;
    request.url = std::move(url);
    request.headers.push_back(Header{"Content-Type", "application/json"});
    request.body = std::move(json);
    return request;
}

// Rvalue-qualified so calls chain on a temporary, as in Request::get(url).with_header(name,
// value).
Request&& Request::with_header(std::string name, std::string value) && {
    headers.push_back(Header{std::move(name), std::move(value)});
    return std::move(*this);
}

Request&& Request::with_max_body_bytes(std::uint64_t limit) && {
    max_body_bytes = limit;
    return std::move(*this);
}

// A later with_max_body_bytes changes the limit but leaves cut mode on.
Request&& Request::with_body_cut_at(std::uint64_t limit) && {
    max_body_bytes = limit;
    cut_body_at_limit = true;
    return std::move(*this);
}

// Linear search for the first match. The view points into headers, so it lives only as long as
// this ResponseHead.
std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
    for (const Header& header : headers) {
        if (ascii_iequal(header.name, name)) return header.value;
    }
    return std::nullopt;
}

std::expected<Client, Error> Client::build(ClientOptions options) {
    // The user agent goes out with every request, so it is checked once here; request headers are
    // checked in submit.
    if (!is_header_value(options.user_agent)) return std::unexpected(Error::builder("invalid user agent"));
    auto engine = std::make_shared<detail::Engine>(std::move(options));
    if (auto started = engine->start(); !started) return std::unexpected(started.error());
    return Client(std::move(engine));
}

const ClientOptions& Client::options() const { return engine_->options(); }

namespace {

// Abandons the exchange when the awaiting task is cancelled.
class AbandonOnUnwind {
public:
    AbandonOnUnwind(std::shared_ptr<detail::Engine> engine, std::uint64_t id) : engine_(std::move(engine)), id_(id) {}
    AbandonOnUnwind(const AbandonOnUnwind&) = delete;
    AbandonOnUnwind& operator=(const AbandonOnUnwind&) = delete;
    // Runs when the awaiting coroutine is destroyed before its reply arrives. The shared_ptr keeps
    // the Engine alive for this cancel.
    ~AbandonOnUnwind() {
        if (engine_) engine_->cancel(id_);
    }
    // Called once the reply is in, so a finished exchange is not cancelled.
    void dismiss() { engine_.reset(); }

private:
    std::shared_ptr<detail::Engine> engine_;
    std::uint64_t id_;
};

}  // namespace

rt::awaitable<std::expected<ResponseHead, Error>> Client::send_streaming(Request request, BodySink sink) const {
    std::shared_ptr<detail::Engine> engine = engine_;
    // The URL is copied before the request is moved into submit, because the error below still
    // needs it.
    std::string url = request.url;
    auto submitted = engine->submit(std::move(request), std::move(sink));
    if (!submitted) co_return std::unexpected(submitted.error());
    AbandonOnUnwind guard(engine, submitted->first);
    auto answer = co_await submitted->second.recv();
    guard.dismiss();
    // An empty receive means the sender was dropped without a reply, for example when the engine
    // stopped.
    if (!answer) co_return std::unexpected(Error::send(std::move(url), "the HTTP thread ended before the answer"));
    co_return std::move(*answer);
}

rt::awaitable<std::expected<Response, Error>> Client::send(Request request) const {
    // The body lives in a shared string because the sink may outlive this coroutine when it is
    // abandoned.
    auto body = std::make_shared<std::string>();
    std::uint64_t limit = request.max_body_bytes;
    BodySink sink;
    sink.on_head = [body, limit](const ResponseHead& head) {
        // Reserves the declared length capped at the limit: a declared 1 GiB under the default 32
        // MiB limit reserves 32 MiB.
        if (head.content_length) body->reserve(static_cast<std::size_t>(std::min(*head.content_length, limit)));
    };
    sink.on_data = [body](std::string_view piece) { body->append(piece); };
    auto head = co_await send_streaming(std::move(request), std::move(sink));
    if (!head) co_return std::unexpected(std::move(head.error()));
    Response response;
    response.head = std::move(*head);
    response.body = std::move(*body);
    co_return response;
}

std::string form_query(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    auto encode = [&](std::string_view text) {
        for (char c : text) {
            auto b = static_cast<unsigned char>(c);
            bool keep = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '*' ||
                        b == '-' || b == '.' || b == '_';
            if (keep) {
                out.push_back(c);
            } else if (b == ' ') {
                out.push_back('+');
            } else {
                out.push_back('%');
                // The high and low nibbles index the hex table, so '/' (0x2F) becomes "%2F".
                out.push_back(hex[b >> 4]);
                out.push_back(hex[b & 0x0f]);
            }
        }
    };
    // first puts '&' only between pairs; an empty list yields an empty string.
    bool first = true;
    for (const auto& [name, value] : pairs) {
        if (!first) out.push_back('&');
        first = false;
        encode(name);
        out.push_back('=');
        encode(value);
    }
    return out;
}

}  // namespace selvras::http
