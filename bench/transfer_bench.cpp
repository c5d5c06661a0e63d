// Blob transfer store to store: a blob of --size bytes (default 1 GiB) of
// random data fetched over loopback QUIC by one pellix endpoint from
// another, the provider reading and encoding it from its store (imported by
// reference from the source file), the getter verifying every group and
// writing it into its own store on disk. Beside it, in the same run, the
// same file moved by Debian's ngtcp2 example server and client (the client
// writing it to disk) and by scp to a private sshd on a loopback port.
//
// Then a resume: a fetch cut after half of the response, and the fetch that
// completes the blob from the partial entry; the table shows how many bytes
// the two received beyond one whole response.
//
// Memory: the growth of this process's peak resident set over one
// transfer (both stores and both endpoints live here).
//
// The command road (--only command): the same file, and files of 10 MB and
// 60 MB, from `p2p_download_file` to "completed" between two DJs' nodes in
// this process (command_road.hpp), which adds the service's queue, the
// export, and the file's BLAKE3 and SHA-256 to the fetch; `p2p_share_file`
// of the file (hashed in place) beside b3sum on one thread, as ours hashes;
// and the peak memory growth over three downloads of --size at once.
//
// The machine may be shared: each row also shows the CPU time (user +
// system, both ends) per GiB, from getrusage for ours and wait4 for the
// peers. With --runs N the transfers alternate N times; figures are medians.
// The last line is the command road's throughput on the --size file as a
// ratio to scp's (without the command road: ours to the ngtcp2 examples).
//
//   transfer_bench [--size BYTES] [--runs N] [--only ours|examples|scp|resume|command]
#include <fmt/format.h>
#include <pwd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/command_road.hpp"
#include "bench/peer_runs.hpp"
#include "pellix-blobs/protocol/fetch.hpp"
#include "pellix-blobs/protocol/request.hpp"
#include "pellix-blobs/protocol/testing/blobs_handler.hpp"
#include "pellix-blobs/protocol/testing/cut_recv.hpp"
#include "pellix-blobs/store/import.hpp"
#include "pellix/endpoint/router.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

namespace rt = selvras::rt;
namespace fs = std::filesystem;
using namespace pellix;
using namespace pellix::blobs;
using namespace bench;

[[noreturn]] void fail(std::string_view what, std::string_view why) {
    fmt::print(stderr, "transfer_bench: {}: {}\n", what, why);
    std::exit(1);
}


void write_random_file(const fs::path& path, uint64_t size, uint64_t seed = 7) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> block(1 << 17);
    for (uint64_t written = 0; written < size;) {
        for (auto& w : block) w = rng();
        const auto n = std::min<uint64_t>(block.size() * 8, size - written);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        written += n;
    }
    if (!out) fail("source", "cannot write " + path.string());
}

// Kilobytes of a "Vm..." line of /proc/self/status.
uint64_t status_kib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) return std::stoull(line.substr(field.size() + 1));
    }
    return 0;
}

// Forgets the peak resident set so far: VmHWM restarts from VmRSS.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Takes every event of a fetch and drops it, so that no send waits.
struct DiscardEvents {
    rt::awaitable<ProgressResult> send(FetchProgress) const { co_return ProgressResult(); }
    ProgressResult try_send(FetchProgress) const { return {}; }
    ProgressResult blocking_send(FetchProgress) const { return {}; }
    uint64_t new_id() const { return next_id->fetch_add(1, std::memory_order_relaxed); }
    std::shared_ptr<std::atomic<uint64_t>> next_id = std::make_shared<std::atomic<uint64_t>>(0);
};

struct Fetched {
    Cost cost;
    TransferStats stats;
    uint64_t peak_growth = 0;  // bytes
};

// Both endpoints and the provider's store in this process; the getter's
// store in `getter_dir`. `cut`: the response ends after that many bytes.
class Ours {
public:
    Ours(const fs::path& source, const fs::path& dir, uint64_t size)
        : runtime_(rt::Runtime::multi_thread({.worker_threads = 4})), dir_(dir), size_(size) {
        auto opened = Store::open(dir / "provider" / "blobs.db", StoreOptions::new_(dir / "provider"), runtime_.handle());
        if (!opened) fail("provider store", opened.error().message);
        provider_.emplace(std::move(*opened));
        auto imported = import_file_sync(*provider_, source, ImportMode::TryReference, BlobFormat::Raw,
                                         discarding_import_progress());
        if (!imported) fail("import", imported.error().into_io_error().message);
        hash_ = imported->tag.hash();
        tag_.emplace(std::move(imported->tag));
    }

    // A getter store of its own (`name` under the folder), kept until the
    // next call.
    void new_getter(const std::string& name) {
        getter_.reset();
        if (!getter_dir_.empty()) fs::remove_all(getter_dir_);
        getter_dir_ = dir_ / name;
        auto opened = Store::open(getter_dir_ / "blobs.db", StoreOptions::new_(getter_dir_), runtime_.handle());
        if (!opened) fail("getter store", opened.error().message);
        getter_.emplace(std::move(*opened));
    }

    std::expected<Fetched, FetchError> fetch(std::optional<std::size_t> cut = std::nullopt) {
        return runtime_.block_on([&]() -> rt::awaitable<std::expected<Fetched, FetchError>> {
            auto server = co_await bind();
            auto client = co_await bind();
            auto handler = std::make_shared<testing::BlobsHandler>(*provider_, pool_.handle());
            auto router = Router::builder(server).accept(std::string(kBlobsAlpn), std::move(handler)).spawn();
            NodeAddr addr(server.node_id());
            addr.direct_addresses.insert(server.bound_sockets().front());
            auto conn = co_await client.connect(addr, std::string(kBlobsAlpn));
            if (!conn) fail("connect", conn.error().to_string());
            auto progress = FetchProgressSender::wrap(DiscardEvents());
            GetConnection get = [&]() -> rt::awaitable<std::expected<FetchConnection, FetchError>> {
                if (!cut) co_return FetchConnection(*conn);
                co_return FetchConnection([&]() -> rt::awaitable<std::expected<StreamPair, quic::ConnectionError>> {
                    auto streams = co_await conn->open_bi();
                    if (!streams) co_return std::unexpected(streams.error());
                    auto pair = quic_stream_pair(std::move(streams->first), std::move(streams->second));
                    pair.recv = std::make_unique<testing::CutRecv>(std::move(pair.recv), *cut);
                    co_return pair;
                });
            };
            const uint64_t rss_before = status_kib("VmRSS:") * 1024;
            reset_peak_rss();
            const double cpu0 = self_cpu();
            const auto start = Clock::now();
            auto fetching = fetch_into_store(*getter_, HashAndFormat::raw(hash_), progress, std::move(get));
            auto fetched = co_await std::move(fetching);
            const Cost cost{std::chrono::duration<double>(Clock::now() - start).count(), self_cpu() - cpu0};
            const uint64_t peak = status_kib("VmHWM:") * 1024;
            conn->close(0, "");
            co_await router.shutdown();
            co_await client.close();
            if (!fetched) co_return std::unexpected(std::move(fetched.error()));
            co_return Fetched{cost, *fetched, peak > rss_before ? peak - rss_before : 0};
        });
    }

    // Whether the getter holds the whole blob, complete.
    bool holds_blob() const {
        auto entry = getter_->get_blocking(hash_);
        if (!entry || !*entry || !(*entry)->is_complete()) return false;
        auto size = (*entry)->current_size();
        return size && *size == size_;
    }

    ~Ours() {
        getter_.reset();
        if (!getter_dir_.empty()) fs::remove_all(getter_dir_);
    }

private:
    static rt::awaitable<Endpoint> bind() {
        auto ep = co_await Endpoint::builder()
                      .relay_mode(RelayMode::disabled())
                      .bind_addr_v4(*SocketAddr::parse("127.0.0.1:0"))
                      .bind();
        if (!ep) fail("bind", fmt::format("{:#}", ep.error()));
        co_return std::move(*ep);
    }

    rt::Runtime runtime_;
    LocalPool pool_{LocalPoolConfig{2, "provider", WorkerPanicPolicy::StopWorker}};
    fs::path dir_;
    uint64_t size_;
    std::optional<Store> provider_, getter_;
    std::optional<TempTag> tag_;
    lattin::Hash hash_;
    fs::path getter_dir_;
};

// A private sshd on a loopback port that takes one key of ours, and scp to
// it; the server's CPU time comes with its own when it is stopped.
class Scp {
public:
    explicit Scp(const fs::path& dir) : dir_(dir / "ssh") {
        if (!have("scp") || !fs::exists("/usr/sbin/sshd")) return;
        fs::create_directories(dir_);
        // sshd refuses to start without its privilege separation folder.
        fs::create_directories("/run/sshd");
        const auto d = dir_.string();
        const int rc = std::system(fmt::format("ssh-keygen -q -t ed25519 -N '' -f {0}/host_key && "
                                               "ssh-keygen -q -t ed25519 -N '' -f {0}/id && "
                                               "cp {0}/id.pub {0}/authorized_keys",
                                               d)
                                       .c_str());
        if (rc != 0) return;
        port_ = std::to_string(free_port());
        std::ofstream(dir_ / "sshd_config") << fmt::format(
            "Port {1}\nListenAddress 127.0.0.1\nHostKey {0}/host_key\nAuthorizedKeysFile {0}/authorized_keys\n"
            "PidFile none\nStrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
            "PermitRootLogin prohibit-password\nSubsystem sftp /usr/lib/openssh/sftp-server\n",
            d, port_);
        ok_ = true;
    }

    std::optional<Cost> copy(const fs::path& source, const fs::path& target) {
        if (!ok_) return std::nullopt;
        const auto d = dir_.string();
        Child server({"/usr/sbin/sshd", "-D", "-f", d + "/sshd_config"});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto start = Clock::now();
        Child client({"scp", "-q", "-P", port_, "-i", d + "/id", "-o", "BatchMode=yes", "-o",
                      "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", source.string(),
                      fmt::format("{}@127.0.0.1:{}", getpwuid(getuid())->pw_name, target.string())});
        const int rc = client.wait();
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        server.stop();
        if (rc != 0) return std::nullopt;
        return Cost{wall, client.cpu() + server.cpu()};
    }

private:
    fs::path dir_;
    std::string port_;
    bool ok_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    uint64_t size = 1ull << 30;
    int runs = 1;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view a = argv[i];
        if (a == "--size") size = std::stoull(argv[i + 1]);
        else if (a == "--runs") runs = std::max(1, std::stoi(argv[i + 1]));
        else if (a == "--only") only = argv[i + 1];
        else {
            std::fputs("usage: transfer_bench [--size BYTES] [--runs N] [--only ours|examples|scp|resume|command]\n",
                       stderr);
            return 2;
        }
    }
    auto wanted = [&](std::string_view part) { return only.empty() || only == part; };
    const double load_before = load_average();
    const auto dir = fs::temp_directory_path() / fmt::format("transfer-bench-{}", getpid());
    fs::create_directories(dir);
    const auto source = dir / "source";
    write_random_file(source, size);

    auto files = wanted("examples") ? prepare_examples(dir / "examples") : ExampleFiles{dir, false};
    if (files.ok) fs::create_hard_link(source, files.dir / "htdocs" / "blob");
    std::optional<Scp> scp;
    if (wanted("scp")) scp.emplace(dir);
    std::optional<Ours> ours;
    if (wanted("ours") || wanted("resume")) ours.emplace(source, dir, size);

    Row us, examples, ssh;
    std::vector<double> growth;
    std::optional<uint64_t> full_response;
    for (int r = 0; r < runs; ++r) {
        if (wanted("ours")) {
            ours->new_getter(fmt::format("getter-{}", r));
            auto fetched = ours->fetch();
            if (!fetched) fail("fetch", fetched.error().debug_string());
            if (!ours->holds_blob()) fail("fetch", "the getter's store does not hold the blob");
            us.add(fetched->cost, size);
            full_response = fetched->stats.response_bytes;
            growth.push_back(static_cast<double>(fetched->peak_growth));
        }
        const auto download = dir / "download";
        fs::create_directories(download);
        if (auto c = ngtcp2_examples(files, download)) {
            if (fs::file_size(download / "blob") != size) fail("ngtcp2 examples", "short download");
            examples.add(*c, size);
        }
        if (scp) {
            if (auto c = scp->copy(source, download / "scp")) ssh.add(*c, size);
        }
        fs::remove_all(download);
    }

    // The resume: half of the response, then the rest from the partial
    // entry. Sent twice: what both fetches received beyond one whole
    // response.
    std::optional<int64_t> sent_again;
    int64_t allowed = 0;
    if (wanted("resume")) {
        if (!full_response) {
            ours->new_getter("whole");
            auto whole = ours->fetch();
            if (!whole) fail("fetch", whole.error().debug_string());
            full_response = whole->stats.response_bytes;
        }
        ours->new_getter("resume");
        const std::size_t cut = size / 2;
        if (ours->fetch(cut)) fail("resume", "the cut fetch completed");
        auto second = ours->fetch();
        if (!second) fail("resume", second.error().debug_string());
        if (!ours->holds_blob()) fail("resume", "the getter's store does not hold the blob");
        sent_again = static_cast<int64_t>(cut + second->stats.response_bytes) - static_cast<int64_t>(*full_response);
        // One chunk group, its size header and the pairs above it.
        int depth = 0;
        while ((uint64_t{16384} << depth) < size) ++depth;
        allowed = 16384 + 8 + 64 * depth;
    }
    ours.reset();

    // The command road: each size downloaded `runs` times, then the three
    // at once. The road's own folders are on the same disk as the others.
    struct RoadRow {
        uint64_t bytes;
        Row row;
    };
    std::vector<RoadRow> road_rows;
    Row sharing, hashing;
    std::vector<double> road_growth;
    if (wanted("command")) {
        CommandRoad road(dir / "road");
        std::vector<uint64_t> sizes = {10'000'000, 60'000'000};
        std::erase_if(sizes, [&](uint64_t s) { return s >= size; });
        sizes.push_back(size);
        for (const uint64_t bytes : sizes) {
            const auto file = road.music() / fmt::format("{} bytes.flac", bytes);
            if (bytes == size) fs::create_hard_link(source, file);
            else write_random_file(file, bytes, bytes);
            const double cpu0 = self_cpu();
            const auto start = Clock::now();
            auto shared = road.share(file);
            if (!shared) fail("p2p_share_file", shared.error());
            if (bytes == size) {
                sharing.add(Cost{std::chrono::duration<double>(Clock::now() - start).count(), self_cpu() - cpu0},
                            size);
                if (have("b3sum")) {
                    const auto started = Clock::now();
                    Child b3sum({"b3sum", "--num-threads", "1", "--no-names", source.string()});
                    if (b3sum.wait() == 0) {
                        hashing.add(Cost{std::chrono::duration<double>(Clock::now() - started).count(), b3sum.cpu()},
                                    size);
                    }
                }
            }
            RoadRow row{bytes, {}};
            for (int r = 0; r < runs; ++r) {
                auto cost = road.download({*shared});
                if (!cost) fail("p2p_download_file", cost.error());
                row.row.add(*cost, bytes);
            }
            road_rows.push_back(std::move(row));
        }
        std::vector<selvras::SharedFileTicket> three;
        for (int i = 0; i < 3; ++i) {
            const auto file = road.music() / fmt::format("concurrent {}.flac", i);
            write_random_file(file, size, 100 + i);
            auto shared = road.share(file);
            if (!shared) fail("p2p_share_file", shared.error());
            three.push_back(*shared);
        }
        const uint64_t rss_before = status_kib("VmRSS:") * 1024;
        reset_peak_rss();
        auto cost = road.download(three);
        if (!cost) fail("p2p_download_file", cost.error());
        const uint64_t peak = status_kib("VmHWM:") * 1024;
        road_growth.push_back(static_cast<double>(peak > rss_before ? peak - rss_before : 0));
    }
    fs::remove_all(dir);

    auto cell = [](const Row& row, bool cpu) {
        if (row.empty()) return std::string("n/a");
        return cpu ? fmt::format("{:.2f}", row.cpu()) : fmt::format("{:.0f}", row.rate() / 1e6);
    };
    fmt::print("{:<52} {:>8} {:>10} {:>8}\n", fmt::format("{} MiB over loopback, {} run(s)", size >> 20, runs), "MB/s",
               "CPU s/GiB", "ratio");
    auto row = [&](std::string_view name, const Row& r) {
        const std::string ratio = r.empty() || us.empty() ? "n/a" : fmt::format("{:.2f}x", us.rate() / r.rate());
        fmt::print("{:<52} {:>8} {:>10} {:>8}\n", name, cell(r, false), cell(r, true), ratio);
    };
    if (wanted("ours")) row("pellix-blobs, store to store (verified both ends)", us);
    if (wanted("examples")) row("ngtcp2 examples (gtlsserver -> gtlsclient, to disk)", examples);
    if (wanted("scp")) row("scp to a private sshd on loopback", ssh);
    if (!growth.empty()) {
        fmt::print("{:<52} {:>8.1f} MiB (target < 16)\n", "peak memory growth during one transfer",
                   median(growth) / (1 << 20));
    }
    if (sent_again) {
        fmt::print("{:<52} {:>8} bytes (target <= {}: one group and its proof)\n",
                   "resume after 50%: received twice", *sent_again, allowed);
    }
    for (const auto& [bytes, r] : road_rows) {
        auto ratio_to = [&](const Row& peer) {
            return r.empty() || peer.empty() || bytes != size ? std::string("") : fmt::format("{:.2f}x", r.rate() / peer.rate());
        };
        fmt::print("{:<52} {:>8} {:>10} {:>8}\n",
                   fmt::format("p2p_download_file to \"completed\", {:.0f} MB", bytes / 1e6), cell(r, false),
                   cell(r, true), ratio_to(ssh));
        if (bytes == size && !examples.empty()) {
            fmt::print("{:<52} {:>8} {:>10} {:>8}\n", "  the same, as a ratio to the ngtcp2 examples", "", "",
                       ratio_to(examples));
        }
    }
    if (!sharing.empty()) {
        const std::string ratio = hashing.empty() ? "n/a" : fmt::format("{:.2f}x", sharing.rate() / hashing.rate());
        fmt::print("{:<52} {:>8} {:>10} {:>8}\n", fmt::format("p2p_share_file, {} MiB (hashed in place)", size >> 20),
                   cell(sharing, false), cell(sharing, true), ratio);
        fmt::print("{:<52} {:>8} {:>10}\n", "b3sum --num-threads 1", cell(hashing, false), cell(hashing, true));
    }
    if (!road_growth.empty()) {
        fmt::print("{:<52} {:>8.1f} MiB (target < 100)\n",
                   fmt::format("peak memory growth, 3 x {} MiB downloads at once", size >> 20),
                   median(road_growth) / (1 << 20));
    }
    fmt::print("load average {:.0f} before, {:.0f} after, on {} logical processors\n", load_before, load_average(),
               std::thread::hardware_concurrency());
    if (!road_rows.empty() && !road_rows.back().row.empty() && !ssh.empty()) {
        fmt::print("command road ratio to scp, {} MiB: {:.2f}x\n", size >> 20,
                   road_rows.back().row.rate() / ssh.rate());
    } else if (!us.empty() && !examples.empty()) {
        fmt::print("throughput ratio to the ngtcp2 examples: {:.2f}x\n", us.rate() / examples.rate());
    } else {
        fmt::print("throughput ratio to the ngtcp2 examples: n/a\n");
    }
    return 0;
}
