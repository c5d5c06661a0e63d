/*
 * Implements DnsResolver on one c-ares channel per resolver, whose sockets and retry timer are
 * driven by a process-wide reactor thread instead of the caller's runtime. A lookup lowercases its
 * name and answers from the shared cache while a live entry exists. Otherwise it hands c-ares a
 * heap Query holding a one-shot sender, and on_answer parses the reply, caches it by its smallest
 * matching TTL and sends it to the waiting coroutine. Socket readiness reaches c-ares through
 * on_socket_state, arm and on_ready, and deadlines through arm_timer, all under Inner::mutex. The
 * public lookups add the caller's time-out on the resolver's clock, join the two address families,
 * pick one address for a URL, or repeat a lookup at staggered offsets.
 */
#include "pellix-relay/dns/resolver.hpp"

#include <ares.h>
#include <arpa/nameser.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/url.hpp>
#include <fstream>
#include <map>
#include <mutex>

#include "pellix-relay/clock_timeout.hpp"
#include "pellix/base/log.hpp"
#include "platform/panic.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/thread.hpp"

namespace pellix {

namespace asio = boost::asio;
namespace rt = selvras::rt;

namespace {

constexpr std::string_view kTarget = "pellix_relay::dns";

// Initialises c-ares once per process, whichever thread builds the first resolver; call_once makes
// concurrent constructors wait for that one call, and a failure aborts through SLV_ASSERT.
void library_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        int status = ares_library_init(ARES_LIB_INIT_ALL);
        SLV_ASSERT(status == ARES_SUCCESS, "c-ares library init failed");
    });
}

// True only for an IPv6 address whose first 15 bytes equal kPrefix and whose last byte is 1, 2 or
// 3; every IPv4 address gives false. The constructor drops name servers for which this holds.
bool is_deprecated_site_local(const IpAddr& ip) {
    if (!ip.is_v6()) {
        return false;
    }
    auto b = ip.to_v6().to_bytes();
    static constexpr std::array<uint8_t, 15> kPrefix{0xfe, 0xc0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0};
    return std::equal(kPrefix.begin(), kPrefix.end(), b.begin()) && b[15] >= 1 && b[15] <= 3;
}

// Normalises a name into a cache key: it drops one trailing dot and lowercases ASCII letters only,
// so "_PELLIX.node.example." and "_pellix.node.example" both give "_pellix.node.example". Only the
// key is normalised; c-ares still receives the caller's spelling.
std::string lower(std::string_view s) {
    std::string out(s);
    if (!out.empty() && out.back() == '.') {
        out.pop_back();
    }
    std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return out;
}

using QueryResult = std::expected<dns::Message, Error>;

// The reactor of every resolver's c-ares sockets and retry timer: a thread of
// its own for the process, never ended. A resolver is shared by tasks of
// several runtimes (an endpoint's, a blob pool worker's), any of which may
// end before it, so its I/O objects live on none of them: on a caller's
// runtime, the resolver's last drop after that runtime ended would free them
// into a destroyed reactor.
asio::any_io_executor resolver_reactor() {
    // Built once, on first call, by a thread-safe static initialiser, and never deleted, so the
    // executor handed out stays valid for every resolver. The work guard keeps run() from
    // returning while no socket or timer is waiting.
    static asio::io_context* const reactor = [] {
        auto* context = new asio::io_context(1);
        auto thread = rt::spawn_thread(rt::ThreadOptions{"dns-resolver"}, [context] {
            auto work = asio::make_work_guard(*context);
            context->run();
        });
        SLV_ASSERT(thread.has_value(), "the DNS resolver's thread could not start");
        return context;
    }();
    return reactor->get_executor();
}

}  // namespace

// Every timed-out lookup, plain or staggered, carries this same message, so a stagger failure
// lists it once per timed-out attempt.
Error lookup_timed_out() { return Error(rt::Elapsed::message()); }

// One c-ares channel driven by the resolvers' own reactor thread: every
// socket c-ares opens is watched with a descriptor that never owns it, and
// one timer wakes c-ares for its retries; answers reach the asking task
// through a one-shot, on whatever runtime it runs. `mutex` guards the channel and the watches; c-ares
// calls back (socket state, finished queries) only from inside calls made
// under it. Handlers hold weak references, so the last handle's drop ends it.
struct DnsResolver::Inner : std::enable_shared_from_this<DnsResolver::Inner> {
    // Per-socket state: read and write are what c-ares last asked to watch; reading and writing
    // mark a wait already queued, so arm never stacks two; closed marks a socket c-ares has given
    // up, after which pending handlers return without touching the channel.
    struct Watch {
        explicit Watch(asio::any_io_executor ex, int fd) : descriptor(ex, fd) {}
        // Wraps c-ares's own descriptor; each place that drops a watch calls release() first, so
        // this object never closes a socket that c-ares closes itself.
        asio::posix::stream_descriptor descriptor;
        bool read = false;
        bool write = false;
        bool reading = false;  // a wait for readability is pending
        bool writing = false;
        bool closed = false;
    };

    // Allocated by query() and handed to c-ares as the callback argument; on_answer takes it back
    // into a unique_ptr, so it is freed when its callback runs. The weak inner lets an answer that
    // arrives after the resolver is gone skip the cache.
    struct Query {
        std::weak_ptr<Inner> inner;
        std::string key;
        uint16_t type;
        rt::OneShotSender<QueryResult> reply;
    };

    struct CacheEntry {
        dns::Message answer;
        std::chrono::steady_clock::time_point expires;
    };

    std::mutex mutex;
    ares_channel channel = nullptr;
    asio::any_io_executor executor = resolver_reactor();
    std::map<int, std::shared_ptr<Watch>> watches;
    asio::steady_timer timer{executor};
    std::shared_ptr<rt::Clock> clock;

    // The cache has its own lock so that on_answer, which c-ares runs while mutex is held, can
    // store an answer without taking mutex again.
    std::mutex cache_mutex;
    std::map<std::pair<std::string, uint16_t>, CacheEntry> cache;

    // Runs once the last handle is gone and no handler holds a lock() on it. Open queries fail
    // into on_answer, whose inner.lock() now fails, so nothing is cached. The remaining
    // descriptors, still captured by pending waits, are released so they never close c-ares's
    // sockets.
    ~Inner() {
        std::lock_guard lock(mutex);
        if (channel != nullptr) {
            ares_destroy(channel);  // fails the queries still open; closes the sockets
        }
        for (auto& [fd, watch] : watches) {
            watch->closed = true;
            watch->descriptor.release();
        }
    }

    // Called by c-ares with the Inner pointer registered in the constructor. Both flags zero means
    // c-ares stopped using fd: the watch is marked closed, released and erased, while pending
    // waits keep their own shared_ptr to it. Otherwise the watch is made on first sight and its
    // wanted directions are updated. A direction turned off keeps its pending wait, which
    // completes once and is not renewed.
    static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
        auto* self = static_cast<Inner*>(data);
        if (!readable && !writable) {
            auto it = self->watches.find(fd);
            if (it != self->watches.end()) {
                it->second->closed = true;
                it->second->descriptor.release();  // c-ares closes it
                self->watches.erase(it);
            }
            return;
        }
        auto& watch = self->watches[fd];
        if (!watch) {
            watch = std::make_shared<Watch>(self->executor, fd);
        }
        watch->read = readable != 0;
        watch->write = writable != 0;
        self->arm(watch, fd);
    }

    // Under `mutex`.
    void arm(const std::shared_ptr<Watch>& watch, int fd) {
        std::weak_ptr<Inner> weak = weak_from_this();
        if (watch->read && !watch->reading) {
            watch->reading = true;
            watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                         [weak, watch, fd](boost::system::error_code ec) {
                                             if (auto self = weak.lock()) {
                                                 self->on_ready(watch, fd, true, ec);
                                             }
                                         });
        }
        if (watch->write && !watch->writing) {
            watch->writing = true;
            watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                         [weak, watch, fd](boost::system::error_code ec) {
                                             if (auto self = weak.lock()) {
                                                 self->on_ready(watch, fd, false, ec);
                                             }
                                         });
        }
    }

    // Runs on the reactor thread when fd is ready or its wait ended. The pending flag is cleared
    // first so that arm can queue the next wait. c-ares gets fd as only the read or only the write
    // socket and may close it inside ares_process_fd through on_socket_state, hence the second
    // closed check before re-arming. The timer is re-armed because processing can start or end
    // retries.
    void on_ready(const std::shared_ptr<Watch>& watch, int fd, bool read, boost::system::error_code ec) {
        std::lock_guard lock(mutex);
        (read ? watch->reading : watch->writing) = false;
        if (watch->closed || ec == asio::error::operation_aborted) {
            return;
        }
        ares_process_fd(channel, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
        if (!watch->closed) {
            arm(watch, fd);
        }
        arm_timer();
    }

    // Under `mutex`: wakes c-ares when its next retry or time-out is due.
    void arm_timer() {
        timeval tv{};
        if (ares_timeout(channel, nullptr, &tv) == nullptr) {
            timer.cancel();
            return;
        }
        timer.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
        std::weak_ptr<Inner> weak = weak_from_this();
        timer.async_wait([weak](boost::system::error_code ec) {
            if (ec == asio::error::operation_aborted) {
                return;
            }
            if (auto self = weak.lock()) {
                std::lock_guard lock(self->mutex);
                ares_process_fd(self->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
                self->arm_timer();
            }
        });
    }

    // Completion callback: a failed status becomes an Error with c-ares's text (NXDOMAIN reads
    // "Domain name not found" in the tests). A reply that does not parse is sent as the parser's
    // error, and only a parsed reply is cached. A failed send means the waiting lookup was dropped
    // and is ignored.
    static void on_answer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
        std::unique_ptr<Query> query(static_cast<Query*>(arg));
        if (status != ARES_SUCCESS) {
            (void)query->reply.send(std::unexpected(Error(ares_strerror(status))));
            return;
        }
        auto answer = dns::parse(std::span<const uint8_t>(abuf, static_cast<std::size_t>(alen)));
        if (answer) {
            if (auto self = query->inner.lock()) {
                self->remember(query->key, query->type, *answer);
            }
        }
        (void)query->reply.send(std::move(answer));
    }

    // Caches an answer only if it holds a record of the asked type, keeping it for the smallest
    // such TTL: A records of 60 and 30 s give 30 s, while records of other types do not count. No
    // matching record or a TTL of 0 leaves the cache untouched, and a newer answer replaces the
    // entry for the same key and type.
    void remember(const std::string& key, uint16_t type, const dns::Message& answer) {
        std::optional<uint32_t> ttl;
        for (const dns::Record& rec : answer.answers) {
            if (rec.type == type) {
                ttl = std::min(ttl.value_or(rec.ttl), rec.ttl);
            }
        }
        if (!ttl || *ttl == 0) {
            return;
        }
        std::lock_guard lock(cache_mutex);
        cache[{key, type}] = {answer, std::chrono::steady_clock::now() + std::chrono::seconds(*ttl)};
    }

    // Returns a copy of a live entry. An entry found expired is erased here, so no sweep is
    // needed, and the caller then queries afresh.
    std::optional<dns::Message> cached(const std::string& key, uint16_t type) {
        std::lock_guard lock(cache_mutex);
        auto it = cache.find({key, type});
        if (it == cache.end()) {
            return std::nullopt;
        }
        if (it->second.expires <= std::chrono::steady_clock::now()) {
            cache.erase(it);
            return std::nullopt;
        }
        return it->second.answer;
    }

    // A cache hit returns without touching c-ares or mutex. Otherwise ares_search, which applies
    // the configured search list to name, takes the Query and its sender, and arm_timer follows
    // under the same lock so the new query's deadline is watched. An empty receive means the
    // sender was dropped without a reply.
    rt::awaitable<QueryResult> query(std::string name, uint16_t type) {
        const std::string key = lower(name);
        if (auto hit = cached(key, type)) {
            co_return std::move(*hit);
        }
        auto [reply, answer] = rt::oneshot<QueryResult>();
        {
            std::lock_guard lock(mutex);
            auto* q = new Query{weak_from_this(), key, type, std::move(reply)};
            ares_search(channel, name.c_str(), ns_c_in, type, &Inner::on_answer, q);
            arm_timer();
        }
        auto result = co_await answer.recv();
        if (!result) {
            co_return std::unexpected(Error("DNS query abandoned"));
        }
        co_return std::move(*result);
    }

    // Runs query under the caller's time-out on the resolver's clock: an empty outer result is a
    // time-out, and an error inside is the query's own. Only records of the asked type with the
    // right data length (4 bytes for A, 16 for AAAA) become addresses, in answer order. A success
    // with none gives an empty list.
    rt::awaitable<std::expected<std::vector<IpAddr>, Error>> lookup_addrs(std::string host, uint16_t type,
                                                                         Duration timeout) {
        auto answer = co_await clock_timeout(*clock, timeout, query(std::move(host), type));
        if (!answer) {
            co_return std::unexpected(lookup_timed_out());
        }
        if (!*answer) {
            co_return std::unexpected(answer->error());
        }
        std::vector<IpAddr> out;
        for (const dns::Record& rec : (*answer)->answers) {
            if (rec.type == dns::kTypeA && type == dns::kTypeA && rec.data.size() == 4) {
                out.emplace_back(asio::ip::address_v4({rec.data[0], rec.data[1], rec.data[2], rec.data[3]}));
            } else if (rec.type == dns::kTypeAaaa && type == dns::kTypeAaaa && rec.data.size() == 16) {
                asio::ip::address_v6::bytes_type b{};
                std::copy(rec.data.begin(), rec.data.end(), b.begin());
                out.emplace_back(asio::ip::address_v6(b));
            }
        }
        co_return out;
    }
};

DnsResolver::DnsResolver() : DnsResolver(DnsResolverOptions{}) {}

// Order matters: the library is initialised before the channel, and the socket callback gets
// inner_'s raw pointer, valid as long as the channel because ~Inner destroys the channel.
DnsResolver::DnsResolver(DnsResolverOptions options) : inner_(std::make_shared<Inner>()) {
    library_init();
    inner_->clock = options.clock ? options.clock : std::make_shared<rt::SystemClock>();
    ares_options opts{};
    opts.sock_state_cb = &Inner::on_socket_state;
    opts.sock_state_cb_data = inner_.get();
    std::string conf = options.resolv_conf.string();
    // conf outlives both ares_init_options calls that read this pointer.
    opts.resolvconf_path = conf.data();
    int status = ares_init_options(&inner_->channel, &opts, ARES_OPT_SOCK_STATE_CB | ARES_OPT_RESOLVCONF);
    if (status != ARES_SUCCESS) {
        // Without the configuration's options: still the local host's resolver.
        status = ares_init_options(&inner_->channel, &opts, ARES_OPT_SOCK_STATE_CB);
        SLV_ASSERT(status == ARES_SUCCESS, "c-ares channel init failed");
    }
    // Precedence: servers given in the options; else both loopbacks at port 53 when the file
    // cannot be opened; else the servers c-ares read from the file, fetched back through
    // name_servers(). Deprecated site-local servers are removed whichever source gave them.
    std::vector<std::pair<IpAddr, uint16_t>> servers = std::move(options.name_servers);
    if (servers.empty()) {
        if (!std::ifstream(options.resolv_conf).good()) {
            log::event(log::Level::debug, kTarget, "system DNS configuration unreadable, using the local resolver");
            servers = {{asio::ip::make_address("127.0.0.1"), 53}, {asio::ip::make_address("::1"), 53}};
        } else {
            servers = name_servers();
        }
    }
    std::erase_if(servers, [](const auto& s) { return is_deprecated_site_local(s.first); });
    // The vector is sized before any node links to the next, so the next pointers stay valid. Each
    // server uses one port for both UDP and TCP.
    std::vector<ares_addr_port_node> nodes(servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i) {
        auto& n = nodes[i];
        n.next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
        n.udp_port = n.tcp_port = servers[i].second;
        if (servers[i].first.is_v4()) {
            n.family = AF_INET;
            auto b = servers[i].first.to_v4().to_bytes();
            std::memcpy(&n.addr.addr4, b.data(), 4);
        } else {
            n.family = AF_INET6;
            auto b = servers[i].first.to_v6().to_bytes();
            std::memcpy(&n.addr.addr6, b.data(), 16);
        }
    }
    ares_set_servers_ports(inner_->channel, nodes.empty() ? nullptr : nodes.data());
}

// Reads the list back from the channel under mutex. A port of 0 is reported as 53, and nodes of
// any family but IPv4 and IPv6 are skipped. A failed read yields an empty vector.
std::vector<std::pair<IpAddr, uint16_t>> DnsResolver::name_servers() const {
    std::vector<std::pair<IpAddr, uint16_t>> out;
    std::lock_guard lock(inner_->mutex);
    ares_addr_port_node* list = nullptr;
    if (ares_get_servers_ports(inner_->channel, &list) != ARES_SUCCESS) {
        return out;
    }
    for (auto* n = list; n != nullptr; n = n->next) {
        const auto port = static_cast<uint16_t>(n->udp_port != 0 ? n->udp_port : 53);
        if (n->family == AF_INET) {
            asio::ip::address_v4::bytes_type b{};
            std::memcpy(b.data(), &n->addr.addr4, 4);
            out.emplace_back(asio::ip::address_v4(b), port);
        } else if (n->family == AF_INET6) {
            asio::ip::address_v6::bytes_type b{};
            std::memcpy(b.data(), &n->addr.addr6, 16);
            out.emplace_back(asio::ip::address_v6(b), port);
        }
    }
    ares_free_data(list);
    return out;
}

// Clears the one cache that every copy shares through inner_. Queries already on the wire may
// still store their answers after this.
void DnsResolver::clear_cache() const {
    std::lock_guard lock(inner_->cache_mutex);
    inner_->cache.clear();
}

rt::Clock& DnsResolver::clock() const { return *inner_->clock; }

rt::awaitable<std::expected<dns::Message, Error>> DnsResolver::lookup_txt(std::string name, Duration timeout) const {
    // Copying the shared pointer into the coroutine frame keeps Inner, and the clock the time-out
    // sleeps on, alive even if this handle is destroyed while the lookup waits; lookup_ipv4 and
    // lookup_ipv6 do the same.
    auto inner = inner_;
    auto answer = co_await clock_timeout(*inner->clock, timeout, inner->query(std::move(name), dns::kTypeTxt));
    if (!answer) {
        co_return std::unexpected(lookup_timed_out());
    }
    co_return std::move(*answer);
}

rt::awaitable<std::expected<std::vector<IpAddr>, Error>> DnsResolver::lookup_ipv4(std::string host,
                                                                                  Duration timeout) const {
    auto inner = inner_;
    co_return co_await inner->lookup_addrs(std::move(host), dns::kTypeA, timeout);
}

rt::awaitable<std::expected<std::vector<IpAddr>, Error>> DnsResolver::lookup_ipv6(std::string host,
                                                                                  Duration timeout) const {
    auto inner = inner_;
    co_return co_await inner->lookup_addrs(std::move(host), dns::kTypeAaaa, timeout);
}

namespace {

// The detailed form of an error inside "Ipv4: {}, Ipv6: {}".
std::string detailed(const Error& e) {
    // Example: "lookup failed" caused by "timeout" gives "lookup failed\n\nCaused by:\n
    // timeout"; an error without a cause is its message alone.
    std::string out = e.message();
    if (e.cause() != nullptr) {
        out += "\n\nCaused by:";
        for (const Error* c = e.cause(); c != nullptr; c = c->cause()) {
            out += "\n    " + c->message();
        }
    }
    return out;
}

using AddrResult = std::expected<std::vector<IpAddr>, Error>;

// Both families at once, each with the full time-out.
rt::awaitable<std::pair<AddrResult, AddrResult>> both_families(const DnsResolver& resolver, std::string host,
                                                               DnsResolver::Duration timeout) {
    std::optional<AddrResult> v4;
    std::optional<AddrResult> v6;
    // Each run writes its lookup's result into a local of this frame. The && operator waits for
    // both, so both optionals are set before they are dereferenced.
    auto run = [](rt::awaitable<AddrResult> lookup, std::optional<AddrResult>& into) -> rt::awaitable<void> {
        into.emplace(co_await std::move(lookup));
    };
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (run(resolver.lookup_ipv4(host, timeout), v4) && run(resolver.lookup_ipv6(host, timeout), v6));
    co_return std::pair{std::move(*v4), std::move(*v6)};
}

}  // namespace

rt::awaitable<std::expected<std::vector<IpAddr>, Error>> DnsResolver::lookup_ipv4_ipv6(std::string host,
                                                                                       Duration timeout) const {
    auto [v4, v6] = co_await both_families(*this, std::move(host), timeout);
    // One family's failure is dropped when the other succeeds, so a v4-only host still succeeds.
    // Both failing gives the two detailed errors joined. Two successes with no addresses give an
    // empty list, not an error.
    if (!v4 && !v6) {
        co_return std::unexpected(
            Error(fmt::format("Ipv4: {}, Ipv6: {}", detailed(v4.error()), detailed(v6.error()))));
    }
    std::vector<IpAddr> out;
    if (v4) out = std::move(*v4);
    if (v6) out.insert(out.end(), v6->begin(), v6->end());
    co_return out;
}

rt::awaitable<std::expected<IpAddr, Error>> DnsResolver::resolve_host(boost::urls::url_view url, bool prefer_ipv6,
                                                                      Duration timeout) const {
    using HT = boost::urls::host_type;
    // IP literals are returned without a lookup. A URL without a usable host name, such as
    // "unix:/relay" in the tests, gives Invalid URL.
    switch (url.host_type()) {
        case HT::ipv4: co_return IpAddr(asio::ip::address_v4(url.host_ipv4_address().to_uint()));
        case HT::ipv6: {
            auto b = url.host_ipv6_address().to_bytes();
            co_return IpAddr(asio::ip::address_v6(b));
        }
        case HT::name: break;
        default: co_return std::unexpected(Error("Invalid URL"));
    }
    std::string host = url.host_name();
    if (host.empty()) {
        co_return std::unexpected(Error("Invalid URL"));
    }
    auto [v4, v6] = co_await both_families(*this, std::move(host), timeout);
    if (!v4 && !v6) {
        co_return std::unexpected(
            Error(fmt::format("Ipv4: {}, Ipv6: {}", detailed(v4.error()), detailed(v6.error()))));
    }
    std::optional<IpAddr> first_v4 = v4 && !v4->empty() ? std::optional(v4->front()) : std::nullopt;
    std::optional<IpAddr> first_v6 = v6 && !v6->empty() ? std::optional(v6->front()) : std::nullopt;
    auto chosen = prefer_ipv6 ? (first_v6 ? first_v6 : first_v4) : (first_v4 ? first_v4 : first_v6);
    if (!chosen) {
        co_return std::unexpected(Error("No response"));
    }
    co_return *chosen;
}

namespace {

// Named before the co_await: g++ 12 destroys a lambda temporary made inside
// a co_await expression twice.
template <class T>
rt::awaitable<std::expected<T, Error>> staggered(std::function<rt::awaitable<std::expected<T, Error>>()> attempt,
                                                 std::vector<uint64_t> delays_ms, rt::Clock& clock) {
    auto result = co_await stagger_call<T>(std::move(attempt), std::move(delays_ms), clock);
    co_return result;
}

}  // namespace

rt::awaitable<std::expected<std::vector<IpAddr>, Error>> DnsResolver::lookup_ipv4_staggered(
    std::string host, Duration timeout, std::vector<uint64_t> delays_ms) const {
    // The attempt copies the handle, host and timeout. While the function object lives, the copied
    // handle keeps Inner, and with it the clock passed by reference, alive for every attempt it
    // starts; the other staggered forms do the same.
    std::function<rt::awaitable<std::expected<std::vector<IpAddr>, Error>>()> attempt =
        [self = *this, host, timeout] { return self.lookup_ipv4(host, timeout); };
    return staggered(std::move(attempt), std::move(delays_ms), clock());
}

rt::awaitable<std::expected<std::vector<IpAddr>, Error>> DnsResolver::lookup_ipv6_staggered(
    std::string host, Duration timeout, std::vector<uint64_t> delays_ms) const {
    std::function<rt::awaitable<std::expected<std::vector<IpAddr>, Error>>()> attempt =
        [self = *this, host, timeout] { return self.lookup_ipv6(host, timeout); };
    return staggered(std::move(attempt), std::move(delays_ms), clock());
}

rt::awaitable<std::expected<std::vector<IpAddr>, Error>> DnsResolver::lookup_ipv4_ipv6_staggered(
    std::string host, Duration timeout, std::vector<uint64_t> delays_ms) const {
    std::function<rt::awaitable<std::expected<std::vector<IpAddr>, Error>>()> attempt =
        [self = *this, host, timeout] { return self.lookup_ipv4_ipv6(host, timeout); };
    return staggered(std::move(attempt), std::move(delays_ms), clock());
}

rt::awaitable<std::expected<dns::Message, Error>> DnsResolver::lookup_txt_staggered(
    std::string name, Duration timeout, std::vector<uint64_t> delays_ms) const {
    std::function<rt::awaitable<std::expected<dns::Message, Error>>()> attempt =
        [self = *this, name, timeout] { return self.lookup_txt(name, timeout); };
    return staggered(std::move(attempt), std::move(delays_ms), clock());
}

}  // namespace pellix
