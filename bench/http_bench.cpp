// Update download: a large installer fetched over HTTPS from a loopback
// server into a staged file and verified with SHA-256 by the updater's own
// download (hashing while the body arrives), beside `curl -o` writing the
// same answer to a file followed by `sha256sum` on that file, in the same
// run.
//
//   http_bench [--size BYTES] [--runs N]
//
// --size defaults to the largest installer accepted (250 MiB). Each figure is
// the best of --runs runs (3). The last line is the peers' summed time over
// ours (the target is at least 1.0).
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/services/app_update.hpp"
#include "platform/http/testing/loopback_server.hpp"
#include "platform/http/testing/test_certificates.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/sha256/sha256.hpp"

namespace {

using namespace selvras;
using Clock = std::chrono::steady_clock;

// Prints the reason to standard error and ends the process with status 1, so any failed step stops
// the run before the table is printed.
[[noreturn]] void fail(const std::string& what) {
    fmt::print(stderr, "http_bench: {}\n", what);
    std::exit(1);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs a command through the shell; its standard output, or a failure.
std::string run(const std::string& command) {
    // The whole standard output is collected with fread. pclose then gives the shell's wait
    // status, and any nonzero status ends the run, so a failed curl is never timed as a result.
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) fail("cannot run " + command);
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    int status = ::pclose(pipe);
    if (status != 0) fail(fmt::format("`{}` failed ({})", command, status));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t size = max_update_bytes;
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--size" && i + 1 < argc) {
            size = std::stoull(argv[++i]);
        } else if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::stoi(argv[++i]));
        } else {
            // An unknown argument, or a flag given without its value, prints the usage line. Only
            // --help exits with 0; everything else exits with 2.
            fmt::print("usage: http_bench [--size BYTES] [--runs N]\n");
            return arg == "--help" ? 0 : 2;
        }
    }
    // The size has to fit under the same cap as the default, since one body of that size is held
    // in memory and sent on every run.
    if (size == 0 || size > max_update_bytes) fail("--size must be 1 to 262144000 bytes");
    if (std::system("command -v curl >/dev/null && command -v sha256sum >/dev/null") != 0) {
        fail("curl and sha256sum are needed (scripts/bench installs curl)");
    }

    // An installer-like body: not compressible, the same in every run.
    auto body = std::make_shared<std::string>(size, '\0');
    // A fixed-seed xorshift generator (shifts of 13, 7 and 17) makes every run send identical
    // bytes. The last word is cut to the bytes left: a size of 10 copies 8 bytes, then 2.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < body->size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(body->data() + i, &state, std::min<std::size_t>(8, body->size() - i));
    }
    // The digest is taken once from the body itself. Our download checks against it through the
    // release request, and the sha256sum output is compared with it too.
    std::string digest = sha256::to_hex(sha256::digest(*body));

    // The server answers every request with the same body, whatever the path.
    http::testing::LoopbackServer server([body](const http::testing::FixtureRequest&) {
        http::testing::FixtureReply reply;
        reply.shared_body = body;
        reply.headers.push_back({"Content-Type", "application/octet-stream"});
        return reply;
    });
    UpdateSettings settings;
    settings.backend_url = server.base_url();
    settings.platform = "linux-x86_64";
    settings.trusted_roots_pem = http::testing::test_certificates().ca_pem;
    std::string url = settings.release_download_prefix() + "selvras-bench.bin";
    AppUpdateRequest release{"linux-x86_64", "9.9.9", url, digest};

    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array.
    char folder_pattern[] = "/tmp/http-bench-XXXXXX";
    if (!::mkdtemp(folder_pattern)) fail("cannot make a temporary folder");
    std::filesystem::path folder(folder_pattern);
    std::filesystem::path file = folder / "update.bin";
    std::string ca = http::testing::test_certificates().ca_file.string();

    auto runtime = rt::Runtime::multi_thread({.worker_threads = 2});
    // Each figure starts at the largest double, so the first round's time always replaces it and
    // later rounds keep the minimum.
    double ours = std::numeric_limits<double>::max();
    double curl = ours;
    double sha = ours;
    double transport = ours;
    auto client = http::Client::build(http::ClientOptions{.trusted_roots_pem = settings.trusted_roots_pem});
    if (!client) fail("no client: " + client.error().text());
    for (int round = 0; round < runs; ++round) {
        auto start = Clock::now();
        // This times the client with no file and no hash: it only counts bytes. A failed send
        // yields 0, which the size check turns into a failure.
        auto received = runtime.block_on([&]() -> rt::awaitable<std::uint64_t> {
            auto count = std::make_shared<std::uint64_t>(0);
            http::BodySink sink;
            sink.on_data = [count](std::string_view piece) { *count += piece.size(); };
            http::Request request = http::Request::get(url).with_max_body_bytes(size);
            auto head = co_await client->send_streaming(std::move(request), std::move(sink));
            co_return head ? *count : 0;
        });
        if (received != size) fail("the transport alone lost bytes");
        transport = std::min(transport, seconds_since(start));

        {
            // The staged file is created before the clock starts, so only the download with its
            // hashing is timed.
            auto staged = NewFile::create((folder / "ours.part").string(), 0600);
            if (!staged) fail("cannot stage a download: " + staged.error().message());
            auto file = std::make_shared<NewFile>(std::move(*staged));
            start = Clock::now();
            auto got = runtime.block_on(download_verified_update(release, settings, "bench", file));
            double took = seconds_since(start);
            if (!got) fail("our download failed: " + got.error());
            if (*got != size) fail("our download has the wrong size");
            ours = std::min(ours, took);
        }

        // The previous round's curl output is removed so each round writes a fresh file.
        std::filesystem::remove(file);
        start = Clock::now();
        run(fmt::format("curl --silent --show-error --fail --cacert '{}' -o '{}' '{}'", ca, file.string(), url));
        curl = std::min(curl, seconds_since(start));
        start = Clock::now();
        std::string summed = run(fmt::format("sha256sum '{}'", file.string()));
        sha = std::min(sha, seconds_since(start));
        // sha256sum prints the 64 hex digits first, so only that prefix is compared.
        if (summed.substr(0, 64) != digest) fail("sha256sum disagrees with the digest");
    }
    // This removes both our staged file and curl's file along with the folder.
    std::filesystem::remove_all(folder);

    double mib = static_cast<double>(size) / (1 << 20);
    fmt::print("update download of {:.0f} MiB over loopback HTTPS, best of {} runs\n\n", mib, runs);
    fmt::print("{:<44} {:>9} {:>9} {:>10}\n", "workload", "seconds", "MiB/s", "vs peers");
    auto line = [&](const std::string& name, double seconds) {
        // The last column is the peers' summed time over this row's time, so above 1 means faster.
        // For example, curl 0.8 s plus sha256sum 0.6 s against 1.0 s gives 1.40x.
        fmt::print("{:<44} {:>9.3f} {:>9.0f} {:>9.2f}x\n", name, seconds, mib / seconds, (curl + sha) / seconds);
    };
    line("selvras download + SHA-256 while receiving", ours);
    line("selvras HTTP client alone, body discarded", transport);
    line("curl -o file", curl);
    line("sha256sum file", sha);
    line("curl -o file, then sha256sum", curl + sha);
    fmt::print("\ntarget: >= 1.00x of curl -o followed by sha256sum\n");
    // This compares the best download-and-verify time with the best curl time plus the best
    // sha256sum time, which may come from different rounds.
    fmt::print("download and verify vs curl -o + sha256sum: {:.2f}x\n", (curl + sha) / ours);
    return 0;
}
