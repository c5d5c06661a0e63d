/*
 * Builds throwaway Linux network namespaces for tests by running iproute2 commands through the
 * shell. create first checks for root, the ip tool, and that the kernel allows a namespace and a
 * veth pair. add, link, sh and spawn then set up namespaces, veth links and background processes,
 * all named with the prefix slvnr followed by the process id. The destructor terminates each
 * spawned process group and deletes each added namespace, while remove_stale_labs deletes
 * leftovers whose process is gone. enter moves the calling thread into a namespace until the
 * returned Inside is destroyed.
 */
#include "pellix/netreport/testing/netns.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/panic.hpp"

namespace pellix::netreport::testing {

namespace {
// Output is discarded; the result is the raw std::system status, where zero means the command
// succeeded.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Deletes the namespaces of labs whose process is gone (one that crashed
// cannot clean up after itself).
void remove_stale_labs() {
    // Only names of the form slvnr<pid>-<role> with a positive pid count. kill with signal 0 only
    // checks the process; ESRCH means it no longer exists, while other errors such as EPERM leave
    // the namespace in place. Deletion waits until the listing pipe is closed.
    FILE* list = ::popen("ip netns list 2>/dev/null", "r");
    if (!list) return;
    std::array<char, 256> line{};
    std::vector<std::string> stale;
    while (std::fgets(line.data(), int(line.size()), list)) {
        int pid = 0;
        char role[64] = {};
        if (std::sscanf(line.data(), "slvnr%d-%63[^ \n]", &pid, role) != 2 || pid <= 0) continue;
        if (::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(fmt::format("slvnr{}-{}", pid, role));
    }
    ::pclose(list);
    for (const auto& ns : stale) (void)run("ip netns del " + ns);
}
}  // namespace

// Returns null with the reason in why. The trial namespace is deleted right away whether or not
// the veth pair could be made, so a successful create leaves nothing behind.
std::unique_ptr<NetnsLab> NetnsLab::create(std::string& why) {
    if (::geteuid() != 0) {
        why = "network namespaces need root";
        return nullptr;
    }
    if (run("command -v ip") != 0) {
        why = "ip (iproute2) is not installed";
        return nullptr;
    }
    remove_stale_labs();
    std::unique_ptr<NetnsLab> lab(new NetnsLab());
    lab->prefix_ = fmt::format("slvnr{}", ::getpid());
    // Everything a lab does, once: a namespace, and a veth pair inside it.
    const std::string probe = lab->prefix_ + "-probe";
    if (run("ip netns add " + probe) != 0) {
        why = "the kernel or this container refuses network namespaces (ip netns add failed)";
        return nullptr;
    }
    const bool veth = run(fmt::format("ip -n {} link add probe0 type veth peer name probe1", probe)) == 0;
    (void)run("ip netns del " + probe);
    if (!veth) {
        why = "the kernel refuses veth pairs (ip link add type veth failed)";
        return nullptr;
    }
    return lab;
}

// Each spawned process leads its own group, so kill with a negative pid sends SIGTERM to the shell
// and everything it started. waitpid then reaps the leader before namespaces are removed.
NetnsLab::~NetnsLab() {
    for (pid_t pid : processes_) {
        ::kill(-pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    for (const auto& ns : namespaces_) (void)run("ip netns del " + ns);
}

// A leftover namespace of the same name is deleted first, ignoring failure. It is then recorded so
// the destructor removes it.
std::string NetnsLab::add(const std::string& role) {
    const std::string name = prefix_ + "-" + role;
    (void)run("ip netns del " + name);
    SLV_ASSERT(run("ip netns add " + name) == 0, "ip netns add " + name);
    namespaces_.push_back(name);
    sh(name, "ip link set lo up");
    return name;
}

std::pair<std::string, std::string> NetnsLab::link(const std::string& a, const std::string& a_cidr, const std::string& b,
                                                   const std::string& b_cidr) {
    const int id = next_link_++;
    // The pid modulo 1000000 takes at most six digits, giving names of 8 characters plus the link
    // id's digits. That stays within Linux's 15-character interface-name limit for ids up to seven
    // digits.
    const std::string ia = fmt::format("v{}a{}", ::getpid() % 1000000, id);
    const std::string ib = fmt::format("v{}b{}", ::getpid() % 1000000, id);
    SLV_ASSERT(run(fmt::format("ip link add {} netns {} type veth peer name {} netns {}", ia, a, ib, b)) == 0, "veth " + ia);
    // An empty cidr only brings the interface up, without assigning an address.
    auto up = [&](const std::string& ns, const std::string& cidr, const std::string& dev) {
        sh(ns, cidr.empty() ? fmt::format("ip link set {} up", dev)
                            : fmt::format("ip addr add {} dev {} && ip link set {} up", cidr, dev, dev));
    };
    up(a, a_cidr, ia);
    up(b, b_cidr, ib);
    return {ia, ib};
}

void NetnsLab::sh(const std::string& ns, const std::string& command) const {
    // The command is wrapped in single quotes, so it must contain none of its own. Any nonzero
    // status fails the assertion.
    const std::string full = fmt::format("ip netns exec {} sh -c '{}'", ns, command);
    SLV_ASSERT(run(full) == 0, "failed: " + full);
}

std::string NetnsLab::capture(const std::string& ns, const std::string& command) const {
    // stderr is merged into the output and the text is returned even when the command fails, so
    // describe can show errors inline.
    const std::string full = fmt::format("ip netns exec {} sh -c '{}' 2>&1", ns, command);
    FILE* out = ::popen(full.c_str(), "r");
    if (!out) return "(cannot run: " + full + ")\n";
    std::string text;
    std::array<char, 4096> chunk{};
    for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), out)) > 0;) text.append(chunk.data(), n);
    ::pclose(out);
    return text;
}

std::string NetnsLab::describe() const {
    std::string text;
    for (const auto& ns : namespaces_) {
        text += fmt::format("--- {}\n", ns);
        text += capture(ns, "ip -br addr; ip route; nft list ruleset");
    }
    return text;
}

// Parent and child both call setpgid, so the new group exists whichever runs first. The child's
// stdout and stderr go to /dev/null. If exec fails, the child exits with status 127.
void NetnsLab::spawn(const std::string& ns, const std::string& command) {
    const pid_t pid = ::fork();
    SLV_ASSERT(pid >= 0, "fork");
    if (pid == 0) {
        ::setpgid(0, 0);
        // Kept across the execs below, so a crashed test leaves no server behind.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("ip", "ip", "netns", "exec", ns.c_str(), "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    processes_.push_back(pid);
}

// Only the calling thread changes namespace. Its previous namespace stays open in the returned
// Inside, which switches back and closes it on destruction.
NetnsLab::Inside NetnsLab::enter(const std::string& ns) const {
    const int previous = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    SLV_ASSERT(previous >= 0 && target >= 0, "open the namespaces of " + ns);
    SLV_ASSERT(::setns(target, CLONE_NEWNET) == 0, "setns " + ns);
    ::close(target);
    return Inside(previous);
}

// The moved-from object is left holding -1, so only one destructor restores the namespace.
NetnsLab::Inside::Inside(Inside&& other) noexcept : previous_(other.previous_) { other.previous_ = -1; }

NetnsLab::Inside::~Inside() {
    if (previous_ < 0) return;
    (void)::setns(previous_, CLONE_NEWNET);
    ::close(previous_);
}

// Polls ss every 20 ms for up to 5 s for a listening socket bound to local; grep -q . succeeds on
// any output line. Any proto other than "udp" is treated as TCP, and a timeout panics.
void NetnsLab::wait_for_socket(const std::string& ns, const std::string& proto, const std::string& local) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const std::string command =
        fmt::format("ip netns exec {} ss -H {} src {} | grep -q .", ns, proto == "udp" ? "-uln" : "-tln", local);
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::system(command.c_str()) == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    selvras::panic(fmt::format("nothing listens on {} {} in {}", proto, local, ns));
}

}  // namespace pellix::netreport::testing
