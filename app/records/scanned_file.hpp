// The records of one scanned media file: where it lies, its size and time,
// and the tags read from it.
//
// The media library fills them; they are written to the front end (scan
// results and events, metadata rows), nested in the catalog entries that the
// catalog index stores, and read back only inside the catalog entries of an
// IPC call. Plain values; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>

#include "app/records/json_codec.hpp"

namespace selvras {

// Descriptive tags of a media file. Every field but `metadata_source` may be
// empty; an empty text ("") is a value, distinct from empty.
struct MediaMetadata {
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> album;
    std::optional<std::string> version;
    std::optional<std::string> genre;
    std::optional<std::int32_t> year;
    // Written as null when not finite.
    std::optional<double> bpm;
    std::optional<std::string> musical_key;
    std::optional<std::string> comment;
    // "filename" until tags were read from the file, then "embedded:id3",
    // "embedded:vorbis", "embedded:riff" or "embedded:mp4"; read as any text.
    std::string metadata_source;

    static constexpr std::string_view json_name = "MediaMetadata";
    static constexpr auto json_fields() {
        using R = MediaMetadata;
        return std::tuple{json::field("title", &R::title),
                          json::field("artist", &R::artist),
                          json::field("album", &R::album),
                          json::field("version", &R::version),
                          json::field("genre", &R::genre),
                          json::field("year", &R::year),
                          json::field("bpm", &R::bpm),
                          json::field("musicalKey", &R::musical_key),
                          json::field("comment", &R::comment),
                          json::field("metadataSource", &R::metadata_source)};
    }

    void serialize(std::string& out) const;
    static std::expected<MediaMetadata, json::ReadError> deserialize(const nlohmann::json& value);
    bool operator==(const MediaMetadata&) const = default;
};

// One media file that a folder scan found.
struct LocalAudioFile {
    std::string path;  // full path as the scan found it
    std::string file_name;
    std::uint64_t bytes = 0;
    json::u128 modified_at_ms = 0;  // whole milliseconds since the Unix epoch
    MediaMetadata metadata;

    static constexpr std::string_view json_name = "LocalAudioFile";
    static constexpr auto json_fields() {
        using R = LocalAudioFile;
        return std::tuple{json::field("path", &R::path), json::field("fileName", &R::file_name),
                          json::field("bytes", &R::bytes),
                          json::field("modifiedAtMs", &R::modified_at_ms),
                          json::field("metadata", &R::metadata)};
    }

    void serialize(std::string& out) const;
    static std::expected<LocalAudioFile, json::ReadError> deserialize(const nlohmann::json& value);
    bool operator==(const LocalAudioFile&) const = default;
};

}  // namespace selvras
