#include "tulm/page_store/u64_map.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <unordered_map>

namespace tulm {
namespace {

// Random inserts, removals and lookups against std::unordered_map. Keys come
// from a small range of page-aligned offsets, so probe runs collide, wrap
// around the end of the array and are closed up by removals all the time.
TEST(U64Map, MatchesAReferenceMap) {
    U64Map<std::unique_ptr<uint64_t>> map;
    std::unordered_map<uint64_t, uint64_t> model;
    std::mt19937_64 rng(7);
    for (int step = 0; step < 200000; ++step) {
        const uint64_t key = (rng() % 300) * 4096;
        switch (rng() % 4) {
            case 0:
            case 1: {
                const uint64_t value = rng();
                auto [v, inserted] = map.try_emplace(key, std::make_unique<uint64_t>(value));
                EXPECT_EQ(inserted, !model.contains(key));
                if (inserted) model[key] = value;
                EXPECT_EQ(**v, model[key]);
                break;
            }
            case 2: {
                std::unique_ptr<uint64_t> out;
                const bool taken = map.take(key, out);
                EXPECT_EQ(taken, model.contains(key));
                if (taken) {
                    EXPECT_EQ(*out, model[key]);
                    model.erase(key);
                }
                break;
            }
            default: {
                auto* v = map.find(key);
                ASSERT_EQ(v != nullptr, model.contains(key));
                if (v) {
                    EXPECT_EQ(**v, model[key]);
                }
            }
        }
        ASSERT_EQ(map.size(), model.size());
        if (step % 50000 == 0) {
            size_t seen = 0;
            map.for_each([&](uint64_t k, std::unique_ptr<uint64_t>& v) {
                ++seen;
                EXPECT_EQ(*v, model.at(k));
            });
            EXPECT_EQ(seen, model.size());
        }
    }
    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_FALSE(map.contains(0));
}

}  // namespace
}  // namespace tulm
