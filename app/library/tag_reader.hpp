// The embedded tag reader: title, artist, album, version, genre, BPM, key,
// year and comment of one audio or video file, from ID3v2 (2.3 and 2.4),
// FLAC Vorbis comments, RIFF WAVE "INFO" lists or MP4 item lists.
//
// Only the head of a file is read (TAG_READ_LIMIT bytes, one read request)
// and every structure is looked for within it; formats are told by their
// bytes, never by the file's name. Every length is clamped to the bytes read
// and to the structure that holds it, so no input makes the reader fail,
// read outside its buffer or allocate more than the head's size. A file that
// cannot be read, or holds no known structure, gives the record with
// `metadata_source` "filename".
//
// One key map serves all formats (a Vorbis comment "TIT2" sets the title,
// an INFO chunk "TBPM" the BPM); within a file a later value replaces an
// earlier one, and an empty value never clears a field. No text that leaves
// the reader holds U+0000: the separators of multi-valued frames become
// "; ".
//
// Stateless; any thread. `read_embedded_tags` blocks on file I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/records/scanned_file.hpp"

namespace selvras::library {

inline constexpr std::size_t TAG_READ_LIMIT = 262'144;
inline constexpr std::uint32_t MAX_VORBIS_COMMENTS = 256;

// The tags of the file at `path`.
MediaMetadata read_embedded_tags(const std::string& path);

// The tags found in a file's head.
MediaMetadata read_embedded_tags_from(std::span<const std::uint8_t> head);

// Cleans `value` and stores it in the field `key` names (ASCII letters in
// any case); unknown keys and empty values change nothing. A BPM that does
// not parse, or a year without four digits in a row, clears the field.
void apply_tag_field(MediaMetadata& metadata, std::string_view key, std::string_view value);

// An ID3v2 text-frame body (encoding byte first) as clean text.
std::optional<std::string> decode_tag_text(std::span<const std::uint8_t> bytes);

// `text` without U+0000 and white space at either end, its inner U+0000
// separators turned into "; "; nothing when no text is left.
std::optional<std::string> clean_tag_value(std::string_view text);

}  // namespace selvras::library
