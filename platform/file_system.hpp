// Files and folders behind one interface, so that code which must survive a
// power cut (the blob store) can run over a simulated disk in its tests.
//
// `FileSystem` names paths; `File` is one open file with positioned reads and
// writes. Every call is one step that either happened or failed with the
// system's error code: short transfers are possible (callers loop), EINTR is
// retried inside. Durability follows POSIX: a write reaches stable storage
// only with `File::sync`; a new, renamed or removed name only with
// `FileSystem::sync_dir` of its folder.
//
// `os_file_system()` is the real one (Linux calls). Both kinds may be used
// from any thread; one `File` may be read and written by several threads at
// once (positioned calls carry their offset).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace selvras::fs {

class File {
public:
    virtual ~File() = default;

    // Bytes transferred by one positioned call; 0 from a read means the end.
    virtual std::expected<size_t, std::error_code> read_at(uint64_t offset, std::span<uint8_t> out) = 0;
    virtual std::expected<size_t, std::error_code> write_at(uint64_t offset, std::span<const uint8_t> data) = 0;
    virtual std::expected<uint64_t, std::error_code> size() = 0;
    virtual std::error_code set_len(uint64_t len) = 0;
    // Data and metadata to stable storage.
    virtual std::error_code sync() = 0;
    virtual std::string debug_string() const = 0;
};

enum class OpenMode : uint8_t {
    Read,             // existing file, read only
    ReadWrite,        // existing file
    ReadWriteCreate,  // created when absent, never truncated
    CreateNew,        // read and write; fails with file_exists when the name is taken
};

enum class FileType : uint8_t { Regular, Directory, Symlink, Other };

struct FileStatus {
    FileType type = FileType::Other;
    uint64_t size = 0;
};

struct DirEntry {
    std::string name;
    FileType type = FileType::Other;  // of the entry itself; links are not followed
};

// How `copy_file` made the copy.
enum class CopyKind : uint8_t { Reflinked, Copied };
// Whether `copy_file` syncs the new file before it returns: `Synced` for a
// copy that something durable will point at, `Unsynced` for one that the
// caller syncs itself or that needs no more than `cp` gives (syncing a large
// copy costs the time of writing it to the disk, several times the copy).
enum class CopySync : uint8_t { Synced, Unsynced };

class FileSystem {
public:
    virtual ~FileSystem() = default;

    virtual std::expected<std::shared_ptr<File>, std::error_code> open(const std::filesystem::path& path,
                                                                       OpenMode mode) = 0;
    // Creates the folder and its missing parents; an existing folder is fine.
    virtual std::error_code create_dir_all(const std::filesystem::path& path) = 0;
    virtual std::error_code remove_file(const std::filesystem::path& path) = 0;
    // Renames, replacing a file at `to`.
    virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // Renames only when nothing is at `to` (file_exists otherwise).
    virtual std::error_code rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // A second name for the file at `from`; fails with file_exists when `to`
    // is taken, and with cross_device_link across file systems.
    virtual std::error_code hard_link(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    virtual std::error_code sync_dir(const std::filesystem::path& path) = 0;
    virtual std::expected<std::vector<DirEntry>, std::error_code> list_dir(const std::filesystem::path& path) = 0;
    // With `follow_links` a link reports what it points at.
    virtual std::expected<FileStatus, std::error_code> status(const std::filesystem::path& path,
                                                              bool follow_links) = 0;
    // Copies the content of `from` into a new file `to` (which must not
    // exist): shares the blocks where the file system can clone them, else
    // copies the bytes; synced as `sync` asks.
    virtual std::expected<CopyKind, std::error_code> copy_file(const std::filesystem::path& from,
                                                              const std::filesystem::path& to, CopySync sync) = 0;
    // The absolute path with every symbolic link resolved; the file must exist.
    virtual std::expected<std::filesystem::path, std::error_code> canonical(const std::filesystem::path& path) = 0;
    // Whether paths name real files that other processes see (the database
    // opens those itself, with its file lock).
    virtual bool is_os() const { return false; }
};

// The operating system's files.
std::shared_ptr<FileSystem> os_file_system();

// Whether `code` means the name does not exist.
inline bool is_not_found(std::error_code code) { return code == std::errc::no_such_file_or_directory; }

}  // namespace selvras::fs
