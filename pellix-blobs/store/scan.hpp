// Folder imports: the name each file gets inside the collection, and the
// walk that finds the files.
//
//   FolderScan scan("/music/crates", "crates");
//   auto items = collect_scan_results(scan);   // walk order, failures kept
//
// A name is the file's path below the scanned folder, its parts joined with
// "/" (on every platform), behind the prefix and a "/" when there is one.
// Only plain parts are accepted: valid UTF-8, without "/" or "\". The walk
// goes depth first, does not follow symbolic links and gives only regular
// files (links, sockets and pipes are left out: reading a pipe would wait
// for a writer that may never come).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pellix-blobs/store/errors.hpp"

namespace pellix::blobs {

struct ScannedFile {
    std::string name;           // inside the collection
    std::filesystem::path path;  // to import it from
    friend bool operator==(const ScannedFile&, const ScannedFile&) = default;
};

// The plain parts of a relative path, in order. Fails with "invalid
// character in path" (not UTF-8) or "invalid path component {}" (a part
// holding "/" or "\" as a quoted string; a root, "." or ".." as RootDir,
// CurDir or ParentDir).
std::expected<std::vector<std::string>, IoError> path_to_parts(const std::filesystem::path& relative);

class FolderScan {
public:
    FolderScan(std::filesystem::path root, std::optional<std::string> prefix);

    // The next file, or the next failure (of the walk, or of a file's name);
    // none at the end of the walk.
    std::optional<std::expected<ScannedFile, IoError>> next();

private:
    std::optional<std::expected<ScannedFile, IoError>> named(const std::filesystem::path& path) const;

    std::filesystem::path root_;
    std::optional<std::string> prefix_;
    bool started_ = false;
    std::vector<std::filesystem::directory_iterator> open_;  // the folders being read, innermost last
};

// Every item of the scan, failures included, in walk order.
std::vector<std::expected<ScannedFile, IoError>> collect_scan_results(FolderScan& scan);

}  // namespace pellix::blobs
