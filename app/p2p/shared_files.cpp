/*
 * Keeps the list of shared files, keyed by content hash, in memory and in a JSON file in the node
 * folder. load reads that file once, and add rewrites the whole file after each change. admits
 * looks up an entry and reopens its file with identify_without_links to compare identities. A
 * mutex guards the map; serialize_locked expects it held, and admits touches the file system only
 * after find has released it.
 */
#include "app/p2p/shared_files.hpp"

#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/fs/file_io.hpp"

namespace selvras::p2p {

namespace {

// Writes two lowercase digits per byte, the only form from_hex reads back.
std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (auto byte : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", byte);
    return out;
}

// Accepts only lowercase digits and an even length, so "0aff" gives bytes 10 and 255, while "0AFF"
// or "abc" fails and its entry is skipped.
std::optional<std::string> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = digit(text[i]);
        int low = digit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
    }
    return out;
}

}  // namespace

std::shared_ptr<SharedFiles> SharedFiles::load(std::filesystem::path node_folder) {
    // The list's path is fixed here, so add later writes to the same file that load read.
    std::shared_ptr<SharedFiles> files(new SharedFiles(node_folder / shared_files_name));
    auto text = read_whole_file(files->file_.string());
    // A missing or unreadable file gives an empty list.
    if (!text) return files;
    // With exceptions off, bad text parses to a discarded value that is not an array, so a damaged
    // file also gives an empty list.
    auto list = nlohmann::json::parse(*text, nullptr, false);
    if (!list.is_array()) return files;
    for (const auto& item : list) {
        // Paths are kept as hex bytes because they need not be UTF-8.
        if (!item.is_object()) continue;
        auto hash = from_hex(item.value("hash", std::string()));
        auto path = from_hex(item.value("path", std::string()));
        // Each entry whose hash is not 32 bytes or whose path is empty is dropped on its own; the
        // others still load.
        if (!hash || hash->size() != 32 || !path || path->empty()) continue;
        ContentHash key{};
        std::copy(hash->begin(), hash->end(), key.begin());
        // Missing identity fields read as zero.
        FileIdentity identity{item.value("inode", std::uint64_t{0}), item.value("size", std::uint64_t{0}),
                              item.value("modifiedSeconds", std::int64_t{0}),
                              item.value("modifiedNanos", std::uint32_t{0})};
        // A later entry with the same hash overwrites an earlier one.
        files->entries_[key] = Entry{std::filesystem::path(std::move(*path)), identity};
    }
    return files;
}

std::string SharedFiles::serialize_locked() const {
    auto list = nlohmann::json::array();
    for (const auto& [hash, entry] : entries_) {
        const auto& path = entry.file.native();
        list.push_back({{"hash", hex(hash)},
                        {"path", hex(std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()))},
                        {"inode", entry.identity.inode},
                        {"size", entry.identity.size},
                        {"modifiedSeconds", entry.identity.modified_seconds},
                        {"modifiedNanos", entry.identity.modified_nanos}});
    }
    return list.dump();
}

std::error_code SharedFiles::add(const ContentHash& hash, std::filesystem::path file, FileIdentity identity) {
    std::lock_guard lock(mutex_);
    entries_[hash] = Entry{std::move(file), identity};
    const std::string text = serialize_locked();
    // Writes the whole list each time; the error code is empty on success.
    return replace_file_contents(file_.string(),
                                 std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Answers a copy of the entry, so the caller can use it after the lock is released.
std::optional<SharedFiles::Entry> SharedFiles::find(const ContentHash& hash) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(hash);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
}

bool SharedFiles::admits(const ContentHash& hash) const {
    auto entry = find(hash);
    if (!entry) return false;
    // A file that is gone, has become a link or is no longer a regular file fails here and is not
    // admitted.
    auto now = identify_without_links(entry->file);
    return now && *now == entry->identity;
}

}  // namespace selvras::p2p

