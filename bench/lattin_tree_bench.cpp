// Verified-streaming tree: outboard creation, verified encoding and verified
// decoding of one large file in the page cache, beside b3sum hashing the same
// file with one thread and with all threads.
//
//   lattin_tree_bench [--size BYTES] [--file PATH] [--runs N]
//
// Without --file it writes a file of --size bytes (1 GiB) to the temporary
// folder and removes it afterwards. Each figure is the best of --runs runs.
// The last line is outboard creation's speed relative to single-threaded b3sum.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lattin-tree/decoder.hpp"
#include "lattin-tree/encoder.hpp"
#include "lattin-tree/outboard.hpp"

namespace {

using namespace lattin;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
    fmt::print(stderr, "lattin_tree_bench: {}\n", what);
    std::exit(1);
}

// The file read front to back through read(2), as an import reads it.
class FileSource final : public ByteSource {
public:
    explicit FileSource(int fd) : fd_(fd) {}
    std::expected<std::size_t, IoError> read(std::span<uint8_t> out) override {
        const ssize_t n = ::read(fd_, out.data(), out.size());
        if (n < 0) {
            return std::unexpected(
                IoError{errno == EINTR ? IoErrorKind::Interrupted : IoErrorKind::Other,
                        std::strerror(errno)});
        }
        return static_cast<std::size_t>(n);
    }

private:
    int fd_;
};

// Random access with pread(2), as the provider reads a stored blob.
class FileReader final : public DataReader {
public:
    explicit FileReader(int fd) : fd_(fd) {}
    std::expected<std::size_t, IoError> read_at(uint64_t offset, std::span<uint8_t> out) override {
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                                      static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return std::unexpected(IoError{IoErrorKind::Other, std::strerror(errno)});
            }
            if (n == 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        return done;
    }

private:
    int fd_;
};

// Counts what the encoder writes, as a fast connection would take it.
class CountingSink final : public ByteSink {
public:
    std::expected<void, IoError> write(std::span<const uint8_t> bytes) override {
        written += bytes.size();
        return {};
    }
    uint64_t written = 0;
};

double best_of(int runs, const std::function<void()>& body) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        body();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

std::string run_command(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        fail("cannot run " + command);
    }
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) {
        out += buf;
    }
    if (::pclose(pipe) != 0) {
        fail("failed: " + command);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

void write_test_file(const std::string& path, uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        fail("cannot create " + path);
    }
    std::mt19937_64 rng(20240611);
    std::vector<uint64_t> buf(1 << 17);
    for (uint64_t done = 0; done < size;) {
        for (auto& w : buf) {
            w = rng();
        }
        const std::size_t n = std::min<uint64_t>(size - done, buf.size() * 8);
        if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) {
            fail("cannot write " + path);
        }
        done += n;
    }
    ::close(fd);
}

void warm_page_cache(int fd, uint64_t size) {
    std::vector<uint8_t> buf(1 << 20);
    for (uint64_t off = 0; off < size; off += buf.size()) {
        if (::pread(fd, buf.data(), buf.size(), static_cast<off_t>(off)) < 0) {
            fail("cannot read the test file");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t size = uint64_t{1} << 30;
    std::string path;
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--size") {
            size = std::stoull(argv[i + 1]);
        } else if (flag == "--file") {
            path = argv[i + 1];
        } else if (flag == "--runs") {
            runs = std::max(1, std::stoi(argv[i + 1]));
        } else {
            fail("unknown option " + flag);
        }
    }
    const bool own_file = path.empty();
    if (own_file) {
        path = (std::filesystem::temp_directory_path() /
                fmt::format("lattin_tree_bench_{}.bin", ::getpid()))
                   .string();
        write_test_file(path, size);
    }
    const int fd = ::open(path.c_str(), O_RDONLY);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        fail("cannot open " + path);
    }
    size = static_cast<uint64_t>(st.st_size);
    warm_page_cache(fd, size);
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());

    // Peers.
    std::string b3_hex;
    const double b3_one = best_of(runs, [&] {
        b3_hex = run_command(fmt::format("b3sum --no-names --num-threads 1 '{}'", path));
    });
    const double b3_all =
        best_of(runs, [&] { run_command(fmt::format("b3sum --no-names '{}'", path)); });

    // Outboard creation from the file through read(2), as an import does it.
    std::optional<PreOrderOutboard> outboard;
    const double create_read = best_of(runs, [&] {
        ::lseek(fd, 0, SEEK_SET);
        FileSource source(fd);
        auto created = PreOrderOutboard::create(source, size, kBlockSize);
        if (!created) {
            fail(fmt::format("outboard creation failed: {}", created.error()));
        }
        outboard = std::move(*created);
    });
    if (outboard->root().to_hex() != b3_hex) {
        fail(
            fmt::format("root hash {} differs from b3sum's {}", outboard->root().to_hex(), b3_hex));
    }

    // Verified encoding of the whole blob from the file.
    const double encode = best_of(runs, [&] {
        FileReader reader(fd);
        CountingSink sink;
        if (auto r = encode_verified_ranges(reader, *outboard, ChunkRanges::all(), sink); !r) {
            fail(fmt::format("encoding failed: {}", r.error()));
        }
    });

    // The blob held in memory: outboard creation without a read in between,
    // and a whole response for the decoder.
    std::vector<uint8_t> data(size);
    {
        FileReader reader(fd);
        if (auto r = reader.read_at(0, data); !r || *r != size) {
            fail("cannot read the test file");
        }
    }
    const double create_memory = best_of(runs, [&] {
        if (PreOrderOutboard::create(data, kBlockSize).root() != outboard->root()) {
            fail("outboard creation from memory gave another root");
        }
    });
    std::vector<uint8_t> body;
    {
        MemoryReader mem(data);
        VectorSink sink;
        if (auto r = encode_verified_ranges(mem, *outboard, ChunkRanges::all(), sink); !r) {
            fail(fmt::format("encoding failed: {}", r.error()));
        }
        body = sink.take();
    }
    data = {};

    // Verified decoding of the whole response, every leaf copied out of the
    // stream and checked before it is handed on.
    const double decode = best_of(runs, [&] {
        ResponseDecoder decoder(outboard->root(), ChunkRanges::all(), size, kBlockSize);
        MemorySource source(body);
        uint64_t verified = 0;
        while (auto item = decoder.next(source)) {
            if (!*item) {
                fail(fmt::format("decoding failed: {}", item->error()));
            }
            if (const auto* leaf = std::get_if<VerifiedLeaf>(&**item)) {
                verified += leaf->data.size();
            }
        }
        if (verified != size) {
            fail("decoding verified fewer bytes than the blob holds");
        }
    });

    if (own_file) {
        std::filesystem::remove(path);
    }
    ::close(fd);

    const double gib = static_cast<double>(size) / (1 << 30);
    fmt::print(
        "lattin-tree on {:.2f} GiB in the page cache, {} hardware threads, "
        "BLAKE3 SIMD degree {}, best of {} runs\n\n",
        gib, threads, selvras::blake3::simd_degree(), runs);
    fmt::print("{:<40} {:>9} {:>9} {:>14}\n", "workload", "seconds", "GiB/s", "vs b3sum -1t");
    auto row = [&](const std::string& name, double seconds) {
        fmt::print("{:<40} {:>9.3f} {:>9.2f} {:>13.2f}x\n", name, seconds, gib / seconds,
                   b3_one / seconds);
    };
    row("b3sum --num-threads 1", b3_one);
    row(fmt::format("b3sum ({} threads)", threads), b3_all);
    row("outboard creation (read, 1 MiB buffer)", create_read);
    row("outboard creation (bytes in memory)", create_memory);
    row("verified encode (pread, whole blob)", encode);
    row("verified decode (whole response)", decode);
    fmt::print("\ntargets: outboard creation >= 0.90x, verified decode >= 0.80x of b3sum -1t\n");
    fmt::print("outboard creation vs b3sum --num-threads 1: {:.2f}x\n", b3_one / create_read);
    return 0;
}
