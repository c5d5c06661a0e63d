// Two nodes in two processes of the pellix-node tool.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "pellix/discovery/testing/record_server.hpp"

#ifndef PELLIX_NODE_PATH
#error "PELLIX_NODE_PATH names the tool under test"
#endif

namespace {

// Starts `command` (its pid comes first on its output) and reads its
// "node-id" line.
struct Served {
    // The pipe from popen, read for the tool's output and closed with pclose to get its exit
    // status.
    FILE* out = nullptr;
    std::string pid;
    std::string id;
    std::string addr;
};
Served serve(const std::string& args) {
    Served s;
    // The shell prints its own pid and then execs the tool, so that pid is the tool's and a later
    // kill reaches the tool, not just the shell.
    s.out = popen(("sh -c 'echo $$; exec " PELLIX_NODE_PATH " serve " + args + "'").c_str(), "r");
    char line[256];
    // On a failed start or empty output the fields stay empty, which the caller's size check
    // catches.
    if (s.out == nullptr || std::fgets(line, sizeof line, s.out) == nullptr) return s;
    s.pid = std::string(line).substr(0, std::string(line).find('\n'));
    // Reads until both lines have been seen or the output ends; the tool prints them before it
    // starts waiting for a signal.
    while ((s.id.empty() || s.addr.empty()) && std::fgets(line, sizeof line, s.out) != nullptr) {
        std::string l(line);
        if (l.starts_with("node-id ")) s.id = l.substr(8, 64);
        if (l.starts_with("addr 127.")) s.addr = l.substr(5, l.find('\n') - 5);
    }
    return s;
}

TEST(PellixNode, ServeAndConnectInTwoProcesses) {
    // The server runs until it is told to stop; its pid comes first.
    FILE* server = popen("sh -c 'echo $$; exec " PELLIX_NODE_PATH " serve --bind 127.0.0.1:0'", "r");
    ASSERT_NE(server, nullptr);
    char pid_line[32];
    ASSERT_NE(std::fgets(pid_line, sizeof pid_line, server), nullptr);
    const std::string pid = std::string(pid_line).substr(0, std::string(pid_line).find('\n'));
    char line[256];
    std::string id;
    std::string addr;
    while ((id.empty() || addr.empty()) && std::fgets(line, sizeof line, server) != nullptr) {
        std::string l(line);
        if (l.starts_with("node-id ")) id = l.substr(8, 64);
        if (l.starts_with("addr 127.")) addr = l.substr(5, l.find('\n') - 5);
    }
    ASSERT_EQ(id.size(), 64u);
    ASSERT_FALSE(addr.empty());
    // In the client's writer, 3000000 bytes make 45 full 64 KiB blocks and a last block of 50880
    // bytes.
    const std::string command = std::string(PELLIX_NODE_PATH) + " connect " + id + " " + addr + " --bytes 3000000";
    FILE* client = popen(command.c_str(), "r");
    ASSERT_NE(client, nullptr);
    std::string out;
    while (std::fgets(line, sizeof line, client) != nullptr) out += line;
    EXPECT_EQ(pclose(client), 0) << out;
    EXPECT_TRUE(out.starts_with("ok 3000000 bytes")) << out;

    // A wrong node id for the same address is refused.
    std::string other = id;
    // Changing the first digit, 0 to 1 or anything else to 0, always yields a different id of the
    // same length.
    other[0] = other[0] == '0' ? '1' : '0';
    // Standard error is merged so the failure text shows in the assertion message.
    FILE* wrong = popen((std::string(PELLIX_NODE_PATH) + " connect " + other + " " + addr + " 2>&1").c_str(), "r");
    std::string wrong_out;
    while (std::fgets(line, sizeof line, wrong) != nullptr) wrong_out += line;
    EXPECT_NE(pclose(wrong), 0) << wrong_out;
    std::system(("kill -TERM " + pid).c_str());
    // pclose gives the tool's exit status; serve returns 0 after SIGTERM once its router has shut
    // down.
    EXPECT_EQ(pclose(server), 0);
}

TEST(PellixNode, ConnectKnowingOnlyTheNodeIdThroughPublishedRecords) {
    auto records = pellix::testing::RecordServer::start();
    const std::string flags = " --pkarr-relay " + records->pkarr_url() + " --dns-origin " + records->origin() +
                              " --dns-server 127.0.0.1:" + std::to_string(records->dns_server().second);
    auto server = serve("--bind 127.0.0.1:0" + flags);
    ASSERT_EQ(server.id.size(), 64u);
    // The server publishes once its socket is bound; wait for the upload.
    for (int i = 0; i < 400 && records->upload_requests() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_GE(records->upload_requests(), 1u);
    // No address is given, so the client must find the server through the record server's
    // published record and DNS.
    FILE* client = popen((std::string(PELLIX_NODE_PATH) + " connect " + server.id + flags + " --bytes 100000 2>&1").c_str(), "r");
    ASSERT_NE(client, nullptr);
    std::string out;
    char line[256];
    while (std::fgets(line, sizeof line, client) != nullptr) out += line;
    EXPECT_EQ(pclose(client), 0) << out;
    EXPECT_TRUE(out.starts_with("ok 100000 bytes")) << out;
    std::system(("kill -TERM " + server.pid).c_str());
    EXPECT_EQ(pclose(server.out), 0);
}

}  // namespace
