// The records the native core sends to the front end: the success values of
// the commands that answer with a record, and the payloads of the five events
// that report long-running work.
//
// Only written, never read back. The front end reads them by key, so the keys,
// their order and each value's JSON type are fixed by the field tables; an
// empty optional is written as null with its key present. A list of records
// is written with json::write_list, and `lookup_recording`'s answer, an
// optional RecordingLookup, with json::write_value (null when nothing
// matched). Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/records/json_codec.hpp"
#include "app/records/scanned_file.hpp"

namespace selvras {

// ---- command results ----

// `p2p_start`.
struct P2pStartStatus {
    // Written under the key "endpointId" as a JSON string; the front end sees the key spelled in
    // json_fields, not the member name.
    std::string endpoint_id;
    // Both limits go through write_value's unsigned integer rule (write_u64), so they appear as
    // plain JSON integers, e.g. "maxWaiting":4.
    std::uint64_t max_waiting = 0;
    std::uint64_t max_active = 0;

    // The JsonRecord concept that write_record is constrained on requires this name; in the codec
    // it is used only to name the type in read error messages such as "struct P2pStartStatus",
    // which only reading produces.
    static constexpr std::string_view json_name = "P2pStartStatus";
    // The tuple's order is the order of the keys in the output:
    // {"endpointId":...,"maxWaiting":...,"maxActive":...}. Each entry comes from json::field, so
    // has_default is false; that flag matters only when reading.
    static constexpr auto json_fields() {
        using R = P2pStartStatus;
        return std::tuple{json::field("endpointId", &R::endpoint_id),
                          json::field("maxWaiting", &R::max_waiting),
                          json::field("maxActive", &R::max_active)};
    }
    // Defined in command_results.cpp; it appends to `out` rather than replacing its contents.
    void serialize(std::string& out) const;
};

// `p2p_share_file`.
struct SharedFileTicket {
    std::string ticket;
    std::string file_name;
    std::uint64_t bytes = 0;
    std::string blake3;  // 52 characters of lower-case base32

    static constexpr std::string_view json_name = "SharedFileTicket";
    static constexpr auto json_fields() {
        using R = SharedFileTicket;
        // Four keys in member order; blake3 is written as a plain JSON string, so nothing here
        // checks its 52-character form.
        return std::tuple{json::field("ticket", &R::ticket), json::field("fileName", &R::file_name),
                          json::field("bytes", &R::bytes), json::field("blake3", &R::blake3)};
    }
    void serialize(std::string& out) const;
};

// `p2p_download_file`.
struct DownloadedFile {
    std::string path;
    std::uint64_t bytes = 0;
    std::string sha256;
    std::string blake3;

    static constexpr std::string_view json_name = "DownloadedFile";
    static constexpr auto json_fields() {
        using R = DownloadedFile;
        // sha256 and blake3 are both JSON strings with no format check; because neither is
        // optional, an unset one is written as "" rather than null.
        return std::tuple{json::field("path", &R::path), json::field("bytes", &R::bytes),
                          json::field("sha256", &R::sha256), json::field("blake3", &R::blake3)};
    }
    void serialize(std::string& out) const;
};

// `p2p_scan_folder_delta`.
struct DeltaScanSummary {
    std::uint64_t total = 0;
    std::uint64_t skipped_files = 0;
    // Written through write_list as a JSON array of strings; an empty vector gives
    // "removedRelativePaths":[] and the key stays present.
    std::vector<std::string> removed_relative_paths;

    static constexpr std::string_view json_name = "DeltaScanSummary";
    static constexpr auto json_fields() {
        using R = DeltaScanSummary;
        return std::tuple{json::field("total", &R::total),
                          json::field("skippedFiles", &R::skipped_files),
                          json::field("removedRelativePaths", &R::removed_relative_paths)};
    }
    void serialize(std::string& out) const;
};

// `p2p_indexing_profile`.
struct IndexingProfile {
    std::uint64_t logical_cores = 0;
    std::uint64_t metadata_workers = 0;
    std::uint64_t p2p_prepare_workers = 0;
    std::uint64_t cooperative_pause_ms = 0;

    static constexpr std::string_view json_name = "IndexingProfile";
    static constexpr auto json_fields() {
        using R = IndexingProfile;
        // All four counts use the unsigned integer rule; a value of 0, the initial value, is
        // written, not omitted.
        return std::tuple{json::field("logicalCores", &R::logical_cores),
                          json::field("metadataWorkers", &R::metadata_workers),
                          json::field("p2pPrepareWorkers", &R::p2p_prepare_workers),
                          json::field("cooperativePauseMs", &R::cooperative_pause_ms)};
    }
    void serialize(std::string& out) const;
};

// `lookup_recording`, when a recording was found.
struct RecordingLookup {
    std::string title;
    std::string artist;
    // The year is text, not a number: a found year is written quoted, e.g. "year":"1999".
    std::optional<std::string> year;
    std::optional<std::string> genre;
    // uint32_t has no writing rule of its own: write_value sends every unsigned integral type
    // through write_u64.
    std::uint32_t score = 0;
    std::string source_url;

    static constexpr std::string_view json_name = "RecordingLookup";
    static constexpr auto json_fields() {
        using R = RecordingLookup;
        return std::tuple{
            json::field("title", &R::title), json::field("artist", &R::artist),
            json::field("year", &R::year),   json::field("genre", &R::genre),
            json::field("score", &R::score), json::field("sourceUrl", &R::source_url)};
    }
    void serialize(std::string& out) const;
};

// `get_background_service_status`.
struct BackgroundServiceStatus {
    bool connected = false;
    std::uint64_t last_success_at = 0;  // Unix seconds; 0 before the first success
    std::optional<std::string> last_error;
    bool autostart_enabled = false;

    static constexpr std::string_view json_name = "BackgroundServiceStatus";
    static constexpr auto json_fields() {
        using R = BackgroundServiceStatus;
        // connected and autostartEnabled are written as JSON true/false; lastSuccessAt is always
        // an integer and never null, unlike lastError.
        return std::tuple{json::field("connected", &R::connected),
                          json::field("lastSuccessAt", &R::last_success_at),
                          json::field("lastError", &R::last_error),
                          json::field("autostartEnabled", &R::autostart_enabled)};
    }
    void serialize(std::string& out) const;
};

// One element of `fetch_chart_sources`' list.
struct ChartEntry {
    std::string genre;
    // The rank goes out as an unsigned integer; nothing here checks that ranks are unique or start
    // at 1.
    std::uint64_t rank = 0;
    std::string title;
    std::string artist;
    std::string source_name;
    std::string source_url;
    std::string source_item_id;
    // These two optional fields are the only ones that can be null in a ChartEntry; every other
    // key always carries a string or an integer.
    std::optional<std::string> image_url;
    std::optional<std::string> published_at;

    static constexpr std::string_view json_name = "ChartEntry";
    static constexpr auto json_fields() {
        using R = ChartEntry;
        // Nine keys in this fixed order; write_list writes a list of these as [{...},{...}], with
        // commas only between elements.
        return std::tuple{json::field("genre", &R::genre),
                          json::field("rank", &R::rank),
                          json::field("title", &R::title),
                          json::field("artist", &R::artist),
                          json::field("sourceName", &R::source_name),
                          json::field("sourceUrl", &R::source_url),
                          json::field("sourceItemId", &R::source_item_id),
                          json::field("imageUrl", &R::image_url),
                          json::field("publishedAt", &R::published_at)};
    }
    void serialize(std::string& out) const;
};

// One element of `p2p_read_media_metadata_batch`' list.
struct MediaMetadataItem {
    std::string path;
    // Written inside this object under "metadata" by whatever rule MediaMetadata's type selects in
    // write_value.
    MediaMetadata metadata;

    static constexpr std::string_view json_name = "MediaMetadataItem";
    static constexpr auto json_fields() {
        using R = MediaMetadataItem;
        return std::tuple{json::field("path", &R::path), json::field("metadata", &R::metadata)};
    }
    void serialize(std::string& out) const;
};

// ---- event payloads ----

// Event names hold only letters, digits, "-", "/", ":" and "_".
inline constexpr std::string_view kTransferProgressEvent = "slv-transfer-progress";
inline constexpr std::string_view kScanBatchEvent = "slv-scan-batch";
inline constexpr std::string_view kScanProgressEvent = "slv-scan-progress";
inline constexpr std::string_view kScanFileEvent = "slv-scan-file";
inline constexpr std::string_view kSessionRefreshedEvent = "slv-background-session-refreshed";

struct TransferProgress {
    std::string transfer_id;
    // "queued", "downloading", "verifying", "completed" or "cancelled"
    std::string phase;
    // receivedBytes is always an integer, while totalBytes may be null; a fraction such as 512 of
    // 2048 bytes, 25%, can be formed only when totalBytes is present.
    std::uint64_t received_bytes = 0;
    std::optional<std::uint64_t> total_bytes;  // null while the size is unknown
    std::uint64_t waiting = 0;
    std::uint64_t active = 0;

    // Pairs this payload with its event name constant; write_record and write_value ignore
    // event_name, so the name never appears in the serialized JSON.
    static constexpr std::string_view event_name = kTransferProgressEvent;
    static constexpr std::string_view json_name = "TransferProgress";
    static constexpr auto json_fields() {
        using R = TransferProgress;
        return std::tuple{json::field("transferId", &R::transfer_id),
                          json::field("phase", &R::phase),
                          json::field("receivedBytes", &R::received_bytes),
                          json::field("totalBytes", &R::total_bytes),
                          json::field("waiting", &R::waiting),
                          json::field("active", &R::active)};
    }
    void serialize(std::string& out) const;
};

struct ScanBatch {
    std::string scan_id;
    // Many files per event; an empty batch serializes as "files":[], and each element is written
    // by LocalAudioFile's own rule.
    std::vector<LocalAudioFile> files;

    static constexpr std::string_view event_name = kScanBatchEvent;
    static constexpr std::string_view json_name = "ScanBatch";
    static constexpr auto json_fields() {
        using R = ScanBatch;
        return std::tuple{json::field("scanId", &R::scan_id), json::field("files", &R::files)};
    }
    void serialize(std::string& out) const;
};

struct ScanProgress {
    std::string scan_id;
    std::uint64_t scanned = 0;  // files handled so far

    static constexpr std::string_view event_name = kScanProgressEvent;
    static constexpr std::string_view json_name = "ScanProgress";
    static constexpr auto json_fields() {
        using R = ScanProgress;
        // scanned is a running count sent as an unsigned integer; the payload carries no total.
        return std::tuple{json::field("scanId", &R::scan_id), json::field("scanned", &R::scanned)};
    }
    void serialize(std::string& out) const;
};

struct ScanFileEvent {
    std::string scan_id;
    // A single file, nested as one value under "file", unlike ScanBatch's list.
    LocalAudioFile file;

    static constexpr std::string_view event_name = kScanFileEvent;
    static constexpr std::string_view json_name = "ScanFileEvent";
    static constexpr auto json_fields() {
        using R = ScanFileEvent;
        return std::tuple{json::field("scanId", &R::scan_id), json::field("file", &R::file)};
    }
    void serialize(std::string& out) const;
};

struct SessionTokens {
    // Both tokens are written in full as JSON strings into the event payload.
    std::string access_token;
    std::string refresh_token;

    static constexpr std::string_view event_name = kSessionRefreshedEvent;
    static constexpr std::string_view json_name = "SessionTokens";
    static constexpr auto json_fields() {
        using R = SessionTokens;
        // Two required string keys; because neither is optional, empty tokens are written as "".
        return std::tuple{json::field("accessToken", &R::access_token),
                          json::field("refreshToken", &R::refresh_token)};
    }
    void serialize(std::string& out) const;
};

}  // namespace selvras
