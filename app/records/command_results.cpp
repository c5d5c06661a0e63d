/*
 * Gives each command-result and event-payload record its serialize method, which appends the
 * record's compact JSON object to `out` by passing the whole record to json::write_record.
 * Existing text in `out` is kept, and nothing is cleared first. That call walks the type's
 * json_fields table, so the keys, their order and the value types come entirely from the header.
 * Adding or reordering a field there changes this output with no edit here.
 */
#include "app/records/command_results.hpp"

namespace selvras {

void P2pStartStatus::serialize(std::string& out) const {
    json::write_record(out, *this);
}
void SharedFileTicket::serialize(std::string& out) const {
    json::write_record(out, *this);
}
void DownloadedFile::serialize(std::string& out) const {
    json::write_record(out, *this);
}
void DeltaScanSummary::serialize(std::string& out) const {
    json::write_record(out, *this);
}
void IndexingProfile::serialize(std::string& out) const {
    json::write_record(out, *this);
}
void RecordingLookup::serialize(std::string& out) const {
    json::write_record(out, *this);
}
void BackgroundServiceStatus::serialize(std::string& out) const {
    json::write_record(out, *this);
}
void ChartEntry::serialize(std::string& out) const {
    json::write_record(out, *this);
}
void MediaMetadataItem::serialize(std::string& out) const {
    json::write_record(out, *this);
}
void TransferProgress::serialize(std::string& out) const {
    json::write_record(out, *this);
}
void ScanBatch::serialize(std::string& out) const {
    json::write_record(out, *this);
}
void ScanProgress::serialize(std::string& out) const {
    json::write_record(out, *this);
}
void ScanFileEvent::serialize(std::string& out) const {
    json::write_record(out, *this);
}
void SessionTokens::serialize(std::string& out) const {
    json::write_record(out, *this);
}

}  // namespace selvras
