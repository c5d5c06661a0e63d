// Network namespaces for tests and the benchmark (never in the application):
// a lab of named namespaces joined by veth pairs, commands and processes run
// inside them, and a guard that moves the calling thread into one. Threads
// and sockets made while a thread is inside stay in that namespace, so a
// runtime built there runs there. Nothing routes out of a lab: its
// namespaces reach only each other.
//
// Needs root and `ip`; `NetnsLab::create` says why not otherwise, and the
// tests skip. One lab per process; its names carry the process id, so
// parallel test processes do not meet.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace pellix::netreport::testing {

class NetnsLab {
public:
    // Null with `why` filled when namespaces cannot be made here.
    static std::unique_ptr<NetnsLab> create(std::string& why);
    ~NetnsLab();
    NetnsLab(const NetnsLab&) = delete;
    NetnsLab& operator=(const NetnsLab&) = delete;

    // A new namespace with its loopback up; returns its name.
    std::string add(const std::string& role);
    // A veth pair between two namespaces, each end with an address (CIDR;
    // none when empty, for an end that joins a bridge) and up; returns the
    // interface names (a's, b's).
    std::pair<std::string, std::string> link(const std::string& a, const std::string& a_cidr, const std::string& b,
                                             const std::string& b_cidr);
    // Runs `command` with sh inside the namespace; panics when it fails.
    void sh(const std::string& ns, const std::string& command) const;
    // What `command` prints inside the namespace (standard error too).
    std::string capture(const std::string& ns, const std::string& command) const;
    // Every namespace's addresses, routes and nft rules with their
    // counters: what a failed test prints so the cause shows.
    std::string describe() const;
    // Starts `command` inside the namespace in the background; it is killed
    // when the lab goes.
    void spawn(const std::string& ns, const std::string& command);
    // Waits (up to 5 s) until `ns` has a "udp" or "tcp" socket bound to
    // `local`: "address:port", or ":port" for any address.
    void wait_for_socket(const std::string& ns, const std::string& proto, const std::string& local) const;

    // Moves the calling thread into `ns` until the guard is dropped.
    class Inside {
    public:
        Inside(Inside&&) noexcept;
        ~Inside();

    private:
        friend class NetnsLab;
        explicit Inside(int previous) : previous_(previous) {}
        int previous_;
    };
    Inside enter(const std::string& ns) const;

private:
    NetnsLab() = default;
    std::string prefix_;
    std::vector<std::string> namespaces_;
    std::vector<pid_t> processes_;
    int next_link_ = 0;
};


}  // namespace pellix::netreport::testing
