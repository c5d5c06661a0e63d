/*
 * Checks digest and the incremental hasher against known SHA-256 digests. Each input is hashed
 * both whole and in growing pieces, and one test shows that finish starts the hasher afresh.
 */
#include "platform/sha256/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace selvras::sha256 {
namespace {

// FIPS 180-4 example vectors, and a long input fed in uneven pieces.
TEST(Sha256, KnownDigests) {
    struct Case {
        std::string input;
        const char* hex;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_hex(digest(c.input)), c.hex) << c.input.size() << " bytes";
        Sha256 pieces;
        // Pieces of 1, 4, 13, 40 … bytes start at offsets 0, 1, 5, 18 …; substr cuts the last
        // piece short at the end of the input.
        for (std::size_t at = 0, step = 1; at < c.input.size(); at += step, step = step * 3 + 1) {
            pieces.update(std::string_view(c.input).substr(at, step));
        }
        EXPECT_EQ(to_hex(pieces.finish()), c.hex);
    }
}

TEST(Sha256, FinishStartsAfresh) {
    Sha256 hasher;
    hasher.update("abc");
    (void)hasher.finish();
    hasher.update("abc");
    EXPECT_EQ(to_hex(hasher.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace selvras::sha256
