// The blob service through its client, beside the command-line tools that do
// the same work, on one file of BLOB_SERVICE_BENCH_MB MiB (default 1024)
// held in the page cache:
//
//   add in place    AddPath by reference (hash and outboard) beside
//                   `b3sum --num-threads 1` and `b3sum` on all threads
//   export by copy  Export of that blob beside `cp` (and `cp --reflink`
//                   where the file system clones)
//   range read      ReadAt of the whole blob in 64 KiB pieces beside `cat`
//   download        a direct Download of a blob the store already holds,
//                   request to `Completed` (median of 200)
//
// Each figure is the median of 3 runs (throughputs: higher is better).
// Usage: blob_service_bench [folder] (default: a new folder under /tmp).
// Last line: adding in place as a throughput ratio to b3sum at equal threads
// (the add hashes on one thread, so b3sum on one thread); 1.0 or more meets
// the target.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "pellix-blobs/service/blobs.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

using namespace pellix::blobs;
namespace rt = selvras::rt;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Takes the vector by value so sorting leaves the caller's copy alone, and needs at least one
// value; for an even count it returns the upper of the two middle values, and for three runs it
// returns the one at index 1.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Exits with status 1 through std::_Exit, so no destructors or atexit handlers run and a benchmark
// folder made under /tmp stays on disk.
[[noreturn]] void fail(std::string_view what, const std::string& why) {
    fmt::print(stderr, "{}: {}\n", what, why);
    std::_Exit(1);
}

// Returns -1 when the command ends with a non-zero status; row() prints such a peer as n/a. The
// time it returns also includes starting the shell.
double shell(const std::string& command) {
    auto t0 = Clock::now();
    if (std::system(command.c_str()) != 0) return -1;
    return seconds_since(t0);
}

// Passes each run its index (0, 1, 2) so that runs writing files can give them distinct names.
template <class F>
double median_of_3(F run) {
    std::vector<double> times;
    for (int i = 0; i < 3; ++i) times.push_back(run(i));
    return median(times);
}

// Reads the first three fields of /proc/loadavg, the 1, 5 and 15 minute load averages, so the
// report shows how busy the machine was.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return fmt::format("{} {} {}", a, b, c);
}

// Binds an endpoint with relays disabled on system-chosen loopback ports (port 0) for IPv4 and
// IPv6, then builds the blob service over the store; a failed bind ends the process.
rt::awaitable<Blobs> start(Store store) {
    // The builder is named: g++ 12 at -O3 destroys a builder temporary in
    // the co_await operand twice.
    auto builder = pellix::Endpoint::builder()
                       .relay_mode(pellix::RelayMode::disabled())
                       .bind_addr_v4(*pellix::SocketAddr::parse("127.0.0.1:0"))
                       .bind_addr_v6(*pellix::SocketAddr::parse("[::1]:0"));
    auto binding = std::move(builder).bind();
    auto endpoint = co_await std::move(binding);
    if (!endpoint) fail("bind", endpoint.error().chain());
    co_return BlobsBuilder(std::move(store)).build(std::move(*endpoint));
}

rt::awaitable<client::AddedBlob> add(Client client, std::filesystem::path path) {
    // Requests are named: g++ 12 destroys a braced temporary inside a
    // co_await operand twice.
    AddPathRequest request{std::move(path), true, SetTagOption::auto_(), {}};
    auto progress = co_await client.add_path(std::move(request));
    if (!progress) fail("add", progress.error().chain());
    // The add counts as done only once finish() has drained the progress stream to its final
    // result, so the timing covers hashing and the outboard.
    auto added = co_await std::move(*progress).finish();
    if (!added) fail("add", added.error().chain());
    co_return std::move(*added);
}

// Only a failure matters here; the export's result is discarded, and the caller times the whole
// call.
rt::awaitable<void> export_copy(Client client, Hash hash, std::filesystem::path target) {
    ExportRequest request{hash, std::move(target), ExportFormat::Blob, ExportMode::Copy};
    auto progress = co_await client.export_blob(std::move(request));
    if (!progress) fail("export", progress.error().chain());
    auto exported = co_await std::move(*progress).finish();
    if (!exported) fail("export", exported.error().chain());
}

// Each item is wrapped twice: the outer check ends the loop at the stream's end, and the next two
// end the process on a transport error or an item error. Only Chunk variants add bytes, so main
// can compare the total with the file size.
rt::awaitable<uint64_t> read_all(Client client, Hash hash) {
    ReadAtRequest request{hash, 0, ReadLength::to_end()};
    auto stream = co_await client.read_at(std::move(request));
    if (!stream) fail("read", stream.error().chain());
    uint64_t total = 0;
    for (;;) {
        auto item = co_await stream->next();
        if (!item) break;
        if (!*item) fail("read", item->error().chain());
        if (!**item) fail("read", (*item)->error().chain());
        if (auto* chunk = std::get_if<read_at::Chunk>(&***item)) total += chunk->data.size();
    }
    co_return total;
}

// The time runs from before the request is opened until a Completed event arrives, so it includes
// setting up the request. Other progress events just continue the loop, while an Aborted event or
// an answer that is not a DownloadResponse ends the process.
rt::awaitable<double> download_held(Client client, Hash hash) {
    const auto t0 = Clock::now();
    DownloadBlobRequest download{hash, BlobFormat::Raw, {}, SetTagOption::named_(Tag::from("held")), DownloadMode::Direct};
    RpcRequest request(BlobRequest(std::move(download)));
    auto end = co_await client.open(std::move(request));
    if (!end) fail("download", end.error().chain());
    for (;;) {
        auto message = co_await end->responses.recv();
        if (!message) fail("download", "ended without an outcome");
        auto* event = std::get_if<DownloadResponse>(&*message);
        if (event == nullptr) fail("download", "another answer");
        if (std::holds_alternative<fetch_progress::Completed>(event->event)) break;
        if (auto* aborted = std::get_if<fetch_progress::Aborted>(&event->event)) fail("download", aborted->error.chain());
    }
    co_return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path dir;
    if (argc > 1) {
        dir = argv[1];
    } else {
        // mkdtemp rewrites the XXXXXX in place through pattern.data(), which is why dir is taken
        // from pattern only after the call.
        std::string pattern = (std::filesystem::temp_directory_path() / "blob-service-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp", std::strerror(errno));
        dir = pattern;
    }
    const char* mb_env = std::getenv("BLOB_SERVICE_BENCH_MB");
    // Converts MiB to bytes with a shift of 20, so "64" gives 67108864. Text that strtoull cannot
    // read gives 0, which makes an empty file.
    const uint64_t file_bytes = (mb_env ? std::strtoull(mb_env, nullptr, 10) : 1024) << 20;
    const auto big = dir / "big.bin";
    {
        std::filesystem::create_directories(dir);
        std::FILE* f = std::fopen(big.c_str(), "wb");
        if (f == nullptr) fail("create", std::strerror(errno));
        // Writes in 1 MiB chunks, and each 8-byte word comes from its own byte offset so that no
        // two chunks are alike. Because the size is a whole number of MiB, the std::min never
        // shortens the last write.
        std::vector<uint8_t> chunk(1 << 20);
        for (uint64_t done = 0; done < file_bytes; done += chunk.size()) {
            for (size_t i = 0; i < chunk.size(); i += 8) {
                const uint64_t x = (done + i) * 0x9E3779B97F4A7C15ull;
                std::memcpy(chunk.data() + i, &x, 8);
            }
            std::fwrite(chunk.data(), 1, std::min<uint64_t>(chunk.size(), file_bytes - done), f);
        }
        std::fclose(f);
    }
    (void)shell(fmt::format("cat '{}' > /dev/null", big.string()));  // into the page cache

    auto runtime = rt::Runtime::multi_thread();
    auto opened = Store::open(dir / "store" / "blobs.db", StoreOptions::new_(dir / "store"), runtime.handle());
    if (!opened) fail("open", opened.error().message);
    // Store and Blobs are held in optionals so they can be shut down explicitly, in order, before
    // the folder is removed at the end.
    std::optional<Store> store(std::move(*opened));
    std::optional<Blobs> blobs(runtime.block_on(start(*store)));
    const Client client = blobs->client();

    const double b3_one = median_of_3([&](int) {
        return shell(fmt::format("b3sum --num-threads 1 --no-names '{}' > /dev/null", big.string()));
    });
    const double b3_all =
        median_of_3([&](int) { return shell(fmt::format("b3sum --no-names '{}' > /dev/null", big.string())); });
    Hash hash;
    // Each of the three adds takes the same file, so hash ends up with the same value; the export,
    // read and download stages that follow all use it.
    const double add_time = median_of_3([&](int) {
        const auto t0 = Clock::now();
        hash = runtime.block_on(add(client, big)).hash;
        return seconds_since(t0);
    });

    // Each export target is deleted after its time has been taken, so deleting it is not counted
    // and the next run writes to a fresh path.
    const double export_time = median_of_3([&](int i) {
        const auto target = dir / fmt::format("export-{}.bin", i);
        const auto t0 = Clock::now();
        runtime.block_on(export_copy(client, hash, target));
        const double t = seconds_since(t0);
        std::filesystem::remove(target);
        return t;
    });
    const double cp_time = median_of_3([&](int i) {
        const auto target = dir / fmt::format("cp-{}.bin", i);
        const double t = shell(fmt::format("cp '{}' '{}'", big.string(), target.string()));
        std::filesystem::remove(target);
        return t;
    });
    // On a file system that cannot clone, cp fails and its error is silenced, so shell() returns
    // -1 and the row prints n/a.
    const double reflink_time = median_of_3([&](int i) {
        const auto target = dir / fmt::format("reflink-{}.bin", i);
        const double t = shell(fmt::format("cp --reflink=always '{}' '{}' 2>/dev/null", big.string(), target.string()));
        std::filesystem::remove(target);
        return t;
    });

    const double read_time = median_of_3([&](int) {
        const auto t0 = Clock::now();
        if (runtime.block_on(read_all(client, hash)) != file_bytes) fail("read", "short");
        return seconds_since(t0);
    });
    const double cat_time = median_of_3([&](int) { return shell(fmt::format("cat '{}' > /dev/null", big.string())); });

    std::vector<double> downloads;
    // Each download asks for a blob the store already holds, so this measures request overhead
    // rather than transfer; the median of 200 is converted to milliseconds.
    for (int i = 0; i < 200; ++i) downloads.push_back(runtime.block_on(download_held(client, hash)));
    const double download_ms = median(downloads) * 1e3;

    // Sizes are shown in GiB, so the default 1024 MiB gives 1.00.
    const double gib = static_cast<double>(file_bytes) / double(1 << 30);
    auto rate = [&](double seconds) { return gib / seconds; };
    fmt::print("blob service on a {:.2f} GiB file in the page cache; load average {}\n", gib, load_average());
    fmt::print("{:<36} {:>12} {:>12} {:>8}\n", "workload (GiB/s, median of 3)", "service", "peer", "ratio");
    // Since rate() is the inverse of time, peer / ours equals our throughput over the peer's: an
    // add of 0.8 s against b3sum at 1.0 s prints 1.25.
    auto row = [&](std::string_view name, double ours, double peer) {
        if (peer <= 0) {
            fmt::print("{:<36} {:>12.3f} {:>12} {:>8}\n", name, rate(ours), "n/a", "");
            return;
        }
        fmt::print("{:<36} {:>12.3f} {:>12.3f} {:>8.2f}\n", name, rate(ours), rate(peer), peer / ours);
    };
    row("add in place / b3sum 1 thread", add_time, b3_one);
    row("add in place / b3sum all threads", add_time, b3_all);
    row("export by copy / cp", export_time, cp_time);
    row("export by copy / cp --reflink", export_time, reflink_time);
    row("range read / cat", read_time, cat_time);
    fmt::print("{:<36} {:>9.3f} ms (target under 5 ms)\n", "download of a held blob (median)", download_ms);

    // Shuts down the service first and closes the store next, both before the folder holding the
    // database is deleted.
    blobs.reset();
    store.reset();
    std::filesystem::remove_all(dir);
    // A value of 1.0 or more means the single-threaded add took no longer than b3sum running on
    // one thread.
    fmt::print("adding in place / b3sum at equal threads (1): {:.2f}\n", b3_one / add_time);
    return 0;
}
