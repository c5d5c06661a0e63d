// The catalog, folder-statistics and library-manifest records.
//
// They arrive from the front end in IPC arguments and are kept in their JSON
// form: the catalog index stores a catalog entry's and a folder's statistics'
// text as table values, and a user's manifest file is one JSON array of
// manifest entries. The texts of `catalog_state` and `state` are kept as given
// and never interpreted. Plain values; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/records/json_codec.hpp"
#include "app/records/scanned_file.hpp"

namespace selvras {

// One scanned media file placed in the DJ's local catalog.
struct LocalCatalogEntry {
    std::string folder_id;
    std::string source_relative_path;  // below the folder root, joined with "/"
    LocalAudioFile file;
    std::string catalog_state;  // the front end writes "ready" or "cataloged"

    static constexpr std::string_view json_name = "LocalCatalogEntry";
    static constexpr auto json_fields() {
        using R = LocalCatalogEntry;
        return std::tuple{json::field("folderId", &R::folder_id),
                          json::field("sourceRelativePath", &R::source_relative_path),
                          json::field("file", &R::file),
                          json::field("catalogState", &R::catalog_state)};
    }

    void serialize(std::string& out) const;
    static std::expected<LocalCatalogEntry, json::ReadError> deserialize(
        const nlohmann::json& value);
    bool operator==(const LocalCatalogEntry&) const = default;
};

// Progress counters of one authorised folder's indexing run.
struct LocalFolderStats {
    std::string folder_id;
    std::uint64_t discovered = 0;
    std::uint64_t indexed = 0;
    std::uint64_t ready = 0;
    std::uint64_t revision = 0;  // the run's start time in Unix milliseconds
    std::string state;           // "scanning", "cataloging", "ready"

    static constexpr std::string_view json_name = "LocalFolderStats";
    static constexpr auto json_fields() {
        using R = LocalFolderStats;
        return std::tuple{
            json::field("folderId", &R::folder_id), json::field("discovered", &R::discovered),
            json::field("indexed", &R::indexed),    json::field("ready", &R::ready),
            json::field("revision", &R::revision),  json::field("state", &R::state)};
    }

    void serialize(std::string& out) const;
    static std::expected<LocalFolderStats, json::ReadError> deserialize(
        const nlohmann::json& value);
    bool operator==(const LocalFolderStats&) const = default;
};

// One track of a user's library manifest.
struct LibraryManifestEntry {
    std::string track_id;
    std::string folder_id;
    std::string source_relative_path;
    std::uint64_t bytes = 0;
    json::u128 modified_at_ms = 0;
    std::optional<std::string> genre;
    bool available = false;
    bool offered = false;
    // 0 when an object lacks it or an array ends after `offered`.
    std::uint16_t scanner_version = 0;

    static constexpr std::string_view json_name = "LibraryManifestEntry";
    static constexpr auto json_fields() {
        using R = LibraryManifestEntry;
        return std::tuple{json::field("trackId", &R::track_id),
                          json::field("folderId", &R::folder_id),
                          json::field("sourceRelativePath", &R::source_relative_path),
                          json::field("bytes", &R::bytes),
                          json::field("modifiedAtMs", &R::modified_at_ms),
                          json::field("genre", &R::genre),
                          json::field("available", &R::available),
                          json::field("offered", &R::offered),
                          json::field_with_default("scannerVersion", &R::scanner_version)};
    }

    void serialize(std::string& out) const;
    static std::expected<LibraryManifestEntry, json::ReadError> deserialize(
        const nlohmann::json& value);
    bool operator==(const LibraryManifestEntry&) const = default;
};

// The manifest file's whole content: "[", the entries separated by ",", "]".
void manifest_entries_to_json(std::span<const LibraryManifestEntry> entries, std::string& out);

// Reads a manifest file's whole text. A failure's display() carries the line
// and column, the text `p2p_load_library_manifest` answers.
std::expected<std::vector<LibraryManifestEntry>, json::ReadError> manifest_entries_from_json(
    std::string_view text);

}  // namespace selvras
