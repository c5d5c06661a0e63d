/*
 * Checks DownloadQueue against a deque-and-set model under seeded random operations, then walks
 * fixed scenarios for queue order and for ProviderIndex cascades. drain empties a queue through
 * pop_front, so its whole order can be compared as one vector.
 */
#include "pellix-blobs/downloader/queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <set>

#include "pellix-blobs/downloader/testing/fakes.hpp"

namespace pellix::blobs::downloader {
namespace {

using testing::test_hash;
using testing::test_node;

DownloadKind raw(uint8_t n) {
    return DownloadKind::raw(test_hash(n));
}
DownloadKind seq(uint8_t n) {
    return DownloadKind::hash_seq(test_hash(n));
}

std::vector<DownloadKind> drain(DownloadQueue& q) {
    std::vector<DownloadKind> out;
    while (auto k = q.pop_front())
        out.push_back(*k);
    return out;
}

// The queue against a plain reference: a deque for `main` and a set for
// `parked`, under random operations.
TEST(DownloadQueue, MatchesReferenceUnderRandomOperations) {
    // The fixed seed makes the 5000 steps identical on every run, so a failure reproduces.
    std::mt19937 random(7);
    DownloadQueue queue;
    std::deque<DownloadKind> main;
    std::set<DownloadKind> parked;
    auto in_main = [&](const DownloadKind& k) { return std::ranges::find(main, k) != main.end(); };
    for (int step = 0; step < 5000; ++step) {
        // Six hashes in two formats give twelve kinds. That is few enough that operations often
        // hit a kind already held.
        DownloadKind kind = random() % 2 ? raw(random() % 6) : seq(random() % 6);
        // Values 0 to 5 pick one operation each; 6 falls to default and pops.
        switch (random() % 7) {
            case 0:
                // Pushes are limited to kinds not parked, so each kind stays in one place at most,
                // as the model assumes.
                if (!in_main(kind) && !parked.contains(kind)) {
                    queue.push_back(kind);
                    main.push_back(kind);
                }
                break;
            case 1:
                if (!parked.contains(kind)) {
                    queue.push_front(kind);
                    // push_front moves a queued kind, so the model erases its old place before
                    // putting it first.
                    std::erase(main, kind);
                    main.push_front(kind);
                }
                break;
            case 2:
                queue.park_front();
                if (!main.empty()) {
                    parked.insert(main.front());
                    main.pop_front();
                }
                break;
            case 3:
                queue.unpark(kind);
                if (parked.erase(kind))
                    main.push_front(kind);
                break;
            case 4:
                queue.unpark_hash(kind.hash());
                // Raw first, then hash sequence, each to the front, as unpark_hash does; this
                // leaves the hash sequence ahead.
                for (auto k :
                     {DownloadKind::raw(kind.hash()), DownloadKind::hash_seq(kind.hash())}) {
                    if (parked.erase(k))
                        main.push_front(k);
                }
                break;
            case 5: {
                bool was = in_main(kind) || parked.contains(kind);
                ASSERT_EQ(queue.remove(kind), was);
                std::erase(main, kind);
                parked.erase(kind);
                break;
            }
            default: {
                auto popped = queue.pop_front();
                ASSERT_EQ(popped.has_value(), !main.empty());
                if (popped) {
                    ASSERT_EQ(*popped, main.front());
                    main.pop_front();
                }
            }
        }
        // These checks run after every step: the same head, the same membership and parking for
        // the drawn kind, and contains_hash agreeing with the two-kind check.
        ASSERT_EQ(queue.front(), main.empty() ? std::nullopt : std::optional(main.front()));
        ASSERT_EQ(queue.contains(kind), in_main(kind) || parked.contains(kind));
        ASSERT_EQ(queue.is_parked(kind), parked.contains(kind));
        ASSERT_EQ(queue.contains_hash(kind.hash()),
                  queue.contains(DownloadKind::raw(kind.hash())) ||
                      queue.contains(DownloadKind::hash_seq(kind.hash())));
    }
    std::vector<DownloadKind> expected(main.begin(), main.end());
    EXPECT_EQ(drain(queue), expected);
}

TEST(DownloadQueue, OrderRules) {
    DownloadQueue q;
    EXPECT_FALSE(q.pop_front());
    q.park_front();  // empty: nothing
    q.push_back(raw(1));
    q.push_back(raw(2));
    // After the duplicate the queue is [raw1, raw2]. push_front makes it [raw2, raw1], and the
    // next push gives [raw2, raw1, raw3].
    q.push_back(raw(1));  // keeps its place
    q.push_front(raw(2));
    q.push_back(raw(3));
    q.park_front();    // raw(2) parked
    q.unpark(raw(3));  // queued, not parked: stays where it is
    EXPECT_TRUE(q.is_parked(raw(2)));
    EXPECT_TRUE(q.remove(raw(2)));  // parked: main untouched
    EXPECT_FALSE(q.remove(raw(9)));
    EXPECT_EQ(drain(q), (std::vector{raw(1), raw(3)}));

    // Both formats parked: the hash sequence comes out first.
    q.push_back(raw(4));
    // The queue becomes [raw4, seq4, raw5]. The two parks take raw4, then seq4, and unpark_hash
    // puts raw4 in front, then seq4 ahead of it.
    q.push_back(seq(4));
    q.push_back(raw(5));
    q.park_front();
    q.park_front();
    q.unpark_hash(test_hash(4));
    EXPECT_EQ(drain(q), (std::vector{seq(4), raw(4), raw(5)}));
}

TEST(ProviderIndex, AddAndRemovalCascades) {
    const Hash a = test_hash(1), b = test_hash(2);
    const NodeId n1 = test_node(1), n2 = test_node(2);

    ProviderIndex index;
    EXPECT_FALSE(index.add_if_known(a, std::vector{n1}));  // unknown hash: ignored
    EXPECT_FALSE(index.contains_node(n1));
    EXPECT_FALSE(index.add(a, {}));  // an entry without nodes
    EXPECT_FALSE(index.contains_hash(a));
    EXPECT_TRUE(index.nodes_of(a).empty());
    // Accepted now, because the empty entry made by add makes the hash known.
    EXPECT_TRUE(index.add_if_known(a, std::vector{n1}));
    EXPECT_FALSE(index.add(a, std::vector{n1}));  // nothing new
    EXPECT_TRUE(index.add(b, std::vector{n1, n2}));

    // The last node of a hash: the hash goes, and so does a node left with
    // no hash.
    index.remove_pair(b, n2);
    EXPECT_FALSE(index.contains_node(n2));
    // b still has n1, so it stays. n2 had only b and is dropped.
    EXPECT_EQ(index.nodes_of(b), std::vector{n1});

    // The only provider of two hashes: both go.
    index.remove_node(n1);
    EXPECT_FALSE(index.contains_hash(a));
    EXPECT_FALSE(index.contains_hash(b));
    // The cascade erased a's entry, so unlike after add(a, {}) the hash is unknown again.
    EXPECT_FALSE(index.add_if_known(a, std::vector{n2}));

    // remove_hash leaves a node that still has another hash.
    index.add(a, std::vector{n1, n2});
    index.add(b, std::vector{n2});
    index.remove_hash(a);
    // n1 had only a, so it goes along with a.
    EXPECT_FALSE(index.contains_node(n1));
    EXPECT_EQ(index.hashes_of(n2), std::vector{b});
}

}  // namespace
}  // namespace pellix::blobs::downloader
