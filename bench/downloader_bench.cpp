// The downloader beside the bare fetch, in the same run, over QUIC on
// loopback with four provider nodes that each hold the same blobs.
//
// The fetched blobs go into stores in a fresh folder under the temporary
// folder (TMPDIR), removed at the end.
//
//   bare        DOWNLOADER_BENCH_COUNT (default 10,000) blobs of 4 KiB
//               fetched one after another over a single connection to one
//               provider, without the downloader
//   downloader  the same blobs, all queued at once with the four providers
//               as candidates, into a fresh store; time until every intent
//               has its result
//   queued      memory per queued intent: the same count of intents waits
//               behind a dial that never answers; the growth of the heap in
//               use (every arena, mapped blocks included) and of the resident
//               set, each divided by the count. Measured first, before the
//               other rows free anything, so the growth is the intents' own.
//
// Set-up loads the four providers' stores side by side, each in batches.
//
// CPU is the whole process's (providers included) per download, so both
// rows carry the same serving cost.
// Last line: the downloader's throughput as a ratio to the bare sequential
// fetch's (above 1 is faster).
#include <arpa/inet.h>
#include <fmt/format.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "pellix-blobs/downloader/downloader.hpp"
#include "pellix-blobs/downloader/endpoint_dialer.hpp"
#include "pellix-blobs/downloader/store_getter.hpp"
#include "pellix-blobs/downloader/testing/loopback.hpp"
#include "pellix-blobs/protocol/fetch.hpp"
#include "pellix-blobs/store/testing/blobs.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

using namespace pellix;
using namespace pellix::blobs;
using namespace pellix::blobs::downloader;
namespace rt = selvras::rt;
using pellix::blobs::downloader::testing::LoopbackProviders;
using Clock = std::chrono::steady_clock;

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto secs = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
    };
    return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// Signed, so memory given back during a measurement shows as a fall.
int64_t heap_in_use() {
    const auto info = mallinfo2();
    return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

int64_t resident_bytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

double load_average() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : 0;
}

struct PerIntent {
    double heap = 0;
    double resident = 0;
};

// A store on disk: the fetching side commits what it receives as it would
// for a user. (The providers' stores stay in memory; they are only read.)
Store open_folder_store(const std::filesystem::path& root, const rt::Handle& runtime) {
    std::filesystem::create_directories(root);
    auto store = Store::open(root / "blobs.db", StoreOptions::new_(root), runtime);
    if (!store)
        throw std::runtime_error("cannot open a store at " + root.string());
    return std::move(*store);
}

struct Row {
    double seconds = 0;
    double cpu = 0;
    std::size_t failed = 0;
};

FetchProgressSender no_progress() {
    struct Discard {
        rt::awaitable<ProgressResult> send(FetchProgress) const { co_return ProgressResult(); }
        ProgressResult try_send(FetchProgress) const { return {}; }
        ProgressResult blocking_send(FetchProgress) const { return {}; }
        uint64_t new_id() const { return 0; }
    };
    return FetchProgressSender::wrap(Discard{});
}

rt::awaitable<Row> bare(const LoopbackProviders& nodes, const Store& store,
                        const std::vector<Hash>& hashes) {
    Row row;
    auto conn = co_await nodes.client().connect(nodes.addr(0), std::string(kBlobProtocolAlpn));
    if (!conn)
        throw std::runtime_error("cannot connect to a provider");
    const auto start = Clock::now();
    const double cpu = cpu_seconds();
    for (const Hash& hash : hashes) {
        auto fetched = co_await fetch_into_store(
            store, HashAndFormat::raw(hash), no_progress(),
            [&]() -> rt::awaitable<std::expected<FetchConnection, FetchError>> {
                co_return FetchConnection(*conn);
            });
        if (!fetched)
            ++row.failed;
    }
    row.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    row.cpu = cpu_seconds() - cpu;
    conn->close(0, "done");
    co_return row;
}

rt::awaitable<Row> queued(const LoopbackProviders& nodes, const Store& store,
                          LocalPoolHandle pool, const std::vector<Hash>& hashes) {
    Row row;
    ServiceParts parts{std::make_shared<StoreGetter>(store),
                       std::make_shared<EndpointDialer>(nodes.client()),
                       std::make_shared<rt::SystemClock>()};
    Downloader downloader = Downloader::spawn(std::move(parts), Config{}, pool);
    const auto addrs = nodes.addrs();
    const auto start = Clock::now();
    const double cpu = cpu_seconds();
    std::vector<IntentHandle> intents;
    intents.reserve(hashes.size());
    for (const Hash& hash : hashes) {
        DownloadRequest request{DownloadKind::raw(hash), addrs, {}};
        intents.push_back(co_await downloader.submit(std::move(request)));
    }
    for (auto& intent : intents) {
        if (!co_await intent.outcome())
            ++row.failed;
    }
    row.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    row.cpu = cpu_seconds() - cpu;
    co_return row;
}

// A UDP port on loopback that takes datagrams and never answers.
struct SilentPort {
    SilentPort() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("cannot bind a UDP port on loopback");
        }
        port = ntohs(addr.sin_port);
    }
    ~SilentPort() { close(fd); }
    int fd = -1;
    uint16_t port = 0;
};

// Heap per intent while every intent waits: the only candidate is a node
// whose dial never completes within the measurement.
rt::awaitable<PerIntent> memory_per_intent(const LoopbackProviders& nodes, const Store& store,
                                        LocalPoolHandle pool, const std::vector<Hash>& hashes) {
    SilentPort port;
    const NodeId silent = SecretKey::generate().public_key();
    NodeAddr addr(silent);
    addr.direct_addresses.insert(*SocketAddr::parse(fmt::format("127.0.0.1:{}", port.port)));
    (void)nodes.client().add_node_addr(addr);
    ServiceParts parts{std::make_shared<StoreGetter>(store),
                       std::make_shared<EndpointDialer>(nodes.client()),
                       std::make_shared<rt::SystemClock>()};
    const std::vector<NodeAddr> only_silent(1, addr);
    std::vector<IntentHandle> intents;
    intents.reserve(hashes.size());
    std::optional<Downloader> downloader(Downloader::spawn(std::move(parts), Config{}, pool));
    co_await rt::sleep(std::chrono::milliseconds(50));
    const int64_t heap_before = heap_in_use();
    const int64_t resident_before = resident_bytes();
    for (const Hash& hash : hashes) {
        DownloadRequest request{DownloadKind::raw(hash), only_silent, {}};
        intents.push_back(co_await downloader->submit(std::move(request)));
    }
    // Let the actor take in the last messages.
    co_await rt::sleep(std::chrono::milliseconds(200));
    const double n = static_cast<double>(hashes.size());
    const PerIntent per_intent{static_cast<double>(heap_in_use() - heap_before) / n,
                               static_cast<double>(resident_bytes() - resident_before) / n};
    downloader.reset();
    for (auto& intent : intents)
        (void)co_await intent.outcome();
    co_return per_intent;
}

}  // namespace

int main() {
    const char* count_env = std::getenv("DOWNLOADER_BENCH_COUNT");
    const std::size_t count = count_env ? std::strtoull(count_env, nullptr, 10) : 10'000;
    rt::Runtime runtime = rt::Runtime::multi_thread({.worker_threads = 2});
    LocalPool pool{LocalPoolConfig{2, "local-pool", WorkerPanicPolicy::StopWorker}};
    LoopbackProviders nodes(4, runtime.handle(), pool.handle());
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / fmt::format("downloader-bench-{}", getpid());
    std::optional<Store> bare_store(open_folder_store(dir / "bare", runtime.handle()));
    std::optional<Store> queued_store(open_folder_store(dir / "queued", runtime.handle()));
    std::optional<Store> waiting_store(open_folder_store(dir / "waiting", runtime.handle()));

    const double load_before = load_average();
    const auto setup_start = Clock::now();
    std::vector<std::vector<uint8_t>> blobs;
    blobs.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto data = pellix::blobs::testing::pattern(4096, static_cast<uint8_t>(i));
        data[0] = static_cast<uint8_t>(i >> 8);
        data[1] = static_cast<uint8_t>(i >> 16);
        data[2] = static_cast<uint8_t>(i);
        blobs.push_back(std::move(data));
    }
    const std::vector<Hash> hashes = nodes.add_everywhere(blobs);
    blobs = {};
    const double setup_seconds =
        std::chrono::duration<double>(Clock::now() - setup_start).count();

    Row bare_row, queued_row;
    PerIntent per_intent;
    runtime.block_on([&]() -> rt::awaitable<void> {
        co_await nodes.bind();
        per_intent = co_await memory_per_intent(nodes, *waiting_store, pool.handle(), hashes);
        bare_row = co_await bare(nodes, *bare_store, hashes);
        queued_row = co_await queued(nodes, *queued_store, pool.handle(), hashes);
        co_await nodes.close();
    });
    bare_store.reset();
    queued_store.reset();
    waiting_store.reset();
    std::filesystem::remove_all(dir);

    const double n = static_cast<double>(count);
    fmt::print("{} blobs of 4 KiB, 4 provider nodes on loopback (set-up {:.1f} s); "
               "load average {:.2f} before, {:.2f} after\n",
               count, setup_seconds, load_before, load_average());
    fmt::print("{:<28} {:>10} {:>14} {:>16} {:>8}\n", "", "total s", "us/download",
               "CPU us/download", "failed");
    for (const auto& [name, row] :
         {std::pair{"bare fetch, 1 connection", bare_row}, {"downloader, 4 nodes", queued_row}}) {
        fmt::print("{:<28} {:>10.3f} {:>14.1f} {:>16.1f} {:>8}\n", name, row.seconds,
                   row.seconds / n * 1e6, row.cpu / n * 1e6, row.failed);
    }
    fmt::print("memory per queued intent: {:.0f} bytes of heap, {:.0f} bytes resident\n",
               per_intent.heap, per_intent.resident);
    fmt::print("downloader throughput / bare sequential fetch: {:.2f}x\n",
               bare_row.seconds / queued_row.seconds);
    return bare_row.failed + queued_row.failed == 0 ? 0 : 1;
}
