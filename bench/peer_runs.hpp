// Running the peers of the network benchmarks (quic_bench, transfer_bench):
// programs started with their output discarded whose CPU time comes from
// wait4, the ngtcp2 example server and client moving one file over
// loopback, and the medians the tables print. Header-only: each benchmark is
// one program.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;
inline constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// Wall and CPU seconds of one measured piece of work.
struct Cost {
    double wall = 0;
    double cpu = 0;
    uint64_t allocations = 0;  // heap allocations meanwhile, where counted
    uint64_t datagrams = 0;    // datagrams received meanwhile, where counted
};

inline double seconds_of(const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}
inline double cpu_of(const rusage& ru) { return seconds_of(ru.ru_utime) + seconds_of(ru.ru_stime); }

inline double self_cpu() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return cpu_of(ru);
}

inline bool have(const char* program) {
    return std::system((std::string("command -v ") + program + " > /dev/null 2>&1").c_str()) == 0;
}

// A UDP and TCP port the system just handed out on 127.0.0.1 (free a moment
// ago; the peers bind it right after).
inline uint16_t free_port() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// A peer program run with its output discarded; its CPU time (and that of
// the children it waited for) comes from wait4.
class Child {
public:
    explicit Child(std::vector<std::string> argv) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) stop();
    }

    // Waits for the program's end: its exit code (-1 when it died of a signal).
    int wait() {
        int status = 0;
        rusage ru{};
        if (pid_ <= 0 || wait4(pid_, &status, 0, &ru) != pid_) return -1;
        pid_ = -1;
        cpu_ = cpu_of(ru);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            wait();
        }
    }
    double cpu() const { return cpu_; }

private:
    pid_t pid_ = -1;
    double cpu_ = 0;
};

// The ngtcp2 example server's document folder (`dir`/htdocs, where the
// caller puts the file "blob") and its certificate.
struct ExampleFiles {
    std::filesystem::path dir;
    bool ok = false;
};

inline ExampleFiles prepare_examples(const std::filesystem::path& dir) {
    if (!have("gtlsserver") || !have("gtlsclient") || !have("openssl")) {
        return {dir, false};
    }
    std::filesystem::create_directories(dir / "htdocs");
    const int rc = std::system(
        fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout {0}/key.pem "
                    "-out {0}/cert.pem -subj /CN=localhost -days 1 > /dev/null 2>&1",
                    dir.string())
            .c_str());
    return {dir, rc == 0};
}

// The examples' client fetching "blob" from their server over loopback;
// with `download`, the client writes it into that folder.
inline std::optional<Cost> ngtcp2_examples(const ExampleFiles& files,
                                           const std::optional<std::filesystem::path>& download = std::nullopt) {
    if (!files.ok) {
        return std::nullopt;
    }
    const auto port = std::to_string(free_port());
    const auto dir = files.dir.string();
    Child server({"gtlsserver", "-q", "-d", dir + "/htdocs", "127.0.0.1", port, dir + "/key.pem", dir + "/cert.pem"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::string> client_args = {"gtlsclient", "-q", "--exit-on-all-streams-close"};
    if (download) client_args.push_back("--download=" + download->string());
    client_args.insert(client_args.end(), {"127.0.0.1", port, "https://localhost/blob"});
    const auto start = Clock::now();
    Child client(std::move(client_args));
    const int rc = client.wait();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    server.stop();
    if (rc != 0) {
        return std::nullopt;
    }
    return Cost{wall, client.cpu() + server.cpu()};
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Median rate and CPU per GiB over the runs of one row.
struct Row {
    std::vector<double> rates;
    std::vector<double> cpu_per_gib;
    std::vector<double> allocs_per_datagram;
    void add(const Cost& c, uint64_t size) {
        rates.push_back(static_cast<double>(size) / c.wall);
        cpu_per_gib.push_back(c.cpu / (static_cast<double>(size) / kGiB));
        if (c.datagrams > 0) {
            allocs_per_datagram.push_back(static_cast<double>(c.allocations) / static_cast<double>(c.datagrams));
        }
    }
    double allocations_per_datagram() const { return allocs_per_datagram.empty() ? 0 : median(allocs_per_datagram); }
    bool empty() const { return rates.empty(); }
    double rate() const { return median(rates); }
    double cpu() const { return median(cpu_per_gib); }
};

inline double load_average() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : 0;
}

}  // namespace bench
