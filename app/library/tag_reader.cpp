/*
 * Reads the embedded tags from the first bytes of a media file into a MediaMetadata. It covers
 * ID3v2.3 and 2.4 frames, FLAC Vorbis comments, the INFO list of RIFF WAVE files and the item list
 * of MP4 files. A reader is started for each signature found at the start of the bytes; it
 * collects key/value pairs and hands them to apply_tag_field. apply_tag_field maps keys through
 * one shared table, makes the text valid UTF-8, trims it, joins NUL-separated parts and parses BPM
 * and year. A later value for a field replaces an earlier one, and metadata_source stays
 * "filename" unless a reader finds its block.
 */
#include "app/library/tag_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "app/library/media_files.hpp"
#include "app/records/utf8.hpp"
#include "platform/fs/file_io.hpp"

namespace selvras::library {

namespace {

using Bytes = std::span<const std::uint8_t>;

// ---- fields ----

enum class Field { none, title, artist, album, version, genre, bpm, musical_key, year, comment };

struct KeyField {
    // The key as it appears in a tag, in upper case. field_of upper-cases what it looks up so the
    // two can match.
    std::string_view key;
    Field field;
};

// Holds ID3 frame ids, RIFF INFO ids, Vorbis comment names and the words mp4_tag_keys maps MP4
// items to, searched front to back. No key appears twice, so the order never chooses between
// fields.
constexpr std::array<KeyField, 29> key_fields = {{
    {"TIT2", Field::title},         {"INAM", Field::title},        {"TITLE", Field::title},
    {"TPE1", Field::artist},        {"IART", Field::artist},       {"ARTIST", Field::artist},
    {"TALB", Field::album},         {"IPRD", Field::album},        {"ALBUM", Field::album},
    {"TIT3", Field::version},       {"VERSION", Field::version},   {"REMIXER", Field::version},
    {"TCON", Field::genre},         {"IGNR", Field::genre},        {"GENRE", Field::genre},
    {"TBPM", Field::bpm},           {"BPM", Field::bpm},           {"TKEY", Field::musical_key},
    {"KEY", Field::musical_key},    {"INITIALKEY", Field::musical_key},
    {"TDRC", Field::year},          {"TYER", Field::year},         {"DATE", Field::year},
    {"YEAR", Field::year},          {"ICRD", Field::year},         {"COMM", Field::comment},
    {"ICMT", Field::comment},       {"COMMENT", Field::comment},   {"DESCRIPTION", Field::comment},
}};

Field field_of(std::string_view key) {
    // The length of DESCRIPTION, the longest key. A longer key cannot match, so it is refused
    // before it is copied.
    constexpr std::size_t longest = 11;
    if (key.empty() || key.size() > longest) return Field::none;
    std::array<char, longest> upper{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        char c = key[i];
        // Only ASCII letters are upper-cased, so "Artist" and "artist" both find ARTIST. Other
        // bytes pass through unchanged.
        upper[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    std::string_view wanted(upper.data(), key.size());
    for (const KeyField& entry : key_fields) {
        if (entry.key == wanted) return entry.field;
    }
    return Field::none;
}

// ---- text ----

// Decodes the code point at the front of valid UTF-8 text.
char32_t front_code_point(std::string_view text, std::size_t& length) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    // The sequence length comes from the lead byte and is then cut to what is left, so a truncated
    // sequence never reads past the end. For C3 A9 the length is 2, the mask 0x1F keeps 3 from the
    // lead, and (3 << 6) | 0x29 gives U+00E9.
    length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    length = std::min(length, text.size());
    char32_t point = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) point = (point << 6) | (byte(k) & 0x3F);
    return point;
}

bool is_white_space(char32_t c) {
    // These are the code points of the Unicode White_Space property, so no-break spaces and the
    // ideographic space are trimmed too.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `text` (valid UTF-8) without white space at either end.
std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        std::size_t length;
        if (!is_white_space(front_code_point(text, length))) break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        // The last code point starts at the last byte that is not a continuation byte (10xxxxxx),
        // so the scan steps back to that byte before decoding.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t length;
        if (!is_white_space(front_code_point(text.substr(start), length))) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

// Only NULs at the ends are removed. Inner NULs stay so that clean_tag_value can split on them.
std::string_view trim_nul(std::string_view text) {
    while (!text.empty() && text.front() == '\0') text.remove_prefix(1);
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    return text;
}

void append_latin1(std::string& out, Bytes bytes) {
    // Each Latin-1 byte is the code point of the same value, so 0xE9 becomes the two bytes C3 A9
    // and a NUL byte stays NUL.
    for (std::uint8_t b : bytes) json::append_utf8(out, b);
}

// UTF-16 in the given byte order; unpaired surrogates become U+FFFD and a
// trailing odd byte is dropped.
void append_utf16(std::string& out, Bytes bytes, bool big_endian) {
    auto unit = [&](std::size_t i) -> char16_t {
        return big_endian ? static_cast<char16_t>(bytes[i] << 8 | bytes[i + 1])
                          : static_cast<char16_t>(bytes[i + 1] << 8 | bytes[i]);
    };
    std::size_t count = bytes.size() / 2;
    for (std::size_t i = 0; i < count; ++i) {
        char16_t u = unit(2 * i);
        // A high surrogate joins only with a low one right after it. D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = U+1F600 and uses both units.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count) {
            char16_t low = unit(2 * (i + 1));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                json::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        json::append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
    }
}

// Where a UTF-16 string ends: the first two zero bytes at an even offset.
std::size_t utf16_terminator(Bytes bytes) {
    // Only even offsets count, so a zero high byte of one unit followed by a zero low byte of the
    // next is not taken for the end. Without a terminator, the whole span is one string.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        if (bytes[i] == 0 && bytes[i + 1] == 0) return i;
    }
    return bytes.size();
}

// The text of an ID3v2 body in `encoding`, its strings separated by U+0000.
// Each UTF-16 string with a byte-order mark is read in that order (the mark
// dropped); one without it keeps the order of the string before it, little
// endian for the first.
std::string decode_encoded(std::uint8_t encoding, Bytes bytes) {
    std::string out;
    // The ID3 encodings are 0 for Latin-1, 1 for UTF-16 with a byte-order mark and 2 for UTF-16
    // big endian. Any other value, UTF-8 among them, is taken as text and repaired by lossy_text.
    switch (encoding) {
    case 0:
        append_latin1(out, bytes);
        break;
    case 1:
    case 2: {
        bool big_endian = encoding == 2;
        bool first = true;
        // Runs at least once, so an empty body still yields one empty string. Each pass takes one
        // piece, up to its terminator.
        while (!bytes.empty() || first) {
            std::size_t end = utf16_terminator(bytes);
            Bytes piece = bytes.first(end);
            if (encoding == 1 && piece.size() >= 2) {
                if (piece[0] == 0xFF && piece[1] == 0xFE) {
                    big_endian = false;
                    piece = piece.subspan(2);
                } else if (piece[0] == 0xFE && piece[1] == 0xFF) {
                    big_endian = true;
                    piece = piece.subspan(2);
                }
            }
            // Pieces are rejoined with a NUL, the same separator that Latin-1 and UTF-8 text keep
            // as they are.
            if (!first) out += '\0';
            append_utf16(out, piece, big_endian);
            first = false;
            // Skips the piece and its two-byte terminator. Without a terminator this empties bytes
            // and ends the loop. A terminator at the very end also leaves nothing, so no empty
            // string is added after it.
            bytes = bytes.subspan(std::min(bytes.size(), end + 2));
        }
        break;
    }
    default:
        out = lossy_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        break;
    }
    return out;
}

std::string lossy_bytes(Bytes bytes) {
    return lossy_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// ---- numbers ----

// A decimal number as a 64-bit float: an optional sign, digits with an
// optional point and exponent, or inf, infinity and nan in any case.
std::optional<double> parse_float(std::string_view text) {
    // The sign is taken off here and put back at the end, so the checks below and from_chars see
    // only the unsigned part.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    auto lower_equals = [&](std::string_view word) {
        return text.size() == word.size() && std::equal(text.begin(), text.end(), word.begin(), [](char a, char b) {
                   return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
               });
    };
    if (lower_equals("inf") || lower_equals("infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (lower_equals("nan")) return std::numeric_limits<double>::quiet_NaN();

    // The grammar first, so that the parser below sees nothing it would read
    // differently.
    std::size_t i = 0;
    // integer_digits counts the integer digits from the first non-zero one, so 00120 gives 3.
    // leading_zeros counts the zeros after the point before the first non-zero digit when the
    // integer part is zero, so 0.00012 gives 3. Together they give the order of magnitude used
    // when from_chars reports out of range.
    std::size_t integer_digits = 0;
    std::size_t leading_zeros = 0;
    bool significant = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        significant = significant || text[i] != '0';
        if (significant) ++integer_digits;
        ++i;
    }
    std::size_t digits = i;
    if (i < text.size() && text[i] == '.') {
        ++i;
        std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            if (!significant && text[i] == '0') ++leading_zeros;
            significant = significant || text[i] != '0';
            ++i;
        }
        digits += i - start;
    }
    // At least one digit is needed on either side of the point. "5." and ".5" pass, "." does not.
    if (digits == 0) return std::nullopt;
    long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool exponent_negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) exponent_negative = text[i++] == '-';
        std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            // Capped so the accumulator cannot overflow. An exponent this large already puts any
            // value out of the range of a double.
            exponent = std::min<long>(exponent * 10 + (text[i] - '0'), 1'000'000);
            ++i;
        }
        // An exponent marker needs digits, so "1e" and "1e+" are refused.
        if (i == start) return std::nullopt;
        if (exponent_negative) exponent = -exponent;
    }
    // Trailing text is refused, so "128 BPM" does not parse.
    if (i != text.size()) return std::nullopt;

    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (error == std::errc::result_out_of_range) {
        // Too large or too small for a float: the magnitude tells which.
        long magnitude = integer_digits > 0 ? static_cast<long>(integer_digits) : -static_cast<long>(leading_zeros);
        // The sign of magnitude plus exponent decides the result. "1e400" gives 1 + 400 > 0, which
        // is infinity. "0.001e-400" gives -2 - 400, which is zero.
        value = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::optional<double> parse_bpm(std::string text) {
    // Commas become points, so "128,5" gives 128.5. Several commas leave several points, and then
    // there is no number.
    std::ranges::replace(text, ',', '.');
    return parse_float(text);
}

// The first four digits in a row.
std::optional<std::int32_t> parse_year(std::string_view text) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The run resets at any non-digit, and the first time it reaches four, those four digits
        // are the year. So "2019-05" gives 2019, "c. 1998" gives 1998, "12345" gives 1234, and
        // "19" gives nothing.
        run = text[i] >= '0' && text[i] <= '9' ? run + 1 : 0;
        if (run == 4) {
            std::int32_t year = 0;
            for (std::size_t k = i - 3; k <= i; ++k) year = year * 10 + (text[k] - '0');
            return year;
        }
    }
    return std::nullopt;
}

// Big endian. Callers make sure four bytes exist at at.
std::uint32_t be32(Bytes b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
           static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
std::uint32_t le32(Bytes b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at + 3]) << 24 | static_cast<std::uint32_t>(b[at + 2]) << 16 |
           static_cast<std::uint32_t>(b[at + 1]) << 8 | b[at];
}
// An ID3 synchsafe integer: seven bits from each byte with the high bit ignored, so 00 00 02 01
// gives 2 * 128 + 1 = 257.
std::uint32_t synchsafe32(Bytes b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at] & 0x7F) << 21 | static_cast<std::uint32_t>(b[at + 1] & 0x7F) << 14 |
           static_cast<std::uint32_t>(b[at + 2] & 0x7F) << 7 | (b[at + 3] & 0x7F);
}

bool tag_equals(Bytes b, std::size_t at, std::string_view tag) {
    // Checks bounds first, so it may be called at any offset, even past the end.
    return at + tag.size() <= b.size() &&
           std::equal(tag.begin(), tag.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char c, std::uint8_t byte) { return static_cast<std::uint8_t>(c) == byte; });
}

// ---- ID3v2 ----

// Undoes unsynchronisation: every FF 00 becomes FF.
std::vector<std::uint8_t> resynchronise(Bytes bytes) {
    std::vector<std::uint8_t> out;
    out.reserve(bytes.size());
    // Each FF drops only the first 00 after it, so FF 00 E0 gives FF E0 and FF 00 00 gives FF 00.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out.push_back(bytes[i]);
        if (bytes[i] == 0xFF && i + 1 < bytes.size() && bytes[i + 1] == 0x00) ++i;
    }
    return out;
}

bool starts_with(Bytes b, std::uint8_t first, std::uint8_t second) {
    return b.size() >= 2 && b[0] == first && b[1] == second;
}

// A frame id is four upper-case letters or digits. The caller makes sure four bytes exist.
bool is_frame_id(Bytes b, std::size_t at) {
    for (std::size_t k = 0; k < 4; ++k) {
        std::uint8_t c = b[at + k];
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

bool is_padding(Bytes b, std::size_t at) { return b[at] == 0 && b[at + 1] == 0 && b[at + 2] == 0 && b[at + 3] == 0; }

class Id3Reader {
public:
    explicit Id3Reader(MediaMetadata& metadata) : metadata_(metadata) {}

    // head is the whole read buffer and starts at the 10-byte header. The header holds ID3, the
    // major version, the revision, the flags and a synchsafe size that excludes the header. The
    // caller makes sure at least 10 bytes exist.
    void read(Bytes head) {
        std::uint8_t version = head[3];
        std::uint8_t flags = head[5];
        // The tag end is cut to the bytes read, so a tag longer than the head is read only as far
        // as the head goes.
        std::size_t tag_end = std::min<std::size_t>(head.size(), std::size_t{10} + synchsafe32(head, 6));
        // The source is set even when the version is one whose frames are not read.
        metadata_.metadata_source = "embedded:id3";
        // Version 2.2 frames have another layout, and later versions are
        // unknown; only 2.3 and 2.4 frames are read.
        if (version != 3 && version != 4) return;
        version_ = version;
        tag_unsynchronised_ = (flags & 0x80) != 0;

        Bytes body = head.subspan(10, tag_end - 10);
        std::vector<std::uint8_t> resynchronised;
        // In 2.3, unsynchronisation covers the whole tag, extended header included, so it is
        // undone before anything is parsed. In 2.4, read_frame undoes it frame by frame.
        if (version == 3 && tag_unsynchronised_) {
            resynchronised = resynchronise(body);
            body = resynchronised;
        }
        std::size_t at = 0;
        if (flags & 0x40) {
            if (body.size() < 4) return;
            // 2.3 counts the extended header without its size field, 2.4 with it.
            std::size_t size = version == 3 ? std::size_t{4} + be32(body, 0) : synchsafe32(body, 0);
            // An extended header that is too small, or larger than the tag, ends the read with no
            // frames.
            if (size < 4 || size > body.size()) return;
            at = size;
        }
        walk_frames(body, at);
    }

private:
    // The walk ends at padding, at a size of 0, or at an identifier that is
    // not a frame's where the size does not fit the tag either (the rest is
    // not frames). A frame with an odd identifier whose size fits is passed
    // over, so the frames after it are still read.
    void walk_frames(Bytes body, std::size_t at) {
        while (at + 10 <= body.size()) {
            if (is_padding(body, at)) return;
            // A frame header is four id bytes, four size bytes and two flag bytes. The second flag
            // byte holds the format flags that read_frame needs.
            std::uint32_t size = be32(body, at + 4);
            // Some writers put plain sizes in 2.4 tags; a byte with its high
            // bit set cannot belong to a synchsafe size.
            if (version_ == 4 && (size & 0x80808080u) == 0) size = synchsafe32(body, at + 4);
            if (size == 0) return;
            std::size_t start = at + 10;
            // The loop test keeps start within the body, so this subtraction cannot wrap.
            bool fits = size <= body.size() - start;
            if (!is_frame_id(body, at)) {
                if (!fits) return;
            } else {
                // A frame with a valid id that runs past the tag is still read, cut at the tag
                // end. The next step then leaves the loop.
                std::size_t end = fits ? start + std::size_t{size} : body.size();
                std::string_view id(reinterpret_cast<const char*>(body.data() + at), 4);
                read_frame(id, body[at + 9], body.subspan(start, end - start));
            }
            // After an odd identifier with a fitting size, this skips the whole declared frame.
            at = start + std::size_t{size};
        }
    }

    void read_frame(std::string_view id, std::uint8_t format, Bytes content) {
        bool comment = id == "COMM";
        // COMM is handled apart because of its own layout. Other frames are decoded only when
        // their id names a field.
        if (!comment && field_of(id) == Field::none) return;
        std::vector<std::uint8_t> resynchronised;
        if (version_ == 3) {
            // Compressed or encrypted frames hold no readable text.
            if (format & 0xC0) return;
            // Skips the grouping byte that 2.3 puts in front of the data.
            if (format & 0x20) content = content.subspan(std::min<std::size_t>(1, content.size()));
        } else {
            // In 2.4 the flags move. 0x08 marks compression and 0x04 encryption. 0x40 adds a
            // grouping byte, 0x01 adds a four-byte data length, and 0x02 or the tag-wide flag
            // calls for resynchronisation.
            if (format & 0x0C) return;
            if (format & 0x40) content = content.subspan(std::min<std::size_t>(1, content.size()));
            if (format & 0x01) content = content.subspan(std::min<std::size_t>(4, content.size()));
            if ((format & 0x02) || tag_unsynchronised_) {
                resynchronised = resynchronise(content);
                content = resynchronised;
            }
        }
        if (comment) {
            read_comment(content);
        } else if (auto text = decode_tag_text(content)) {
            apply_tag_field(metadata_, id, *text);
        }
    }

    // COMM: encoding, language, a short description and the comment itself.
    // A comment without a description is the DJ's own; those with one
    // (players' private notes) only fill the field while no such comment
    // has been met.
    void read_comment(Bytes content) {
        // One encoding byte and three language bytes come first. With nothing after them, there is
        // no text.
        if (content.size() <= 4) return;
        std::uint8_t encoding = content[0];
        Bytes rest = content.subspan(4);
        bool wide = encoding == 1 || encoding == 2;
        // A UTF-16 description ends at two zero bytes at an even offset, and any other description
        // at the first zero byte.
        std::size_t end = wide ? utf16_terminator(rest) : std::ranges::find(rest, 0) - rest.begin();
        Bytes description;
        Bytes text = rest;
        // Without a terminator, the whole rest is the text and the description is empty.
        if (end < rest.size()) {
            description = rest.first(end);
            text = rest.subspan(end + (wide ? 2 : 1));
        }
        std::string described = decode_encoded(encoding, description);
        bool has_description = clean_tag_value(described).has_value();
        // Once a plain comment has been applied, described ones are skipped. A described comment
        // met first is applied, and a later plain one replaces it.
        if (has_description && plain_comment_seen_) return;
        // A UTF-16 comment without a byte-order mark of its own keeps the
        // description's byte order.
        std::uint8_t text_encoding = encoding;
        // Only a big-endian mark on the description changes anything. After a little-endian mark
        // or none, decode_encoded already reads the unmarked text as little endian.
        if (encoding == 1 && starts_with(description, 0xFE, 0xFF) && !starts_with(text, 0xFF, 0xFE) &&
            !starts_with(text, 0xFE, 0xFF)) {
            text_encoding = 2;
        }
        std::string value = decode_encoded(text_encoding, text);
        if (auto cleaned = clean_tag_value(value)) {
            apply_tag_field(metadata_, "COMM", *cleaned);
            // Only a comment without a description that was actually applied sets the flag.
            plain_comment_seen_ = plain_comment_seen_ || !has_description;
        }
    }

    MediaMetadata& metadata_;
    // 3 or 4 once read has accepted the version. walk_frames and read_frame branch on it.
    std::uint8_t version_ = 0;
    // The tag-wide unsynchronisation flag. In 2.4 it makes read_frame resynchronise each frame it
    // reads.
    bool tag_unsynchronised_ = false;
    // Set by the first plain comment applied; from then on, described comments are ignored.
    bool plain_comment_seen_ = false;
};

// ---- FLAC ----

void read_flac(MediaMetadata& metadata, Bytes head) {
    // The head starts with fLaC and is followed by metadata blocks. Each block has one header
    // byte, whose top bit marks the last block and whose low seven bits give the type, then a
    // 24-bit big-endian length. Type 4 holds the Vorbis comments: a little-endian vendor length,
    // the vendor string, a comment count, then length-prefixed KEY=value strings.
    std::size_t n = head.size();
    std::uint64_t at = 4;
    while (at + 4 <= n) {
        std::uint8_t header = head[at];
        std::uint64_t length = static_cast<std::uint64_t>(head[at + 1]) << 16 | head[at + 2] << 8 | head[at + 3];
        std::uint64_t block_end = at + 4 + length;
        if ((header & 0x7F) == 4) {
            // Reading stops at the block end or at the end of the bytes read, whichever comes
            // first.
            std::uint64_t end = std::min<std::uint64_t>(n, block_end);
            // Guards the read of the vendor length at at + 4.
            if (end > at + 12) {
                std::uint64_t count_at = at + 8 + std::uint64_t{le32(head, at + 4)};
                if (count_at + 4 <= end) {
                    // The declared count is capped at MAX_VORBIS_COMMENTS, and the loop also stops
                    // when the bytes run out.
                    std::uint32_t count = std::min(le32(head, count_at), MAX_VORBIS_COMMENTS);
                    std::uint64_t c = count_at + 4;
                    for (std::uint32_t taken = 0; taken < count && c + 4 <= end; ++taken) {
                        std::uint64_t length_of = le32(head, c);
                        // A comment that runs past the block or the bytes read ends the list.
                        if (c + 4 + length_of > end) break;
                        std::string comment = lossy_bytes(head.subspan(c + 4, length_of));
                        c += 4 + length_of;
                        // The key is everything before the first '=', so a=b=c gives key a and
                        // value b=c. An entry without '=' is passed over.
                        std::size_t equals = comment.find('=');
                        if (equals == std::string::npos) continue;
                        apply_tag_field(metadata, std::string_view(comment).substr(0, equals),
                                        std::string_view(comment).substr(equals + 1));
                    }
                    // Set once the count is read, even if no comment names a known field.
                    metadata.metadata_source = "embedded:vorbis";
                }
            }
        }
        if (header & 0x80) return;
        // block_end may lie past the bytes read, which ends the loop.
        at = block_end;
    }
}

// ---- RIFF ----

void read_riff(MediaMetadata& metadata, Bytes head) {
    // A RIFF WAVE file starts with RIFF, a size and WAVE, 12 bytes in all. Then come chunks, each
    // a four-byte id, a little-endian size and data padded to an even length. The tags sit in a
    // LIST chunk of type INFO, whose sub-chunks carry ids such as INAM or IART with text values.
    std::size_t n = head.size();
    std::uint64_t at = 12;
    while (at + 8 <= n) {
        std::uint64_t size = le32(head, at + 4);
        if (tag_equals(head, at, "LIST")) {
            // The list is cut to the bytes read.
            std::uint64_t list_end = std::min<std::uint64_t>(n, at + 8 + size);
            if (list_end >= at + 12 && tag_equals(head, at + 8, "INFO")) {
                std::uint64_t sub = at + 12;
                while (sub + 8 <= list_end) {
                    std::string id = lossy_bytes(head.subspan(sub, 4));
                    std::uint64_t sub_size = le32(head, sub + 4);
                    std::uint64_t data = sub + 8;
                    // A value is cut to the list end. Values often end in NULs, which
                    // clean_tag_value strips.
                    std::uint64_t data_end = std::min<std::uint64_t>(list_end, data + sub_size);
                    apply_tag_field(metadata, id, lossy_bytes(head.subspan(data, data_end - data)));
                    // An odd size is followed by one pad byte, so a size of 5 puts the next
                    // sub-chunk 6 bytes after the data start.
                    sub = data + sub_size + (sub_size & 1);
                }
                // Set for any INFO list, whether or not a known id was found.
                metadata.metadata_source = "embedded:riff";
            }
        }
        // Moves past each chunk the same way, LIST or not. A size past the bytes read ends the
        // loop.
        at += 8 + size + (size & 1);
    }
}

// ---- MP4 ----

struct Mp4Item {
    // The item's box type as it appears in the file.
    std::string_view box;
    // The key_fields word that the item's value is applied under.
    std::string_view key;
};

// A literal with a \xA9 escape is split wherever the next character is a hex digit, because C++
// would otherwise read that character into the escape. The artist item comes before aART, so apply
// sees it first.
constexpr std::array<Mp4Item, 8> mp4_tag_keys = {{
    {"\xA9nam", "TITLE"},
    {"\xA9" "ART", "ARTIST"},
    {"aART", "ARTIST"},
    {"\xA9" "alb", "ALBUM"},
    {"\xA9gen", "GENRE"},
    {"\xA9" "day", "YEAR"},
    {"\xA9" "cmt", "COMMENT"},
    {"tmpo", "BPM"},
}};

// One box: where it starts, where its content starts, where it ends (as
// declared; may lie past the bytes read).
struct Box {
    // Offset of the box's size field.
    std::uint64_t start;
    // Offset just past the 8- or 16-byte header.
    std::uint64_t content;
    // Start plus the declared size. It may lie past head_ and past the parent's limit.
    std::uint64_t end;
};

class Mp4Reader {
public:
    Mp4Reader(MediaMetadata& metadata, Bytes head) : metadata_(metadata), head_(head) {}

    void read() {
        // moov is looked for among the top-level boxes.
        auto moov = find_child(0, head_.size(), "moov");
        if (!moov) return;
        std::optional<Box> meta;
        // A meta box under udta is preferred, and one directly under moov is the fallback.
        if (auto udta = find_child(moov->content, moov->end, "udta")) meta = find_child(udta->content, udta->end, "meta");
        if (!meta) meta = find_child(moov->content, moov->end, "meta");
        if (!meta) return;
        // "meta" is a full box (version and flags first) in the usual layout
        // and a plain one in older QuickTime files.
        std::uint64_t children = meta->content + 4;
        // The hdlr box that opens meta tells the two layouts apart, since its type sits 4 bytes
        // past wherever the children start.
        if (!tag_equals(head_, children + 4, "hdlr") && tag_equals(head_, meta->content + 4, "hdlr")) {
            children = meta->content;
        }
        auto ilst = find_child(children, meta->end, "ilst");
        if (!ilst) return;

        // One slot per table entry. The first item of each type wins, and later duplicates are
        // passed over.
        std::array<std::optional<Bytes>, mp4_tag_keys.size()> values;
        for_each_child(ilst->content, ilst->end, [&](const Box& item) {
            for (std::size_t i = 0; i < mp4_tag_keys.size(); ++i) {
                if (values[i] || !tag_equals(head_, item.start + 4, mp4_tag_keys[i].box)) continue;
                if (auto data = find_child(item.content, item.end, "data")) {
                    // The data box's end is cut to the bytes read.
                    std::uint64_t end = std::min<std::uint64_t>(head_.size(), data->end);
                    // Size, type, the type indicator and the locale come first.
                    if (data->start + 16 < end) values[i] = head_.subspan(data->start + 16, end - data->start - 16);
                }
            }
            // Returning true keeps the walk going, so all items of the list are visited.
            return true;
        });
        apply(values);
    }

private:
    void apply(const std::array<std::optional<Bytes>, mp4_tag_keys.size()>& values) {
        bool found = false;
        for (std::size_t i = 0; i < mp4_tag_keys.size(); ++i) {
            if (!values[i]) continue;
            const Mp4Item& item = mp4_tag_keys[i];
            Bytes value = *values[i];
            // tmpo is a big-endian integer, so 00 80 gives 128. A zero tempo is ignored and leaves
            // any earlier BPM alone.
            if (item.box == "tmpo" && value.size() <= 8) {
                std::uint32_t tempo = 0;
                for (std::uint8_t byte : value) tempo = tempo << 8 | byte;
                if (tempo == 0) continue;
                metadata_.bpm = static_cast<double>(tempo);
                found = true;
                continue;
            }
            // The album artist stands in only for a missing artist.
            if (item.box == "aART" && metadata_.artist) {
                // aART still marks the tags as found when it is not used.
                found = true;
                continue;
            }
            apply_tag_field(metadata_, item.key, lossy_bytes(value));
            found = true;
        }
        // The source names MP4 only when at least one item was used.
        if (found) metadata_.metadata_source = "embedded:mp4";
    }

    std::optional<Box> box_at(std::uint64_t at, std::uint64_t limit) const {
        // The limit never lies beyond the bytes read, so the header fields read below are inside
        // head_.
        limit = std::min<std::uint64_t>(limit, head_.size());
        if (at + 8 > limit) return std::nullopt;
        std::uint64_t size = be32(head_, at);
        std::uint64_t header = 8;
        // A size of 1 means a 64-bit size follows the type, which makes the header 16 bytes. A
        // size of 0 means the box runs to the limit.
        if (size == 1) {
            if (at + 16 > limit) return std::nullopt;
            size = std::uint64_t{be32(head_, at + 8)} << 32 | be32(head_, at + 12);
            header = 16;
        } else if (size == 0) {
            size = limit - at;
        }
        // A size smaller than the header would let the walk stand still or go back, so such a box
        // ends it. The second test keeps at + size from wrapping.
        if (size < header || size > std::numeric_limits<std::uint64_t>::max() - at) return std::nullopt;
        return Box{at, at + header, at + size};
    }

    template <class Visit>
    void for_each_child(std::uint64_t from, std::uint64_t to, Visit visit) const {
        std::uint64_t at = from;
        while (auto box = box_at(at, to)) {
            if (!visit(*box)) return;
            // Each box is at least as long as its header, so at grows on every step. The walk ends
            // when box_at finds no room before to.
            at = box->end;
        }
    }

    std::optional<Box> find_child(std::uint64_t from, std::uint64_t to, std::string_view type) const {
        std::optional<Box> found;
        for_each_child(from, to, [&](const Box& box) {
            // Returning false stops the walk at the first match.
            if (!tag_equals(head_, box.start + 4, type)) return true;
            found = box;
            return false;
        });
        return found;
    }

    MediaMetadata& metadata_;
    // The bytes read; all box offsets are measured from its start.
    Bytes head_;
};

}  // namespace

// NULs are trimmed before white space, so a value with NULs after its trailing spaces loses both.
// The trimming assumes valid UTF-8, which apply_tag_field and decode_encoded provide.
std::optional<std::string> clean_tag_value(std::string_view text) {
    text = trim_nul(text);
    text = trim_white_space(text);
    if (text.empty()) return std::nullopt;
    // Without an inner NUL, the trimmed text is the value.
    if (text.find('\0') == std::string_view::npos) return std::string(text);
    std::string joined;
    // Multi-value text is split at each NUL, each part trimmed and blank parts dropped, then the
    // rest joined with "; ". So "Rock\0\0Pop " gives "Rock; Pop".
    while (!text.empty()) {
        std::size_t nul = text.find('\0');
        std::string_view part = trim_white_space(text.substr(0, nul));
        if (!part.empty()) {
            if (!joined.empty()) joined += "; ";
            joined += part;
        }
        text.remove_prefix(nul == std::string_view::npos ? text.size() : nul + 1);
    }
    // Only blank parts means no value.
    if (joined.empty()) return std::nullopt;
    return joined;
}

std::optional<std::string> decode_tag_text(std::span<const std::uint8_t> bytes) {
    // An empty frame has no encoding byte, so it has no text.
    if (bytes.empty()) return std::nullopt;
    return clean_tag_value(decode_encoded(bytes[0], bytes.subspan(1)));
}

void apply_tag_field(MediaMetadata& metadata, std::string_view key, std::string_view value) {
    // Texts from outside may be anything; only UTF-8 reaches the record.
    std::string valid = json::is_valid_utf8(value) ? std::string(value) : lossy_text(value);
    auto cleaned = clean_tag_value(valid);
    // A blank value never clears a field set earlier.
    if (!cleaned) return;
    // An unknown key is ignored, but only after the cleaning above.
    switch (field_of(key)) {
    case Field::none: break;
    case Field::title: metadata.title = std::move(*cleaned); break;
    case Field::artist: metadata.artist = std::move(*cleaned); break;
    case Field::album: metadata.album = std::move(*cleaned); break;
    case Field::version: metadata.version = std::move(*cleaned); break;
    case Field::genre: metadata.genre = std::move(*cleaned); break;
    case Field::musical_key: metadata.musical_key = std::move(*cleaned); break;
    case Field::comment: metadata.comment = std::move(*cleaned); break;
    // A BPM or year that does not parse sets the field to nothing, even if an earlier key had
    // filled it.
    case Field::bpm: metadata.bpm = parse_bpm(std::move(*cleaned)); break;
    case Field::year: metadata.year = parse_year(*cleaned); break;
    }
}

MediaMetadata read_embedded_tags_from(std::span<const std::uint8_t> head) {
    MediaMetadata metadata;
    // The value kept when no reader finds its block.
    metadata.metadata_source = "filename";
    std::size_t n = head.size();
    // Each signature is checked on its own, and the sizes make sure each signature and each
    // reader's fixed header lie within the bytes read.
    if (n >= 10 && tag_equals(head, 0, "ID3")) Id3Reader(metadata).read(head);
    if (n >= 8 && tag_equals(head, 0, "fLaC")) read_flac(metadata, head);
    if (n >= 12 && tag_equals(head, 0, "RIFF") && tag_equals(head, 8, "WAVE")) read_riff(metadata, head);
    // Only a file that is MP4 (it opens with its file-type box) has items.
    if (n >= 8 && tag_equals(head, 4, "ftyp")) Mp4Reader(metadata, head).read();
    return metadata;
}

MediaMetadata read_embedded_tags(const std::string& path) {
    // One buffer of TAG_READ_LIMIT bytes per thread, allocated on that thread's first call and
    // then reused, so a batch does not allocate per file. At most that many bytes of each file are
    // read.
    thread_local std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[TAG_READ_LIMIT]);
    auto read = read_file_head(path, std::span(buffer.get(), TAG_READ_LIMIT));
    // A file that cannot be read gets the same filename-sourced metadata as one with no tags, not
    // an error.
    if (!read) {
        MediaMetadata metadata;
        metadata.metadata_source = "filename";
        return metadata;
    }
    // Only the bytes actually read are parsed.
    return read_embedded_tags_from(std::span<const std::uint8_t>(buffer.get(), *read));
}

}  // namespace selvras::library
