// What the blob service's tests share: a service over a real store in a
// fresh folder, with a small pool and a loopback endpoint, and helpers that
// read its answers. Test code only.
#pragma once

// g++ 12 takes the coroutine frames' own allocator of test tasks for a
// mismatched one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pellix-blobs/service/blobs.hpp"
#include "pellix-blobs/service/downloader.hpp"
#include "pellix-blobs/service/ticket.hpp"
#include "pellix-blobs/store/testing/blobs.hpp"
#include "pellix/base/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix::blobs::testing {

namespace rt = selvras::rt;
using namespace std::chrono_literals;

inline constexpr auto kTimeOut = 60s;

// A folder of its own under the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "blob-service-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Events of the networking and service diagnostics at `min` and above, for
// the life of the object.
class LogCapture {
public:
    explicit LogCapture(log::Level min = log::Level::debug) {
        log::set_sink(
            [this](log::Level, std::string_view target, std::string_view text) {
                std::lock_guard lock(mutex_);
                lines_.push_back(std::string(target) + ": " + std::string(text));
            },
            min);
    }
    ~LogCapture() { log::set_sink({}); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Lines of `target` that begin with `prefix`.
    std::vector<std::string> matching(std::string_view target, std::string_view prefix) const {
        std::vector<std::string> out;
        const std::string head = std::string(target) + ": " + std::string(prefix);
        for (const auto& l : lines()) {
            if (l.starts_with(head)) out.push_back(l.substr(target.size() + 2));
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

inline rt::awaitable<Endpoint> bind_local_endpoint() {
    auto ep = co_await Endpoint::builder()
                  .relay_mode(RelayMode::disabled())
                  .bind_addr_v4(*SocketAddr::parse("127.0.0.1:0"))
                  .bind_addr_v6(*SocketAddr::parse("[::1]:0"))
                  .bind();
    if (!ep) throw std::runtime_error("bind failed: " + ep.error().chain());
    co_return std::move(*ep);
}

// The node's id and its IPv4 loopback addresses.
inline NodeAddr local_addr(const Endpoint& ep) {
    NodeAddr addr(ep.node_id());
    for (const auto& a : ep.bound_sockets()) {
        if (a.is_v4()) addr.direct_addresses.insert(a);
    }
    return addr;
}

// An answer as the tests read it: answers that are already a result or an
// error keep their one layer, with a transport error in place of the answer.
template <class T>
struct Flat { using type = std::expected<T, RpcError>; };
template <class U>
struct Flat<std::expected<U, RpcError>> { using type = std::expected<U, RpcError>; };

// Every answer of a stream until its end.
template <class T>
rt::awaitable<std::vector<typename Flat<T>::type>> collect(ResponseStream<T> stream) {
    std::vector<typename Flat<T>::type> out;
    for (;;) {
        auto item = co_await stream.next();
        if (!item) break;
        if (!*item) {
            out.push_back(std::unexpected(std::move(item->error())));
        } else {
            out.push_back(std::move(**item));
        }
    }
    co_return out;
}

using DownloadEvents = std::vector<std::expected<FetchProgress, RpcError>>;

// Every event of a download until its stream ends.
inline rt::awaitable<DownloadEvents> download_all(Client client, DownloadBlobRequest request) {
    auto opening = client.download(std::move(request));
    auto progress = co_await std::move(opening);
    if (!progress) co_return DownloadEvents{std::unexpected(progress.error())};
    DownloadEvents out;
    for (;;) {
        auto item = co_await progress->next();
        if (!item) break;
        out.push_back(std::move(*item));
    }
    co_return out;
}

// The statistics of a download that completed; nothing for one that did not.
inline std::optional<TransferStats> completed(const DownloadEvents& events) {
    if (events.empty() || !events.back()) return std::nullopt;
    const auto* done = std::get_if<fetch_progress::Completed>(&*events.back());
    if (done == nullptr) return std::nullopt;
    return done->stats;
}

// A blob service over a store in a fresh folder.
class ServiceTest : public ::testing::Test {
protected:
    ServiceTest() : runtime(rt::Runtime::multi_thread({.worker_threads = 2})) {
        pool.emplace(LocalPoolConfig{2, "service-test", WorkerPanicPolicy::KeepRunning});
        open_store();
        blobs.emplace(run(build(*store, pool->handle())));
        client.emplace(blobs->client());
    }
    ~ServiceTest() override {
        client.reset();
        blobs.reset();
        store.reset();
        pool.reset();
    }

    void open_store() {
        auto options = StoreOptions::new_(dir.path() / "store");
        auto s = Store::open(dir.path() / "store" / "blobs.db", options, runtime.handle());
        if (!s) throw std::runtime_error(s.error().message);
        store.emplace(std::move(*s));
    }

    static rt::awaitable<Blobs> build(Store store, LocalPoolHandle pool, std::shared_ptr<Downloader> downloader = {}) {
        auto endpoint = co_await bind_local_endpoint();
        if (downloader) {
            co_return BlobsBuilder(std::move(store)).local_pool(std::move(pool)).downloader(std::move(downloader)).build(
                std::move(endpoint));
        }
        co_return BlobsBuilder(std::move(store)).local_pool(std::move(pool)).build(std::move(endpoint));
    }

    template <class T>
    T run(rt::awaitable<T> task) {
        auto r = runtime.block_on(rt::timeout(kTimeOut, std::move(task)));
        if (!r) throw std::runtime_error("timed out");
        if constexpr (!std::is_void_v<T>) return std::move(*r);
    }

    Hash import(const std::vector<uint8_t>& data, BlobFormat format = BlobFormat::Raw) {
        auto r = store->import_blocking(memory_import(data, format));
        if (!r) throw std::runtime_error(r.error().message);
        return r->first.hash();
    }

    // A partial entry holding `blob`'s parents and the leaves at the given
    // byte offsets; kept open while the test runs.
    Hash partial(const VerifiedBlob& blob, const std::vector<uint64_t>& leaves) {
        std::vector<BatchItem> items;
        for (const auto& item : blob.items) {
            auto* leaf = std::get_if<lattin::VerifiedLeaf>(&item);
            if (!leaf || std::find(leaves.begin(), leaves.end(), leaf->offset) != leaves.end()) items.push_back(item);
        }
        auto h = store->get_or_create_blocking(blob.hash);
        if (!h) throw std::runtime_error(h.error().message);
        receiving.push_back(*h);
        auto written = h->write_batch(blob.data.size(), items);
        if (!written) throw std::runtime_error(written.error().message);
        if (*written == WriteOutcome::MovedToFiles) (void)h->notify_file_created();
        (void)store->sync_blocking();
        return blob.hash;
    }

    std::vector<std::string> tag_names() {
        std::vector<std::string> out;
        auto tags = store->tags_blocking({}, {});
        for (auto& t : *tags) out.emplace_back(t->first.bytes.begin(), t->first.bytes.end());
        return out;
    }

    TempDir dir;
    rt::Runtime runtime;
    std::optional<LocalPool> pool;
    std::optional<Store> store;
    std::vector<LattinFileHandle> receiving;
    std::optional<Blobs> blobs;
    std::optional<Client> client;
};

// Node A (the fixture's service) serves "/pellix-bytes/4"; node B has a
// store and service of its own.
class TwoNodesTest : public ServiceTest {
protected:
    TwoNodesTest() {
        router.emplace(run(serve(*blobs)));
        auto options = StoreOptions::new_(dir.path() / "b");
        auto s = Store::open(dir.path() / "b" / "blobs.db", options, runtime.handle());
        if (!s) throw std::runtime_error(s.error().message);
        b_store.emplace(std::move(*s));
        b_blobs.emplace(run(build_b()));
        b_client.emplace(b_blobs->client());
        std::filesystem::create_directories(in());
    }
    ~TwoNodesTest() override {
        b_client.reset();
        b_blobs.reset();
        b_downloader.reset();
        b_store.reset();
        router.reset();
    }

    static rt::awaitable<Router> serve(Blobs blobs) {
        co_return Router::builder(blobs.endpoint()).accept(std::string(kBlobsAlpn), blobs.protocol_handler()).spawn();
    }

    // B with the downloader a service makes, kept here for its counters.
    rt::awaitable<Blobs> build_b() {
        auto endpoint = co_await bind_local_endpoint();
        b_downloader = std::make_shared<ActorDownloader>(*b_store, endpoint, pool->handle(), downloader::Config{});
        co_return BlobsBuilder(*b_store).local_pool(pool->handle()).downloader(b_downloader).build(std::move(endpoint));
    }

    BlobTicket share(AddPathRequest request) {
        auto adding = run(client->add_path(std::move(request)));
        if (!adding) throw std::runtime_error(adding.error().message());
        auto added = run(std::move(*adding).finish());
        if (!added) throw std::runtime_error(added.error().message());
        return BlobTicket(local_addr(blobs->endpoint()), added->hash, added->format);
    }

    std::filesystem::path in() const { return dir.path() / "in"; }
    std::filesystem::path out() const { return dir.path() / "out"; }

    std::optional<Router> router;
    std::optional<Store> b_store;
    std::shared_ptr<ActorDownloader> b_downloader;
    std::optional<Blobs> b_blobs;
    std::optional<Client> b_client;
};

}  // namespace pellix::blobs::testing
