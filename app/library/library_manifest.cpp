/*
 * Validates, writes and reads a user's library manifest, which is a JSON array of entries. A save
 * checks the count and every entry, then takes that user's lock from a process-wide KeyedLocks. On
 * a blocking job it creates the parent folders and writes the array in pieces into a randomly
 * named temporary file, which then replaces the manifest. A read answers an empty list when the
 * file cannot be read or the read job fails, and an error only when the text does not parse.
 */
#include "app/library/library_manifest.hpp"

#include <unistd.h>

#include <random>
#include <system_error>

#include <fmt/format.h>

#include "app/library/keyed_locks.hpp"
#include "app/library/library_paths.hpp"
#include "app/library/media_files.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/runtime/runtime.hpp"

namespace selvras::library {

namespace {

constexpr const char* background_task_failed = "background task failed";

// One KeyedLocks for the whole process, made on the first call.
KeyedLocks& manifest_locks() {
    static KeyedLocks locks;
    return locks;
}

// Splits on '/' and reports any component that is exactly ".."; "a/../b" and ".." match, "a/..b"
// does not. The loop runs while start <= size, so a trailing component is checked too.
bool has_parent_component(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

// A name no other save uses: the manifest's name, a random part, ".json.tmp".
std::filesystem::path temporary_path(const std::filesystem::path& manifest) {
    // Seeded once per thread; the 64-bit draw becomes 16 hex digits, so "lib.json" becomes
    // "lib.<16 hex digits>.json.tmp" in the same folder as the manifest.
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::filesystem::path temp = manifest;
    temp.replace_filename(
        fmt::format("{}.{:016x}.json.tmp", manifest.stem().native(), static_cast<std::uint64_t>(random())));
    return temp;
}

}  // namespace

// The relative path must be non-empty, within MAX_MANIFEST_RELATIVE_PATH, not start with '/', and
// contain no ".." component.
bool is_valid_manifest_entry(const LibraryManifestEntry& entry) {
    const std::string& relative = entry.source_relative_path;
    return is_valid_identity(entry.track_id) && is_valid_identity(entry.folder_id) && !relative.empty() &&
           relative.size() <= MAX_MANIFEST_RELATIVE_PATH && relative.front() != '/' &&
           !has_parent_component(relative);
}

std::string invalid_manifest_path_error() { return "invalid manifest path"; }

std::expected<void, std::string> write_library_manifest(const std::filesystem::path& path,
                                                        std::span<const LibraryManifestEntry> entries) {
    // replace_filename keeps the manifest's folder, so the temporary file is replaced into place
    // within one folder.
    std::filesystem::path temp = temporary_path(path);
    auto file = NewFile::create(temp.native());
    if (!file) return std::unexpected(file.error().message());
    // Written in pieces as it is serialised, so a large list never needs
    // its whole text in memory.
    constexpr std::size_t piece = 1 << 20;
    std::string json;
    json.reserve(piece + 4096);
    auto flush = [&]() -> std::error_code {
        std::error_code error = file->append(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
        json.clear();
        return error;
    };
    json += '[';
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) json += ',';
        entries[i].serialize(json);
        // Each time the text reaches 1 MiB it is appended to the file and cleared.
        if (json.size() >= piece) {
            if (std::error_code error = flush()) return std::unexpected(error.message());
        }
    }
    json += ']';
    // The closing bracket and any remainder are written before the file is finished.
    if (std::error_code error = flush()) return std::unexpected(error.message());
    if (std::error_code error = file->finish()) return std::unexpected(error.message());
    if (std::error_code error = replace_file_synced(temp.native(), path.native())) {
        // The previous manifest stays; a failed save leaves no file behind.
        ::unlink(temp.c_str());
        return std::unexpected(error.message());
    }
    return {};
}

std::expected<std::vector<LibraryManifestEntry>, std::string> read_library_manifest_file(
    const std::filesystem::path& path) {
    auto text = read_whole_file(path.native());
    // A file that cannot be read, including one never saved, reads as an empty manifest; only text
    // that fails to parse is an error.
    if (!text) return std::vector<LibraryManifestEntry>{};
    auto entries = manifest_entries_from_json(*text);
    if (!entries) return std::unexpected(entries.error().display());
    return std::move(*entries);
}

rt::awaitable<std::expected<void, std::string>> p2p_save_library_manifest(AppHandle& app, std::string user_id,
                                                                          std::vector<LibraryManifestEntry> entries) {
    // The count and every entry are checked before any lock is taken or any file is touched.
    if (entries.size() > MAX_MANIFEST_ENTRIES) co_return std::unexpected(std::string("invalid library manifest"));
    for (const LibraryManifestEntry& entry : entries) {
        if (!is_valid_manifest_entry(entry)) co_return std::unexpected(std::string("invalid library manifest"));
    }
    auto path = library_manifest_path(app, user_id);
    if (!path) co_return std::unexpected(path.error());
    // The save creates the parent folder, so the path must have one.
    if (!path->has_parent_path()) co_return std::unexpected(invalid_manifest_path_error());

    // Saves of one user run one after another, in the order they arrive.
    std::shared_ptr<KeyedLocks::Lock> lock = manifest_locks().get(user_id);
    auto held = co_await lock->lock();

    auto job = rt::spawn_blocking([path = std::move(*path), entries = std::move(entries)]()
                                      -> std::expected<void, std::string> {
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        if (error) return std::unexpected(error.message());
        return write_library_manifest(path, entries);
    });
    auto written = co_await job.join();
    if (!written) co_return std::unexpected(std::string(background_task_failed));
    co_return std::move(*written);
}

rt::awaitable<std::expected<std::vector<LibraryManifestEntry>, std::string>> read_library_manifest(
    AppHandle& app, std::string identity) {
    // identity picks the manifest file; a path error is passed up as it is.
    auto path = library_manifest_path(app, identity);
    if (!path) co_return std::unexpected(path.error());
    auto job = rt::spawn_blocking([path = std::move(*path)] { return read_library_manifest_file(path); });
    auto read = co_await job.join();
    // A failed read task counts as an unreadable file.
    if (!read) co_return std::vector<LibraryManifestEntry>{};
    co_return std::move(*read);
}

}  // namespace selvras::library
