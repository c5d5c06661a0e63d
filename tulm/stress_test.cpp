// Eight reader threads and one writer on one page manager and transaction
// tracker. The writer commits (durably and not) pages whose contents are
// checksummed in a root page, frees the pages a commit dropped once no reader
// can see them, and grows the file; readers pin the latest commit and verify
// every page of it. Small cache budgets keep eviction, write-buffer overflow
// and stripe contention busy. Meant for the ThreadSanitizer build
// (TULM_STRESS_SCALE makes it longer); it runs at a reduced size in the
// normal suite.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "tulm/base/endian.hpp"
#include "tulm/transaction_tracker.hpp"
#include "tulm/testing/in_memory_backend.hpp"
#include "tulm/page_store/page_manager.hpp"

namespace tulm {
namespace {

constexpr uint32_t P = 4096;

Checksum checksum_of(std::span<const uint8_t> b) { return xxh3_128_with_seed(b.data(), b.size(), 0); }

int scale() {
    const char* s = std::getenv("TULM_STRESS_SCALE");
    return s ? std::max(1, std::atoi(s)) : 1;
}

TEST(Stress, EightReadersAndOneWriter) {
    auto created = PageManager::create(std::make_unique<InMemoryBackend>(), DatabaseOptions{P, 64ull * P, /*read cache*/ 48ull * P, /*write buffer*/ 8ull * P, true});
    ASSERT_TRUE(created);
    std::shared_ptr<PageManager> pm = std::move(*created);
    ASSERT_TRUE(pm->begin_writable());
    auto tracker = std::make_shared<TransactionTracker>(pm->get_last_committed_transaction_id().value());

    const int commits = 150 * scale();
    std::atomic<bool> done{false};
    std::atomic<uint64_t> verified_pages{0};
    std::atomic<int> failures{0};

    auto reader = [&](int id) {
        std::mt19937_64 rng(id);
        while (!done.load(std::memory_order_acquire)) {
            auto pinned = tracker->register_read_transaction(*pm);
            if (!pinned) {
                ++failures;
                return;
            }
            auto guard = TransactionGuard::new_read(*pinned, tracker);
            auto root = pm->get_data_root();
            if (!root) continue;
            auto page = pm->get_page_with_hint(root->root, PageHint::Clean);
            if (!page || checksum_of(page->memory()) != root->checksum) {
                ++failures;
                return;
            }
            const auto m = page->memory();
            const uint32_t count = load_le32(m.data());
            for (uint32_t i = 0; i < count; ++i) {
                if (rng() % 2) continue;  // readers take different paths
                const PageNumber number = PageNumber::from_bytes(m.data() + 4 + 24 * i);
                auto data = pm->get_page_with_hint(number, i % 2 ? PageHint::Clean : PageHint::Normal);
                if (!data || checksum_of(data->memory()) != load_le128(m.data() + 4 + 24 * i + 8)) {
                    ++failures;
                    return;
                }
                verified_pages.fetch_add(1, std::memory_order_relaxed);
            }
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; ++i) readers.emplace_back(reader, i);

    std::mt19937_64 rng(7);
    std::map<PageNumber, Checksum> live;
    std::optional<PageNumber> root_page;
    std::vector<std::pair<TransactionId, PageNumber>> dropped;
    for (int c = 0; c < commits && failures == 0; ++c) {
        auto guard = TransactionGuard::new_write(tracker->start_write_transaction(), tracker);
        const TransactionId id = *guard->id();

        // Pages that transaction t stopped using were part of snapshot t - 1:
        // free them once no reader pins anything older than t.
        const auto oldest = tracker->oldest_live_read_transaction();
        std::vector<std::pair<TransactionId, PageNumber>> keep;
        for (auto [when, page] : dropped) {
            if (!oldest || when <= *oldest) {
                ASSERT_TRUE(pm->free(page));
            } else {
                keep.push_back({when, page});
            }
        }
        dropped = std::move(keep);

        for (int n = static_cast<int>(rng() % 4) + 1; n > 0; --n) {
            auto page = pm->allocate(size_t{P} << (rng() % 2));
            ASSERT_TRUE(page);
            for (auto& b : page->memory_mut()) b = static_cast<uint8_t>(rng());
            live[page->get_page_number()] = checksum_of(page->memory());
        }
        while (live.size() > 60 || (live.size() > 4 && rng() % 3 == 0)) {
            auto it = live.begin();
            std::advance(it, static_cast<long>(rng() % live.size()));
            if (!pm->free_if_uncommitted(it->first)) dropped.push_back({id, it->first});
            live.erase(it);
        }
        // Rewrite a page of this transaction in place, as the B-tree does.
        if (!live.empty()) {
            auto last = std::prev(live.end());
            if (pm->uncommitted(last->first)) {
                auto page = pm->get_page_mut(last->first);
                ASSERT_TRUE(page);
                page->memory_mut()[0] ^= 0xFF;
                last->second = checksum_of(page->memory());
            }
        }
        if (root_page && !pm->free_if_uncommitted(*root_page)) dropped.push_back({id, *root_page});
        TreeRoot tree;
        {
            auto root = pm->allocate(P);
            ASSERT_TRUE(root);
            auto m = root->memory_mut();
            std::fill(m.begin(), m.end(), 0);
            store_le32(m.data(), static_cast<uint32_t>(live.size()));
            size_t i = 0;
            for (const auto& [number, sum] : live) {
                store_le64(m.data() + 4 + 24 * i, number.to_u64());
                store_le128(m.data() + 4 + 24 * i + 8, sum);
                ++i;
            }
            root_page = root->get_page_number();
            tree = TreeRoot{*root_page, checksum_of(root->memory()), live.size()};
        }
        if (c % 4 == 3) {
            ASSERT_TRUE(pm->non_durable_commit(tree, std::nullopt, std::nullopt, id));
            tracker->register_non_durable_commit(id);
        } else {
            ASSERT_TRUE(pm->commit(tree, std::nullopt, std::nullopt, id, true, c % 2 == 0));
            tracker->release_non_durable_commits();
        }
    }
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(verified_pages.load(), 0u);
    EXPECT_GT(pm->layout().num_regions(), 1u);  // the file grew while readers read
}

}  // namespace
}  // namespace tulm
