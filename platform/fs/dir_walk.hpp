// A depth-first walk over a folder tree, as the media library's scans and
// count need it.
//
// The root comes first (followed when it is itself a link), then each folder
// is yielded before its contents, the entries of a folder in the order the
// file system lists them (nothing is sorted). Links are yielded as links and
// never entered. A folder that cannot be opened or listed yields an error
// entry carrying its path, and the walk goes on with the rest of the tree.
// At most `max_open` folders are held open at once: going deeper reads the
// rest of the oldest open folder into memory first, so the order does not
// change.
//
// An entry's size and time are not read during the walk (the listing gives
// only names and kinds); `stat` asks for them, relative to the open parent
// folder where there is one.
//
// One thread at a time. The current entry's texts are valid until `next`.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/fs/file_io.hpp"

namespace selvras {

enum class WalkKind : std::uint8_t { folder, file, link, other, error };

class DirWalker {
public:
    static constexpr std::size_t default_max_open = 10;

    explicit DirWalker(std::string root, std::size_t max_open = default_max_open);
    ~DirWalker();
    DirWalker(const DirWalker&) = delete;
    DirWalker& operator=(const DirWalker&) = delete;

    // Moves to the next entry; false when the walk has ended.
    bool next();

    WalkKind kind() const { return kind_; }
    // For an error entry: why the folder at `path()` could not be read.
    const std::error_code& error() const { return error_; }
    // The root text as given, then each name below it joined with '/'.
    std::string_view path() const { return path_; }
    // The entry's own name; the whole path for the root and error entries.
    std::string_view name() const { return std::string_view(path_).substr(name_offset_); }
    // 0 for the root.
    std::size_t depth() const { return depth_; }

    // The current entry's metadata; `follow_links` resolves a link to its
    // target instead of describing the link.
    std::expected<FileStat, std::error_code> stat(bool follow_links) const;

    // Leaves the contents of the current folder out of the walk.
    void skip_current_folder() { descend_ = false; }

private:
    struct Frame;
    void push_folder();
    void buffer_oldest_open_frame();
    bool set_error(std::error_code error);
    bool folder_error(std::size_t path_length, std::error_code error);

    std::string root_;
    std::size_t max_open_;
    std::size_t open_count_ = 0;
    std::vector<Frame> stack_;
    std::string path_;
    std::size_t name_offset_ = 0;
    std::size_t depth_ = 0;
    WalkKind kind_ = WalkKind::error;
    std::error_code error_;
    bool started_ = false;
    bool descend_ = false;
    // The descriptor the current entry's name is relative to (-1: use the
    // whole path).
    int parent_fd_ = -1;
};

}  // namespace selvras
