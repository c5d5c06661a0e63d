// Helpers shared by the tree's tests.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace lattin::testing {

// Bytes that differ from chunk to chunk and group to group, so a chunk
// hashed at the wrong counter or offset shows.
inline std::vector<uint8_t> pattern(uint64_t size, uint32_t seed = 0) {
    std::vector<uint8_t> v(size);
    uint32_t x = seed * 2654435761u + 12345;
    for (auto& b : v) {
        x = x * 1103515245u + 12345;
        b = static_cast<uint8_t>(x >> 24);
    }
    return v;
}

// The hash the b3sum tool prints for `data`, as 64 hex digits.
inline std::string b3sum(const std::vector<uint8_t>& data) {
    static int counter = 0;
    const auto path =
        std::filesystem::temp_directory_path() /
        ("lattin_b3sum_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".bin");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    const std::string command = "b3sum --no-names '" + path.string() + "'";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[128];
        while (std::fgets(buf, sizeof buf, pipe) != nullptr) {
            out += buf;
        }
        ::pclose(pipe);
    }
    std::filesystem::remove(path);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

// Scale of the randomized tests; LATTIN_TEST_SCALE=10 runs ten times as many
// cases for a local soak.
inline int test_scale() {
    const char* s = std::getenv("LATTIN_TEST_SCALE");
    return s != nullptr && std::atoi(s) > 0 ? std::atoi(s) : 1;
}

}  // namespace lattin::testing
