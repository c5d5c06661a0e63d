/*
 * Out-of-line JSON writing and reading for the two scanned-file records. Each call hands the whole
 * record to the shared codec, which works from the field list the type declares.
 */
#include "app/records/scanned_file.hpp"

namespace selvras {

void MediaMetadata::serialize(std::string& out) const {
    json::write_record(out, *this);
}

std::expected<MediaMetadata, json::ReadError> MediaMetadata::deserialize(
    const nlohmann::json& value) {
    return json::from_value_tree<MediaMetadata>(value);
}

void LocalAudioFile::serialize(std::string& out) const {
    json::write_record(out, *this);
}

std::expected<LocalAudioFile, json::ReadError> LocalAudioFile::deserialize(
    const nlohmann::json& value) {
    return json::from_value_tree<LocalAudioFile>(value);
}

}  // namespace selvras
