// Small file operations the media library needs beyond the standard library:
// reading the head of a media file without following a link or blocking on a
// special file, and replacing a file so that a crash leaves either the old or
// the new content in place, never a mix.
//
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <system_error>

namespace selvras {

// What the file system tells of one file.
struct FileStat {
    std::uint64_t size = 0;
    std::int64_t modified_seconds = 0;  // since 1970-01-01 00:00 UTC, negative before
    std::uint32_t modified_nanos = 0;
    bool is_folder = false;
    bool is_regular_file = false;
};

// The metadata of the file at `path`; `follow_links` describes a link's
// target instead of the link.
std::expected<FileStat, std::error_code> file_stat(const std::string& path, bool follow_links);

// Reads the first bytes of the regular file at `path` into `buffer` with one
// read request and answers how many arrived. A link in the last component, a
// folder or any other kind of file fails.
std::expected<std::size_t, std::error_code> read_file_head(const std::string& path, std::span<std::uint8_t> buffer);

// The whole content of a file.
std::expected<std::string, std::error_code> read_whole_file(const std::string& path);

// A file being written from nothing: created (the name must not exist),
// appended to, then synced and closed by `finish`. Dropped without `finish`,
// or after any failure, it is removed, so no partial file stays behind.
// Move-only; one thread at a time.
class NewFile {
public:
    // `exact_mode`: the new file's permission bits exactly (the process's
    // umask does not narrow them); 0644 less the umask otherwise.
    static std::expected<NewFile, std::error_code> create(const std::string& path,
                                                          std::optional<std::uint32_t> exact_mode = std::nullopt);
    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&&) = delete;
    NewFile(const NewFile&) = delete;
    ~NewFile();

    std::error_code append(std::span<const std::uint8_t> bytes);
    // Syncs the content to disk and closes the file.
    std::error_code finish();

private:
    NewFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    void discard();

    std::string path_;
    int fd_ = -1;
};

// Creates `path` (it must not exist), writes `bytes` into it and syncs it to
// disk. On failure the partial file is removed.
std::error_code write_new_file_synced(const std::string& path, std::span<const std::uint8_t> bytes);
// The same with exactly `exact_mode` as the new file's permission bits (the
// process's umask does not narrow them), for files that must be executable
// by their owner alone.
std::error_code write_new_file_synced(const std::string& path, std::span<const std::uint8_t> bytes,
                                      std::uint32_t exact_mode);

// Renames `from` over `to` and syncs the folder that holds `to`, so the new
// name survives a crash.
std::error_code replace_file_synced(const std::string& from, const std::string& to);

// Replaces the file at `path` whole with `bytes` (mode 0644): written and
// synced under a temporary name beside it, then renamed over it, so a reader
// or a crash finds either the old content or the new. The folder must exist;
// a failure leaves no temporary file behind.
std::error_code replace_file_contents(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace selvras
