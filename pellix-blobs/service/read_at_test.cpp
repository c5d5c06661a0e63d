// Reading byte ranges, of complete blobs and of partial ones.
#include "pellix-blobs/service/test_support.hpp"

namespace pellix::blobs {
namespace {

using testing::collect;
using testing::pattern;
using testing::ServiceTest;
using testing::verified_blob;

// Fixture whose helper turns one ReadAt stream into comparable text lines, so each case states its
// whole answer in one list.
class ReadAtTest : public ServiceTest {
protected:
    // "H Verified(1000) true", then the chunk sizes, then "E <error>".
    std::vector<std::string> read(const Hash& hash, uint64_t offset, ReadLength len,
                                  std::vector<uint8_t>* bytes = nullptr) {
        std::vector<std::string> out;
        // The request is sent through the service client, and every answer is gathered before any
        // line is built.
        auto stream = run(client->read_at({hash, offset, len}));
        for (auto& item : run(collect(std::move(*stream)))) {
            if (!item) {
                // An error line keeps only the failure's text, not its chain of causes.
                out.push_back("E " + item.error().message());
            } else if (auto* h = std::get_if<read_at::Header>(&*item)) {
                out.push_back(fmt::format("H {}({}) {}", h->size.verified ? "Verified" : "Unverified", h->size.value,
                                          h->is_complete));
            } else {
                // A chunk is recorded by its size alone, and its bytes are kept only when the
                // caller passes a buffer.
                const auto& data = std::get<read_at::Chunk>(*item).data;
                out.push_back(std::to_string(data.size()));
                if (bytes) bytes->insert(bytes->end(), data.span().begin(), data.span().end());
            }
        }
        return out;
    }
};

using Lines = std::vector<std::string>;

TEST_F(ReadAtTest, RangesOfCompleteBlobs) {
    const auto small_data = pattern(1000, 1), large_data = pattern(200000, 2);
    const Hash small = import(small_data), large = import(large_data);
    // Hashed but never imported, so the store has no entry for it and the read fails before any
    // header.
    const Hash absent = verified_blob(pattern(3, 3)).hash;
    const struct {
        Hash hash;
        uint64_t offset;
        ReadLength len;
        Lines lines;
    } cases[] = {
        {small, 0, ReadLength::to_end(), {"H Verified(1000) true", "1000"}},
        {large, 0, ReadLength::to_end(), {"H Verified(200000) true", "65536", "65536", "65536", "3392"}},
        {small, 1000, ReadLength::to_end(), {"H Verified(1000) true"}},
        {small, 1001, ReadLength::to_end(), {"E requested offset is out of range: 1001 > Verified(1000)"}},
        {small, 995, ReadLength::exactly(10),
         {"E requested range is out of bounds: offset: 995, len: 10 > Verified(1000)"}},
        {small, 995, ReadLength::up_to(10), {"H Verified(1000) true", "5"}},
        {small, 10, ReadLength::exactly(UINT64_MAX),
         {"E requested range is out of bounds: offset: 10, len: 18446744073709551615 > Verified(1000)"}},
        {absent, 0, ReadLength::to_end(), {"E Blob not found"}},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.hash, c.offset, c.len), c.lines) << c.offset;

    std::vector<uint8_t> bytes;
    // A range from the middle: 65536 bytes then 34464, compared byte for byte with the source.
    read(large, 70000, ReadLength::exactly(100000), &bytes);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), large_data.begin() + 70000, large_data.begin() + 170000));
    EXPECT_EQ(bytes.size(), 100000u);
}

// Ranges longer than the pieces the service reads ahead: the same chunks
// and bytes as when read one chunk at a time, wherever the range starts and
// ends, and a partial blob stops where its proven bytes end.
TEST_F(ReadAtTest, LongRangesAcrossReadAheadPieces) {
    // Just over 2 MiB, so a whole-blob read spans three 1 MiB read-ahead pieces.
    const auto data = pattern(2 * 1024 * 1024 + 12345, 5);
    const Hash complete = import(data);
    const auto blob = verified_blob(pattern(1024 * 1024, 6));
    std::vector<uint64_t> proven;
    // Proves 36 groups of 16384 bytes, so the proven bytes of the 1 MiB partial blob end at
    // 589824.
    for (uint64_t at = 0; at < 36 * 16384; at += 16384) proven.push_back(at);
    const Hash part = partial(blob, proven);
    const struct {
        Hash hash;
        uint64_t offset;
        ReadLength len;
        uint64_t bytes;
        std::string last;
    } cases[] = {
        {complete, 0, ReadLength::to_end(), data.size(), ""},
        {complete, 70000, ReadLength::exactly(1500000), 1500000, ""},
        {complete, 262143, ReadLength::exactly(262146), 262146, ""},
        {complete, 1048575, ReadLength::exactly(1048578), 1048578, ""},  // over two 1 MiB edges
        {complete, data.size() - 100000, ReadLength::up_to(1 << 30), 100000, ""},
        {part, 0, ReadLength::to_end(), 36 * 16384, "E the blob holds no verified data at offset 589824"},
    };
    for (const auto& c : cases) {
        const auto& source = c.hash == complete ? data : blob.data;
        std::vector<uint8_t> bytes;
        Lines expected{c.hash == complete ? fmt::format("H Verified({}) true", data.size())
                                          : "H Unverified(1048576) false"};
        // The expected chunks are 65536 bytes each, with the remainder last; 1500000 bytes give 22
        // full chunks and then 58208.
        for (uint64_t left = c.bytes; left > 0; left -= std::min<uint64_t>(left, 65536)) {
            expected.push_back(std::to_string(std::min<uint64_t>(left, 65536)));
        }
        if (!c.last.empty()) expected.push_back(c.last);
        EXPECT_EQ(read(c.hash, c.offset, c.len, &bytes), expected) << c.offset;
        EXPECT_EQ(bytes.size(), c.bytes) << c.offset;
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), source.begin() + static_cast<ptrdiff_t>(c.offset)))
            << c.offset;
    }
}

// A partial blob serves only what its hash tree proves, and says where the
// proven bytes end.
TEST_F(ReadAtTest, PartialBlobsServeVerifiedBytesOnly) {
    // 70000 bytes make five 16384-byte groups, numbered 0 to 4.
    const auto blob = verified_blob(pattern(70000, 4));
    const Hash h = partial(blob, {0, 32768});  // groups 0 and 2 of 0..4
    std::vector<uint8_t> bytes;
    EXPECT_EQ(read(h, 100, ReadLength::exactly(16000), &bytes), (Lines{"H Unverified(70000) false", "16000"}));
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), blob.data.begin() + 100));
    // Starting in proven group 0, only the 384 bytes up to 16384 are served before the error.
    EXPECT_EQ(read(h, 16000, ReadLength::to_end()),
              (Lines{"H Unverified(70000) false", "384", "E the blob holds no verified data at offset 16384"}));
    // Group 1 is unproven, so no bytes come even for a 10-byte request.
    EXPECT_EQ(read(h, 20000, ReadLength::up_to(10)),
              (Lines{"H Unverified(70000) false", "E the blob holds no verified data at offset 20000"}));
    // Group 2 is proven whole, so the full range from 32768 to 49152 is served.
    EXPECT_EQ(read(h, 32768, ReadLength::exactly(16384)), (Lines{"H Unverified(70000) false", "16384"}));
}

}  // namespace
}  // namespace pellix::blobs
