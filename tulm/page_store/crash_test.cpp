// Crash tests of the page store: a sequence of commits on the simulated disk,
// cut at every sync point, with the unsynced writes dropped, kept or torn.
// Every reopen must find the last durable commit or the one being written,
// with every page checksum verifying.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "tulm/base/endian.hpp"
#include "tulm/testing/fault_injection_backend.hpp"
#include "tulm/page_store/page_manager.hpp"

namespace tulm {
namespace {

constexpr uint32_t P = 4096;
// Small regions keep the region headers, and so each reopen, cheap; the
// commit protocol does not depend on the region size.
constexpr uint64_t REGION = 256 * P;

Checksum checksum_of(std::span<const uint8_t> bytes) { return xxh3_128_with_seed(bytes.data(), bytes.size(), 0); }

// A committed state: data pages with their checksums, listed in a root page
// together with the commit's number.
struct Snapshot {
    uint64_t commit = 0;
    std::map<PageNumber, Checksum> pages;
};

// Reads the state a root names; none when a checksum fails or a page cannot
// be read.
std::optional<Snapshot> read_state(PageManager& pm, const std::optional<TreeRoot>& root) {
    if (!root) return Snapshot{};
    auto page = pm.get_page(root->root);
    if (!page || checksum_of(page->memory()) != root->checksum) return std::nullopt;
    auto m = page->memory();
    Snapshot s;
    const uint32_t count = load_le32(m.data());
    if (count > 150) return std::nullopt;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = m.data() + 4 + 24 * i;
        s.pages[PageNumber::from_bytes(e)] = load_le128(e + 8);
    }
    s.commit = load_le64(m.data() + m.size() - 8);
    for (const auto& [number, sum] : s.pages) {
        auto data = pm.get_page(number);
        if (!data || checksum_of(data->memory()) != sum) return std::nullopt;
    }
    return s;
}

enum class Kind { TwoPhase, OnePhase, NonDurable };

struct Workload {
    static constexpr uint64_t COMMITS = 17;

    // What the run got to before the disk died.
    uint64_t last_durable = 0;
    std::optional<uint64_t> attempted;
    bool opened = false;

    static Kind kind_of(uint64_t commit) {
        switch (commit % 3) {
            case 0: return Kind::TwoPhase;
            case 1: return Kind::OnePhase;
            default: return Kind::NonDurable;
        }
    }

    void run(const std::shared_ptr<SimulatedDisk>& disk) {
        auto created = PageManager::create(disk->backend(), DatabaseOptions{P, REGION, 1 << 22, 1 << 22, true});
        if (!created) return;
        opened = true;
        std::shared_ptr<PageManager> pm = std::move(*created);
        created = std::unexpected(DatabaseError::repair_aborted());
        if (!pm->begin_writable()) return;
        std::mt19937_64 rng(42);
        std::map<PageNumber, Checksum> live;
        std::optional<PageNumber> root_page;
        // Pages that a commit stopped using; they may be reused only after a
        // later durable commit, so the last durable state stays intact.
        std::vector<std::pair<uint64_t, PageNumber>> dropped;
        for (uint64_t c = 1; c <= COMMITS; ++c) {
            std::vector<std::pair<uint64_t, PageNumber>> keep;
            for (auto [when, page] : dropped) {
                if (when <= last_durable) {
                    if (!pm->free(page)) return;
                } else {
                    keep.push_back({when, page});
                }
            }
            dropped = std::move(keep);

            for (int n = static_cast<int>(rng() % 3) + 1; n > 0; --n) {
                auto page = pm->allocate(size_t{P} << (rng() % 3));
                if (!page) return;
                for (auto& b : page->memory_mut()) b = static_cast<uint8_t>(rng());
                live[page->get_page_number()] = checksum_of(page->memory());
            }
            for (int n = static_cast<int>(rng() % 3); n > 0 && live.size() > 2; --n) {
                auto it = live.begin();
                std::advance(it, static_cast<long>(rng() % live.size()));
                if (!pm->free_if_uncommitted(it->first)) dropped.push_back({c, it->first});
                live.erase(it);
            }
            if (root_page && !pm->free_if_uncommitted(*root_page)) dropped.push_back({c, *root_page});
            auto root = pm->allocate(P);
            if (!root) return;
            auto m = root->memory_mut();
            std::fill(m.begin(), m.end(), 0);
            store_le32(m.data(), static_cast<uint32_t>(live.size()));
            size_t i = 0;
            for (const auto& [number, sum] : live) {
                store_le64(m.data() + 4 + 24 * i, number.to_u64());
                store_le128(m.data() + 4 + 24 * i + 8, sum);
                ++i;
            }
            store_le64(m.data() + m.size() - 8, c);
            root_page = root->get_page_number();
            const TreeRoot tree{*root_page, checksum_of(root->memory()), live.size()};
            root = std::unexpected(StorageError::previous_io());  // check the page in

            const Kind kind = kind_of(c);
            if (kind == Kind::NonDurable) {
                if (!pm->non_durable_commit(tree, std::nullopt, std::nullopt, TransactionId(c))) return;
                continue;
            }
            attempted = c;
            if (!pm->commit(tree, std::nullopt, std::nullopt, TransactionId(c), false, kind == Kind::TwoPhase)) return;
            last_durable = c;
            attempted.reset();
        }
    }
};

// Opens a crashed image the way the database does: choose the slot, verify
// the trees, fall back to the other slot, rebuild the allocators, commit the
// repaired roots again.
std::optional<Snapshot> recover(const std::vector<uint8_t>& image, std::string& why) {
    auto disk = SimulatedDisk::create(image);
    auto created = PageManager::create(disk->backend(), DatabaseOptions{P, REGION, 1 << 22, 1 << 22, false});
    if (!created) {
        why = created.error().to_string();
        return std::nullopt;
    }
    std::shared_ptr<PageManager> pm = std::move(*created);
    created = std::unexpected(DatabaseError::repair_aborted());
    std::optional<Snapshot> state = read_state(*pm, pm->get_data_root());
    if (pm->closed_uncleanly()) {
        if (!state) {
            if (pm->used_two_phase_commit()) {
                why = "primary written by a two-phase commit fails its checksums";
                return std::nullopt;
            }
            pm->repair_primary_corrupted();
            pm->clear_read_cache();
            state = read_state(*pm, pm->get_data_root());
            if (!state) {
                why = "both commit slots fail their checksums";
                return std::nullopt;
            }
        }
        pm->begin_repair();
        if (auto root = pm->get_data_root()) {
            if (!pm->mark_page_allocated(root->root)) {
                why = "root page referenced twice";
                return std::nullopt;
            }
        }
        for (const auto& [number, sum] : state->pages) {
            if (!pm->mark_page_allocated(number)) {
                why = "data page referenced twice";
                return std::nullopt;
            }
        }
        if (auto r = pm->end_repair(); !r) {
            why = r.error().to_string();
            return std::nullopt;
        }
        const TransactionId next = pm->get_last_committed_transaction_id().value().next();
        if (auto r = pm->commit(pm->get_data_root(), std::nullopt, std::nullopt, next, false, true); !r) {
            why = r.error().to_string();
            return std::nullopt;
        }
    }
    if (!state) {
        why = "state of a clean file fails its checksums";
        return std::nullopt;
    }
    // The repaired database takes another commit and a clean close.
    if (auto r = pm->begin_writable(); !r) {
        why = r.error().to_string();
        return std::nullopt;
    }
    auto page = pm->allocate(P);
    if (!page) {
        why = page.error().to_string();
        return std::nullopt;
    }
    page = std::unexpected(StorageError::previous_io());
    pm->rollback_uncommitted_writes();
    pm.reset();
    auto again = PageManager::create(disk->backend(), DatabaseOptions{P, REGION, 1 << 22, 1 << 22, false});
    if (!again || (*again)->closed_uncleanly()) {
        why = "the repaired file did not close cleanly";
        return std::nullopt;
    }
    auto reread = read_state(**again, (*again)->get_data_root());
    if (!reread || reread->commit != state->commit) {
        why = "the repaired state did not survive a clean close";
        return std::nullopt;
    }
    return state;
}

TEST(CrashTest, EverySyncPointReopensToADurableCommit) {
    // How many syncs a full run makes.
    auto probe = SimulatedDisk::create();
    Workload full;
    full.run(probe);
    ASSERT_EQ(full.last_durable, Workload::COMMITS - 1);  // the last commit is non-durable
    const uint64_t syncs = probe->sync_count();
    ASSERT_GT(syncs, 15u);
    {
        std::string why;
        auto clean = recover(probe->current_image(), why);
        ASSERT_TRUE(clean) << why;
        EXPECT_EQ(clean->commit, Workload::COMMITS - 1);  // the non-durable commit is gone
    }

    const uint64_t seeds = std::getenv("TULM_SOAK") ? 64 : 6;
    int recovered = 0;
    for (uint64_t sync = 1; sync <= syncs; ++sync) {
        auto disk = SimulatedDisk::create();
        disk->fail_nth_sync(sync, true);
        Workload w;
        w.run(disk);
        ASSERT_TRUE(disk->powered_off()) << "sync " << sync;
        for (uint64_t seed = 0; seed < seeds; ++seed) {
            std::string why;
            auto state = recover(disk->crash_image(seed), why);
            if (!w.opened || sync <= 2) {
                // Cut during initialisation: either not a database yet, or a
                // fresh empty one.
                if (state) {
                    EXPECT_EQ(state->commit, 0u);
                }
                continue;
            }
            ASSERT_TRUE(state) << "sync " << sync << " seed " << seed << ": " << why;
            const bool ok = state->commit == w.last_durable || (w.attempted && state->commit == *w.attempted);
            EXPECT_TRUE(ok) << "sync " << sync << " seed " << seed << ": found commit " << state->commit
                            << ", last durable " << w.last_durable;
            ++recovered;
        }
    }
    EXPECT_GT(recovered, 50);
}

}  // namespace
}  // namespace tulm
