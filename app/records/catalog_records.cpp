/*
 * Each record's serialize and deserialize pass to the JSON codec's generic write_record and
 * from_value_tree, which work from the record's json_fields table. The two manifest functions do
 * the same for a whole array, with write_list and from_json_text.
 */
#include "app/records/catalog_records.hpp"

namespace selvras {

void LocalCatalogEntry::serialize(std::string& out) const {
    json::write_record(out, *this);
}

std::expected<LocalCatalogEntry, json::ReadError> LocalCatalogEntry::deserialize(
    const nlohmann::json& value) {
    return json::from_value_tree<LocalCatalogEntry>(value);
}

void LocalFolderStats::serialize(std::string& out) const {
    json::write_record(out, *this);
}

std::expected<LocalFolderStats, json::ReadError> LocalFolderStats::deserialize(
    const nlohmann::json& value) {
    return json::from_value_tree<LocalFolderStats>(value);
}

void LibraryManifestEntry::serialize(std::string& out) const {
    json::write_record(out, *this);
}

std::expected<LibraryManifestEntry, json::ReadError> LibraryManifestEntry::deserialize(
    const nlohmann::json& value) {
    return json::from_value_tree<LibraryManifestEntry>(value);
}

void manifest_entries_to_json(std::span<const LibraryManifestEntry> entries, std::string& out) {
    json::write_list(out, entries);
}

std::expected<std::vector<LibraryManifestEntry>, json::ReadError> manifest_entries_from_json(
    std::string_view text) {
    return json::from_json_text<std::vector<LibraryManifestEntry>>(text);
}

}  // namespace selvras
