/*
 * Checks the embedded tag reader in two ways: against fixture files read from disk through
 * `read_embedded_tags`, and against heads built byte by byte and passed straight to
 * `read_embedded_tags_from`. The builders at the top encode ID3v2 frames and tags, FLAC metadata
 * blocks, Vorbis comment blocks, RIFF chunks and MP4 boxes, each with its format's size rules, and
 * are joined with the `+` operator. Expected records are compared whole through `MediaMetadata`
 * equality, or field by field where only some values matter. One test uses mutagen through python3
 * as an outside reference and is skipped where mutagen is missing; another writes files larger
 * than the head to a temporary folder.
 */
#include "app/library/tag_reader.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/library/library_test_support.hpp"
#include "app/records/json_codec.hpp"

namespace selvras::library {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::string_literals;

// ---- building heads by hand ----

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
// Takes `a` by value and appends to that copy, so a chain of `+` never changes its operands.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Big-endian, as used for ID3v2.3 frame sizes and MP4 box sizes.
Bytes be32(std::uint32_t v) { return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}; }
// Little-endian, as used for Vorbis comment lengths and counts and for RIFF chunk sizes.
Bytes le32(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }
// Seven bits per byte with the top bit clear, so 200 becomes {0, 0, 1, 72}; bits above the 28th
// are dropped.
Bytes synchsafe(std::uint32_t v) {
    return {std::uint8_t((v >> 21) & 0x7F), std::uint8_t((v >> 14) & 0x7F), std::uint8_t((v >> 7) & 0x7F),
            std::uint8_t(v & 0x7F)};
}

// Ten-byte header: the identifier, a size that is synchsafe only for version 4 and plain
// big-endian otherwise, two zero flag bytes, then the body. An identifier that is not four bytes
// long shifts every later byte.
Bytes id3_frame(std::string_view id, const Bytes& body, int version = 3) {
    return bytes(id) + (version == 4 ? synchsafe(std::uint32_t(body.size())) : be32(std::uint32_t(body.size()))) +
           Bytes{0, 0} + body;
}
// Header "ID3", major version, revision 0, no flags, and the synchsafe size of the frames, with no
// extended header.
Bytes id3_tag(const Bytes& frames, int version = 3) {
    return bytes("ID3") + Bytes{std::uint8_t(version), 0, 0} + synchsafe(std::uint32_t(frames.size())) + frames;
}
// Each block gets a type in the low seven bits, the 0x80 last-block flag on the final one only,
// and a 24-bit big-endian length; `types` needs at least as many entries as `blocks`.
Bytes flac(const std::vector<Bytes>& blocks, const std::vector<int>& types) {
    Bytes out = bytes("fLaC");
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        std::uint32_t n = std::uint32_t(blocks[i].size());
        std::uint8_t header = std::uint8_t(types[i] | (i + 1 == blocks.size() ? 0x80 : 0));
        out = out + Bytes{header, std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)} + blocks[i];
    }
    return out;
}
// The count written is `declared`, not the real number of comments, so tests can claim more or
// fewer comments than follow; the vendor string is the three bytes "abc".
Bytes vorbis_block(const std::vector<std::string>& comments, std::uint32_t declared) {
    Bytes out = le32(3) + bytes("abc") + le32(declared);
    for (const std::string& c : comments) out = out + le32(std::uint32_t(c.size())) + bytes(c);
    return out;
}
// The size counts the 8-byte header, so a box holding 11 bytes declares 19.
Bytes box(std::string_view type, const Bytes& content) { return be32(std::uint32_t(8 + content.size())) + bytes(type) + content; }
// The value sits after the data box's two 32-bit words, 1 and then 0.
Bytes mp4_item(std::string_view name, const Bytes& value) {
    return box(name, box("data", be32(1) + be32(0) + value));
}
// An "M4A " file type box, then moov/udta/meta; meta holds a 4-byte zero word before its hdlr box
// (25 zero bytes of content) and the ilst item list.
Bytes mp4(const Bytes& items) {
    Bytes hdlr = box("hdlr", Bytes(25, 0));
    return box("ftyp", bytes("M4A ") + be32(0)) + box("moov", box("udta", box("meta", be32(0) + hdlr + box("ilst", items))));
}

// Reads a built head directly, with no file I/O.
MediaMetadata read(const Bytes& head) { return read_embedded_tags_from(head); }

// The record with every tag empty, as the reader gives when it finds nothing to read.
MediaMetadata only_source(std::string source) {
    MediaMetadata m;
    m.metadata_source = std::move(source);
    return m;
}

// ---- the fixture files ----

struct Fixture {
    // Name inside the LIBRARY_FIXTURES folder.
    const char* file;
    MediaMetadata want;
};

// `source` comes first here but last in the aggregate; the rest follow MediaMetadata's member
// order, so year comes before bpm and key before comment.
MediaMetadata tags(std::string source, std::optional<std::string> title, std::optional<std::string> artist = {},
                   std::optional<std::string> album = {}, std::optional<std::string> version = {},
                   std::optional<std::string> genre = {}, std::optional<std::int32_t> year = {},
                   std::optional<double> bpm = {}, std::optional<std::string> key = {},
                   std::optional<std::string> comment = {}) {
    return MediaMetadata{std::move(title), std::move(artist), std::move(album), std::move(version), std::move(genre),
                         year,             bpm,               std::move(key),   std::move(comment), std::move(source)};
}

TEST(TagReader, ReadsTheFixtureFilesOfEveryFormat) {
    // flac_behind_id3 expects the ID3v2 title and "embedded:id3", not the file's own Vorbis
    // comments; album_artist_only expects the album artist as the artist; the last four files all
    // expect only the "filename" source.
    const Fixture fixtures[] = {
        {"id3v23.mp3", tags("embedded:id3", "Night Drive", "Ana Soler", "Coastline", "Extended Mix", "Deep House",
                            2019, 124.0, "8A", "Nice")},
        {"id3v24.mp3", tags("embedded:id3", "Caf\u00e9 del Mar", "Ana Soler; DJ Koa", "Noches \u00b7 Vol. 2",
                            "Original Mix", "Afro House", 2021, 122.5, "Am", "Para el cierre")},
        {"id3v23_month_year.mp3", tags("embedded:id3", "Sunrise", {}, {}, {}, "(13)", 2019)},
        {"id3v23_unsync_extended.mp3", tags("embedded:id3", "\u00ff\u00ffBass", "Ana Soler")},
        {"id3v24_unsync_extended.mp3", tags("embedded:id3", "\u00ff\u00e0Dub\u00ff", "Koa")},
        {"id3_padding_only.mp3", only_source("embedded:id3")},
        {"id3_truncated.mp3", tags("embedded:id3", "Cut short", "NobodyNobodyNobodyN")},
        {"vorbis.flac", tags("embedded:vorbis", "Selva", "Koa", "Raices", "Dub", "Organic House", 2020, 118.0, "5A",
                             "Warm up")},
        {"flac_behind_id3.flac", tags("embedded:id3", "From the ID3 tag")},
        {"info.wav", tags("embedded:riff", "Pulso", "Ana Soler", "Ritual", {}, "Tech House", 2018, {}, {}, "Peak time")},
        {"item_list.m4a", tags("embedded:mp4", "Luz", "Koa", "Sol", {}, "Melodic", 2022, 124.0, {}, "Closing")},
        {"album_artist_only.m4a", tags("embedded:mp4", "Solo", "Compilers")},
        {"no_tags.ogg", only_source("filename")},
        {"empty.mp3", only_source("filename")},
        {"short.mp3", only_source("filename")},
        {"missing.mp3", only_source("filename")},
    };
    for (const Fixture& f : fixtures) {
        MediaMetadata got = read_embedded_tags(std::string(LIBRARY_FIXTURES) + "/" + f.file);
        // On a mismatch both records are printed as JSON so the differing field shows.
        EXPECT_EQ(got, f.want) << f.file << "\n got " << json::to_json(got) << "\nwant " << json::to_json(f.want);
    }
    // An INFO comment that looks like an MP4 item gives no MP4 values.
    MediaMetadata lookalike = read_embedded_tags(std::string(LIBRARY_FIXTURES) + "/wave_mp4_lookalike.wav");
    EXPECT_EQ(lookalike.metadata_source, "embedded:riff");
    EXPECT_EQ(lookalike.artist, "Ana Soler");
    EXPECT_EQ(lookalike.title, "Odd");
    ASSERT_TRUE(lookalike.comment.has_value());
    // The comment may hold anything, but no U+0000.
    EXPECT_EQ(lookalike.comment->find('\0'), std::string::npos);
}

// What mutagen reads from the well-formed fixtures, where it is installed.
// Expected differences, left out here: mutagen reads neither RIFF INFO lists
// nor dates like "05/2019", spells genre numbers ("(13)") as names, and reads
// a FLAC file's own comments behind an ID3v2 tag where this reader stops at
// the ID3v2 tag.
TEST(TagReader, AgreesWithMutagenOnWellFormedFixtures) {
    const std::string dir = LIBRARY_FIXTURES;
    // std::system returns non-zero when python3 cannot import mutagen, and the test is then
    // skipped rather than failed.
    if (std::system("/usr/bin/python3 -c 'import mutagen' 2>/dev/null") != 0) GTEST_SKIP() << "mutagen is not installed";
    const char* files[] = {"id3v23.mp3", "id3v24.mp3", "vorbis.flac", "item_list.m4a", "album_artist_only.m4a"};
    // One script run covers every file; its output is parsed as one JSON object and looked up by
    // the bare file name.
    std::string command = "/usr/bin/python3 " + dir + "/mutagen_tags.py";
    for (const char* file : files) command += " " + dir + "/" + file;
    std::string output;
    // Output is gathered in 4096-byte chunks until end of stream, and the script must exit with
    // status 0.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
        ASSERT_EQ(::pclose(pipe), 0) << output;
    }
    nlohmann::json theirs = nlohmann::json::parse(output);
    for (const char* file : files) {
        nlohmann::json ours = nlohmann::json::parse(json::to_json(read_embedded_tags(dir + "/" + file)));
        // The source field is this reader's own, so it is removed before comparing with mutagen.
        ours.erase("metadataSource");
        EXPECT_EQ(ours, theirs[file]) << file;
    }
}

// ---- values ----

TEST(TagReader, ValuesAreCleanedAndNumbersParsed) {
    EXPECT_EQ(clean_tag_value("\0\0  Song \t\0"s), "Song");
    // U+3000 and U+00A0 are trimmed at the ends like ASCII white space.
    EXPECT_EQ(clean_tag_value("\u3000Song\u00a0"), "Song");
    // A run of U+0000 gives one "; ", and a trailing one adds none.
    EXPECT_EQ(clean_tag_value("A\0B\0\0 C \0"s), "A; B; C");
    EXPECT_EQ(clean_tag_value(" \0 \0"s), std::nullopt);
    EXPECT_EQ(clean_tag_value(""), std::nullopt);

    struct Case {
        const char* key;
        const char* value;
        std::optional<double> bpm;
        std::optional<std::int32_t> year;
    };
    // A comma is read as a decimal point ("128,5" gives 128.5); trailing text ("128 BPM") or a
    // lone exponent ("e5", "1e") rejects the value; "1e400" overflows to infinity and "1e-400" to
    // 0. A year needs four digits in a row: "20190501" gives 2019, while "99" and "1 9 9 9" give
    // nothing.
    for (const Case& c : {Case{"TBPM", "128", 128.0, {}}, {"bpm", "128,5", 128.5, {}}, {"TBPM", "12,5", 12.5, {}},
                          {"TBPM", "128 BPM", {}, {}}, {"TBPM", "fast", {}, {}}, {"TBPM", "-1.5e2", -150.0, {}},
                          {"TBPM", ".5", 0.5, {}}, {"TBPM", "1e400", INFINITY, {}}, {"TBPM", "1e-400", 0.0, {}},
                          {"TBPM", "e5", {}, {}}, {"TBPM", "1e", {}, {}}, {"TDRC", "2019-05-01", {}, 2019},
                          {"TYER", "05/2019", {}, 2019}, {"DATE", "99", {}, {}}, {"year", "1999", {}, 1999},
                          {"ICRD", "20190501", {}, 2019}, {"TYER", "c. 1 9 9 9", {}, {}}}) {
        MediaMetadata m;
        apply_tag_field(m, c.key, c.value);
        EXPECT_EQ(m.bpm, c.bpm) << c.key << "=" << c.value;
        EXPECT_EQ(m.year, c.year) << c.key << "=" << c.value;
    }
    MediaMetadata nan;
    apply_tag_field(nan, "BPM", "NaN");
    // NaN parses and is kept as the BPM.
    EXPECT_TRUE(nan.bpm && std::isnan(*nan.bpm));
    // JSON has no NaN, so it is written as null.
    EXPECT_EQ(json::to_json(nan.bpm), "null");

    // A bad value clears a good one; an empty one changes nothing.
    MediaMetadata m;
    apply_tag_field(m, "TBPM", "120");
    apply_tag_field(m, "TYER", "2001");
    apply_tag_field(m, "TIT2", "Song");
    // Only U+0000 and white space, so cleaning leaves nothing and "Song" stays.
    apply_tag_field(m, "TIT2", "  \0"s);
    apply_tag_field(m, "TBPM", "fast");
    apply_tag_field(m, "TYER", "99");
    // TXXX is not in the key map.
    apply_tag_field(m, "TXXX", "ignored");
    EXPECT_EQ(m.title, "Song");
    EXPECT_EQ(m.bpm, std::nullopt);
    EXPECT_EQ(m.year, std::nullopt);
}

// Encoding 0 is Latin-1, 1 is UTF-16 with an optional byte-order mark (little-endian without one),
// 2 is UTF-16 big-endian, 3 is UTF-8. A lone surrogate or an invalid UTF-8 byte becomes U+FFFD; an
// odd-length UTF-16 body or an empty one gives nothing.
TEST(TagReader, TextFramesDecodeEveryEncoding) {
    struct Case {
        Bytes body;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {Bytes{0} + bytes("Caf\xe9"), "Caf\u00e9"},
        {Bytes{1, 0xFE, 0xFF, 0, 'A', 0, 'b'}, "Ab"},
        {Bytes{1, 0xFF, 0xFE, 'A', 0, 'b', 0}, "Ab"},
        {Bytes{1, 'A', 0, 'b', 0}, "Ab"},
        {Bytes{2, 0, 'A', 0, 'b', 0}, "Ab"},
        {Bytes{2, 0xD8, 0x3D, 0xDE, 0x00}, "\U0001F600"},
        {Bytes{1, 0xFF, 0xFE, 0x00, 0xD8, 'x', 0}, "\uFFFDx"},
        // Multi-valued 2.4 frames, each UTF-16 string with its own mark.
        {Bytes{1, 0xFF, 0xFE, 'A', 0, 0, 0, 0xFF, 0xFE, 'B', 0}, "A; B"},
        {Bytes{3} + bytes("One\0Two\0"s), "One; Two"},
        {Bytes{3} + bytes("ok\xff"), "ok\uFFFD"},
        {Bytes{0} + bytes("   "), std::nullopt},
        {Bytes{1, 'A'}, std::nullopt},
        {Bytes{}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_tag_text(c.body), c.text) << json::to_json(c.text);
    }
}

// A COMM body is the encoding byte, a three-letter language, a terminated description, then the
// text; only the text is kept.
TEST(TagReader, Id3CommentsLoseTheirDescription) {
    auto comm = [](std::uint8_t encoding, const Bytes& rest) {
        return id3_frame("COMM", Bytes{encoding} + bytes("eng") + rest);
    };
    EXPECT_EQ(read(id3_tag(comm(0, bytes("\0Nice"s)))).comment, "Nice");
    EXPECT_EQ(read(id3_tag(comm(0, bytes("x\0Nice"s)))).comment, "Nice");
    // In UTF-16 the description ends at two zero bytes, and the text then has its own mark.
    EXPECT_EQ(read(id3_tag(comm(1, Bytes{0xFE, 0xFF, 0, 'x', 0, 0, 0xFE, 0xFF, 0, 'O', 0, 'k'}))).comment, "Ok");
    // A description's byte order carries over to a text without a mark.
    EXPECT_EQ(read(id3_tag(comm(1, Bytes{0xFE, 0xFF, 0, 'x', 0, 0, 0, 'O', 0, 'k'}))).comment, "Ok");
    EXPECT_EQ(read(id3_tag(comm(3, bytes("\0Multi\0Line"s)))).comment, "Multi; Line");
    // The plain comment wins over players' notes in either order.
    EXPECT_EQ(read(id3_tag(comm(0, bytes("\0Mine"s)) + comm(0, bytes("iTunNORM\0 000A"s)))).comment, "Mine");
    EXPECT_EQ(read(id3_tag(comm(0, bytes("iTunNORM\0 000A"s)) + comm(0, bytes("\0Mine"s)))).comment, "Mine");
    // A COMM frame with no description or text sets no comment.
    EXPECT_EQ(read(id3_tag(id3_frame("COMM", Bytes{0} + bytes("eng")))).comment, std::nullopt);
}

TEST(TagReader, Id3FramesWalkWithTheirVersionsRules) {
    auto title = [](const std::string& text) { return Bytes{3} + bytes(text); };
    // 2.3 sizes are plain, 2.4 synchsafe: a 200-byte value tells them apart.
    std::string long_title(200, 't');
    // As a plain 2.3 size, 201 bytes is {0, 0, 0, 201}; read as synchsafe that would be wrong, so
    // the TPE1 frame is only found when each version's rule is used.
    EXPECT_EQ(read(id3_tag(id3_frame("TIT2", title(long_title), 3) + id3_frame("TPE1", title("A"), 3), 3)).artist, "A");
    EXPECT_EQ(read(id3_tag(id3_frame("TIT2", title(long_title), 4) + id3_frame("TPE1", title("A"), 4), 4)).artist, "A");
    // A size of 0 ends the walk; so does padding.
    MediaMetadata stopped = read(id3_tag(id3_frame("TIT2", {}) + id3_frame("TPE1", title("A"))));
    // The empty TIT2 frame stops the walk, so TPE1 behind it is not read, yet the tag still counts
    // as found.
    EXPECT_EQ(stopped, only_source("embedded:id3"));
    // A later frame replaces an earlier one; a blank one does not.
    EXPECT_EQ(read(id3_tag(id3_frame("TIT2", title("One")) + id3_frame("TIT2", title("Two")) +
                           id3_frame("TIT2", title("  ")))).title,
              "Two");
    // A frame whose identifier is not four capitals or digits is passed over
    // when its size fits the tag; the walk ends where it does not, and at
    // zero padding.
    struct Walk {
        const char* name;
        Bytes frames;
        std::optional<std::string> title;
        std::optional<std::string> artist;
    };
    // "xy?z" is not four capitals or digits, but its 8-byte size fits in the tag, so it is
    // skipped.
    Bytes odd_fits = id3_frame("xy?z", bytes("whatever"));
    // The "too long" case declares 1000 bytes, more than the tag holds, so the walk ends there and
    // TPE1 is lost; ten zero bytes act as padding and end the walk too.
    const Walk walks[] = {
        {"odd frame between two good ones", id3_frame("TIT2", title("T")) + odd_fits + id3_frame("TPE1", title("A")), "T", "A"},
        {"odd frame first", odd_fits + id3_frame("TPE1", title("A")), std::nullopt, "A"},
        {"an identifier with a zero byte", id3_frame(std::string_view("\0TXT", 4), title("x")) + id3_frame("TPE1", title("A")),
         std::nullopt, "A"},
        {"odd frame too long for the tag", id3_frame("TIT2", title("T")) + bytes("xy?z") + be32(1000) + Bytes{0, 0} +
                                               id3_frame("TPE1", title("A")),
         "T", std::nullopt},
        {"padding", id3_frame("TIT2", title("T")) + Bytes(10, 0) + id3_frame("TPE1", title("A")), "T", std::nullopt},
    };
    for (const Walk& walk : walks) {
        // Each walk runs under both size rules, since id3_frame and id3_tag use the same version.
        for (int version : {3, 4}) {
            SCOPED_TRACE(std::string(walk.name) + ", version " + std::to_string(version));
            MediaMetadata m = read(id3_tag(walk.frames, version));
            EXPECT_EQ(m.title, walk.title);
            EXPECT_EQ(m.artist, walk.artist);
            EXPECT_EQ(m.metadata_source, "embedded:id3");
        }
    }
    // Version 2.2 frames are not read, but the tag is recognised.
    EXPECT_EQ(read(id3_tag(bytes("TT2") + Bytes{0, 0, 4, 0} + bytes("abc"), 2)), only_source("embedded:id3"));
}

// ---- other formats ----

TEST(TagReader, VorbisCommentsAreCappedAndMatchedInAnyCase) {
    std::vector<std::string> many;
    for (int i = 0; i < 400; ++i) many.push_back("TITLE=" + std::to_string(i));
    // The count claims 100,000 comments but at most 256 are read, so titles "0" through "255" are
    // applied and the last one wins.
    MediaMetadata capped = read(flac({Bytes(34, 0), vorbis_block(many, 100'000)}, {0, 4}));
    EXPECT_EQ(capped.title, "255");
    EXPECT_EQ(capped.metadata_source, "embedded:vorbis");

    // Keys match in any case and share the ID3 names, so "tit2" replaces "title"; "NOEQUALS" and
    // "=x" set nothing.
    MediaMetadata keys = read(flac({vorbis_block({"title=Song", "NOEQUALS", "tit2=Other", "bpm=99", "=x"}, 5)}, {4}));
    EXPECT_EQ(keys.title, "Other");
    EXPECT_EQ(keys.bpm, 99.0);

    // A comment that runs past its block stops the loop; values before it stay.
    Bytes block = vorbis_block({"ARTIST=Kept"}, 3) + le32(1000) + bytes("TITLE=x");
    // The count says 3, but the second comment claims 1000 bytes, more than are left, so only
    // ARTIST is applied.
    EXPECT_EQ(read(flac({block}, {4})).artist, "Kept");
    // A block too short for its comment count is not walked.
    EXPECT_EQ(read(flac({le32(0) + Bytes{1, 0}}, {4})), only_source("filename"));
}

TEST(TagReader, RiffInfoChunksWithPadding) {
    // INAM has an odd length (5), so a pad byte follows its data before the next chunk; IART (3)
    // is padded the same way.
    Bytes info = bytes("INFO") + bytes("INAM") + le32(5) + bytes("Song\0"s) + Bytes{0} + bytes("IART") + le32(3) +
                 bytes("Ana") + Bytes{0} + bytes("TBPM") + le32(3) + bytes("128");
    // The RIFF size is 0 and the "fmt " chunk is one byte plus a pad byte; the LIST chunk is still
    // found behind it.
    Bytes riff = bytes("RIFF") + le32(0) + bytes("WAVE") + bytes("fmt ") + le32(1) + Bytes{0, 0} + bytes("LIST") +
                 le32(std::uint32_t(info.size())) + info;
    MediaMetadata m = read(riff);
    EXPECT_EQ(m.title, "Song");
    EXPECT_EQ(m.artist, "Ana");
    EXPECT_EQ(m.bpm, 128.0);
    EXPECT_EQ(m.metadata_source, "embedded:riff");
    // A RIFF file that is not WAVE is not read.
    Bytes avi = riff;
    // Overwrites the form type at offset 8 with "AVI ".
    std::copy_n("AVI ", 4, avi.begin() + 8);
    EXPECT_EQ(read(avi), only_source("filename"));
}

TEST(TagReader, Mp4ItemsOnlyInMp4Files) {
    // The file holds both aART and ©ART; the expected artist is the ©ART value.
    Bytes items = mp4_item("\xA9nam", bytes("Luz")) + mp4_item("aART", bytes("Various")) +
                  mp4_item("\xA9" "ART", bytes("Koa")) + mp4_item("tmpo", Bytes{0x00, 0x7C}) +
                  mp4_item("\xA9" "day", bytes("2022-01-01T00:00:00Z"));
    MediaMetadata m = read(mp4(items));
    EXPECT_EQ(m.title, "Luz");
    EXPECT_EQ(m.artist, "Koa");
    EXPECT_EQ(m.bpm, 124.0);
    EXPECT_EQ(m.year, 2022);
    EXPECT_EQ(m.metadata_source, "embedded:mp4");

    // With no ©ART, the album artist becomes the artist.
    EXPECT_EQ(read(mp4(mp4_item("aART", bytes("Various")))).artist, "Various");
    // A tempo of 0 sets nothing, so no tag counts as found.
    EXPECT_EQ(read(mp4(mp4_item("tmpo", Bytes{0, 0}))), only_source("filename"));
    // A tempo longer than 8 bytes is read as text.
    EXPECT_EQ(read(mp4(mp4_item("tmpo", bytes("000000128")))).bpm, 128.0);

    // The same bytes inside an MP3 or after a WAVE header give nothing of MP4.
    Bytes lookalike = mp4_item("\xA9nam", bytes("Wrong"));
    // The same item bytes as a PRIV frame body, behind a WAVE header, or after unknown bytes give
    // no title.
    EXPECT_EQ(read(id3_tag(id3_frame("PRIV", lookalike))), only_source("embedded:id3"));
    EXPECT_EQ(read(bytes("RIFF") + le32(0) + bytes("WAVE") + lookalike).title, std::nullopt);
    EXPECT_EQ(read(bytes("junk") + lookalike).title, std::nullopt);
}

TEST(TagReader, HostileSizesNeverReadPastTheHead) {
    // Box sizes that overflow, a 64-bit size past everything, a size of 0.
    Bytes ftyp = box("ftyp", bytes("M4A "));
    // Heads: a box size of 1 with a 64-bit size of all ones, a moov size of 0 followed by a
    // maximal inner size, a box size under 8, an inner size far past its parent, an ID3v2 frame
    // size of 0xFFFFFFFF, a 2.4 tag with the extended-header flag and a huge extended size, and
    // FLAC, Vorbis and RIFF lengths past the data.
    for (const Bytes& head : {ftyp + be32(1) + bytes("moov") + Bytes(8, 0xFF),
                              ftyp + be32(0) + bytes("moov") + be32(0xFFFFFFFF) + bytes("udta"),
                              ftyp + be32(7) + bytes("moov"),
                              ftyp + box("moov", be32(0x7FFFFFFF) + bytes("udta") + Bytes(4, 0)),
                              id3_tag(id3_frame("TIT2", Bytes{3, 'a'}) + bytes("TPE1") + be32(0xFFFFFFFF)),
                              bytes("ID3\x04\x00\x40") + synchsafe(20) + synchsafe(0x0FFFFFFF) + Bytes(16, 0),
                              flac({Bytes{0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}}, {4}),
                              bytes("fLaC") + Bytes{0x04, 0xFF, 0xFF, 0xFF} + le32(0xFFFFFFF0),
                              bytes("RIFF") + le32(8) + bytes("WAVELIST") + le32(0xFFFFFFFF) + bytes("INFOINAM") +
                                  le32(0xFFFFFFF0) + bytes("x")}) {
        // Every prefix from empty to whole is read, so each length check meets its cut.
        for (std::size_t cut = 0; cut <= head.size(); ++cut) {
            // Copies, so that the sanitizer catches any read past the end.
            Bytes part(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(cut));
            MediaMetadata m = read(part);
            // Each result names a source, even for the empty head.
            EXPECT_FALSE(m.metadata_source.empty());
        }
    }
}

TEST(TagReader, OnlyTheHeadOfAFileIsRead) {
    testing::TempFolder temp;
    // A picture bigger than the head before the comments: the comments are
    // out of reach.
    Bytes picture(300'000, 0x55);
    Bytes big = flac({Bytes(34, 0), picture, vorbis_block({"TITLE=Late"}, 1)}, {0, 6, 4});
    std::string path = temp.at("big.flac");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(big.data()), std::streamsize(big.size()));
    // No block read within the head holds comments, so only the "filename" source is given.
    EXPECT_EQ(read_embedded_tags(path), only_source("filename"));

    // An MP3 whose tag fills more than the head keeps the frames inside it.
    Bytes frames = id3_frame("TIT2", Bytes{3} + bytes("Early")) + id3_frame("APIC", Bytes(300'000, 1)) +
                   id3_frame("TPE1", Bytes{3} + bytes("Late"));
    Bytes mp3 = id3_tag(frames);
    path = temp.at("big.mp3");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(mp3.data()), std::streamsize(mp3.size()));
    MediaMetadata m = read_embedded_tags(path);
    EXPECT_EQ(m.title, "Early");
    EXPECT_EQ(m.artist, std::nullopt);
}

}  // namespace
}  // namespace selvras::library
