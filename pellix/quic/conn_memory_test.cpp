/*
 * Checks the connection allocator returned by `conn_memory` through its own function table: which
 * sizes land on the shelf and are handed out again, that reallocation keeps contents, that the
 * shelf stays within its bound, and that blocks freed on a thread go to that thread's shelf.
 */
#include "pellix/quic/conn_memory.hpp"

#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace pellix::quic {
namespace {

// The allocator table is process-wide, so every test here shares the calling thread's shelf and
// its contents left by earlier tests.
const ngtcp2_mem& mem = *conn_memory();

bool all_bytes(const void* p, std::size_t n, uint8_t value) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (std::size_t i = 0; i < n; ++i) {
        if (b[i] != value) return false;
    }
    return true;
}

TEST(ConnMemory, BlocksOfTheFrequentSizesAreShelvedAndHandedOutAgain) {
    struct Case {
        std::size_t size;
        bool shelved;
    };
    // Size classes are whole KiB from 1 to 16: 1024 is class 1, 4248 rounds up to class 5, 8216 to
    // class 9, 16384 is class 16, while 1023 and 16385 fall outside and are freed at once.
    const Case cases[] = {
        {1, false}, {1023, false}, {1024, true}, {4248, true}, {8216, true}, {16384, true}, {16385, false},
        {100000, false},
    };
    for (const auto& c : cases) {
        const std::size_t before = conn_memory_shelved_bytes();
        void* p = mem.malloc(c.size, mem.user_data);
        ASSERT_NE(p, nullptr);
        // The 16-byte header in front of a malloc-aligned block keeps the caller's pointer at the
        // same alignment.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u) << c.size;
        std::memset(p, 0xab, c.size);
        mem.free(p, mem.user_data);
        // The shelf grows only for classed sizes, so an unchanged total means the block went back
        // to malloc.
        EXPECT_EQ(conn_memory_shelved_bytes() > before, c.shelved) << c.size;
        if (!c.shelved) continue;
#if defined(__SANITIZE_ADDRESS__)
        // Nobody's until handed out again: a use after free still shows.
        EXPECT_TRUE(__asan_address_is_poisoned(p)) << c.size;
#endif
        // The same block again, zeroed when asked for zeroes.
        void* q = mem.calloc(1, c.size, mem.user_data);
        // The shelf is a stack per class, so the block just freed is the first one taken again.
        EXPECT_EQ(q, p) << c.size;
        EXPECT_TRUE(all_bytes(q, c.size, 0)) << c.size;
        EXPECT_EQ(conn_memory_shelved_bytes(), before) << c.size;
        mem.free(q, mem.user_data);
    }
}

TEST(ConnMemory, ReallocationKeepsTheContentsAndTheShelfIsBounded) {
    auto* p = static_cast<uint8_t*>(mem.malloc(1500, mem.user_data));
    for (std::size_t i = 0; i < 1500; ++i) p[i] = static_cast<uint8_t>(i);
    // Within its class the block stays where it is; beyond it, it moves.
    EXPECT_EQ(mem.realloc(p, 2000, mem.user_data), p);
    // 9000 is class 9: a new block is taken and 1500 bytes are copied.
    auto* grown = static_cast<uint8_t*>(mem.realloc(p, 9000, mem.user_data));
    ASSERT_NE(grown, nullptr);
    // 100 is below the classes: the block moves again, copying only the first 100 bytes.
    auto* shrunk = static_cast<uint8_t*>(mem.realloc(grown, 100, mem.user_data));
    ASSERT_NE(shrunk, nullptr);
    for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(shrunk[i], static_cast<uint8_t>(i));
    mem.free(shrunk, mem.user_data);
    auto* fresh = static_cast<uint8_t*>(mem.realloc(nullptr, 3000, mem.user_data));
    ASSERT_NE(fresh, nullptr);
    mem.free(fresh, mem.user_data);
    // The product overflows a size_t, so calloc refuses before allocating.
    EXPECT_EQ(mem.calloc(SIZE_MAX / 2, 4, mem.user_data), nullptr);

    // 4 MiB freed at once: the thread keeps at most 2 MiB of it.
    std::vector<void*> blocks;
    // 256 blocks of 16 KiB: the shelf takes them until another would pass 2 MiB, and frees the
    // rest.
    for (int i = 0; i < 256; ++i) blocks.push_back(mem.malloc(16384, mem.user_data));
    for (void* b : blocks) mem.free(b, mem.user_data);
    EXPECT_LE(conn_memory_shelved_bytes(), std::size_t{2} << 20);
    // Blocks left by earlier steps may already sit on the shelf, so only a range is checked.
    EXPECT_GE(conn_memory_shelved_bytes(), std::size_t{1} << 20);
}

TEST(ConnMemory, BlocksFreedOnAnotherThreadGoToItsShelfAndLeaveWithIt) {
    std::vector<void*> blocks;
    for (int i = 0; i < 8; ++i) blocks.push_back(mem.malloc(4096, mem.user_data));
    std::size_t there = 0;
    // The new thread starts with an empty shelf, so eight 4 KiB blocks (class 4) give it at least
    // 32 KiB.
    std::thread([&] {
        for (void* b : blocks) mem.free(b, mem.user_data);
        there = conn_memory_shelved_bytes();
        // Freed after the thread's shelf is gone, too (leak checkers see to it).
    }).join();
    EXPECT_GE(there, 8u * 4096);
}

}  // namespace
}  // namespace pellix::quic
