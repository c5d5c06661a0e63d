/*
 * Simulates a file system in memory for crash tests. Paths map to shared inodes in a live view and
 * a durable view, and each inode holds its current bytes and its last synced bytes. Writes, syncs,
 * creations, removals, renames, links and copies each count one change through change_locked,
 * which can fail one chosen change or cut off every change from a point on. create_dir_all and
 * write_all count no change. reboot rolls the live view back to the durable one and bumps a
 * generation that stales old handles. One mutex, also taken by SimFile, guards all of this state.
 */
#include "pellix-blobs/store/testing/sim_file_system.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace pellix::blobs::testing {

namespace fs = selvras::fs;

namespace {

std::error_code err(std::errc e) { return std::make_error_code(e); }

}  // namespace

class SimFile final : public fs::File {
public:
    // A handle records the disk generation it was opened in. After a reboot that generation no
    // longer matches, and every read, write, size and sync on the handle fails with io_error.
    SimFile(std::shared_ptr<SimFileSystem> disk, std::shared_ptr<SimFileSystem::Inode> inode, uint64_t generation,
            bool writable, std::filesystem::path path)
        : disk_(std::move(disk)), inode_(std::move(inode)), generation_(generation), writable_(writable),
          path_(std::move(path)) {}

    std::expected<size_t, std::error_code> read_at(uint64_t offset, std::span<uint8_t> out) override {
        std::lock_guard lock(disk_->mutex_);
        // Reads also fail for paths the test has marked unreadable, and reads never count a
        // change.
        if (generation_ != disk_->generation_ || disk_->unreadable_.contains(SimFileSystem::norm(path_))) {
            return std::unexpected(err(std::errc::io_error));
        }
        const auto& data = inode_->data;
        // A read at or past the end returns 0 bytes. Otherwise it returns at most the bytes left:
        // offset 8 on a 10-byte file fills 2 bytes.
        if (offset >= data.size()) return 0;
        size_t n = std::min<uint64_t>(out.size(), data.size() - offset);
        std::memcpy(out.data(), data.data() + offset, n);
        return n;
    }
    std::expected<size_t, std::error_code> write_at(uint64_t offset, std::span<const uint8_t> data) override {
        std::lock_guard lock(disk_->mutex_);
        if (auto e = check_write_locked()) return std::unexpected(e);
        auto& d = inode_->data;
        // Writing past the end grows the file and zero-fills any gap, so 4 bytes at offset 6 on a
        // 2-byte file give a size of 10.
        if (offset + data.size() > d.size()) d.resize(offset + data.size());
        std::copy(data.begin(), data.end(), d.begin() + static_cast<ptrdiff_t>(offset));
        return data.size();
    }
    std::expected<uint64_t, std::error_code> size() override {
        std::lock_guard lock(disk_->mutex_);
        if (generation_ != disk_->generation_) return std::unexpected(err(std::errc::io_error));
        return inode_->data.size();
    }
    std::error_code set_len(uint64_t len) override {
        std::lock_guard lock(disk_->mutex_);
        if (auto e = check_write_locked()) return e;
        inode_->data.resize(len);
        return {};
    }
    std::error_code sync() override {
        std::lock_guard lock(disk_->mutex_);
        if (generation_ != disk_->generation_) return err(std::errc::io_error);
        if (auto e = disk_->change_locked()) return e;
        // Only sync copies the current bytes into synced, and synced is what a reboot keeps,
        // provided the path is also in the durable view.
        inode_->synced = inode_->data;
        return {};
    }
    std::string debug_string() const override { return fmt::format("SimFile {{ path: {:?} }}", path_.string()); }

private:
    // The checks run in a fixed order: stale generation, then read-only handle, then the change
    // counter. A write refused by either of the first two checks therefore counts no change.
    std::error_code check_write_locked() {
        if (generation_ != disk_->generation_) return err(std::errc::io_error);
        if (!writable_) return err(std::errc::bad_file_descriptor);
        return disk_->change_locked();
    }

    std::shared_ptr<SimFileSystem> disk_;
    std::shared_ptr<SimFileSystem::Inode> inode_;
    uint64_t generation_;
    bool writable_;
    std::filesystem::path path_;
};

// Changes are numbered from 0. Once a change's number reaches cut_at, the disk goes dead, and that
// change and every later one fail until reboot. fail_at fails only the change with exactly that
// number, so fail_at 3 fails the fourth change alone.
std::error_code SimFileSystem::change_locked() {
    const uint64_t n = changes_++;
    if (cut_at_ && n >= *cut_at_) dead_ = true;
    if (dead_) return err(std::errc::io_error);
    if (fail_at_ && n == *fail_at_) return err(std::errc::io_error);
    return {};
}

std::expected<std::shared_ptr<fs::File>, std::error_code> SimFileSystem::open(const std::filesystem::path& raw,
                                                                              fs::OpenMode mode) {
    const auto path = norm(raw);
    std::lock_guard lock(mutex_);
    if (dirs_.contains(path)) return std::unexpected(err(std::errc::is_a_directory));
    auto it = live_.find(path);
    std::shared_ptr<Inode> inode;
    if (it != live_.end()) {
        // An existing path reuses its inode, so all handles to one path share the same bytes.
        // CreateNew refuses an existing path.
        if (mode == fs::OpenMode::CreateNew) return std::unexpected(err(std::errc::file_exists));
        inode = it->second;
    } else {
        // Read and ReadWrite need an existing file. Other modes create one, which needs an
        // existing parent folder and counts one change.
        if (mode == fs::OpenMode::Read || mode == fs::OpenMode::ReadWrite) {
            return std::unexpected(err(std::errc::no_such_file_or_directory));
        }
        if (!dir_exists_locked(path.parent_path())) return std::unexpected(err(std::errc::no_such_file_or_directory));
        if (auto e = change_locked()) return std::unexpected(e);
        inode = std::make_shared<Inode>();
        live_[path] = inode;
    }
    return std::make_shared<SimFile>(shared_from_this(), inode, generation_, mode != fs::OpenMode::Read, path);
}

std::error_code SimFileSystem::create_dir_all(const std::filesystem::path& raw) {
    std::lock_guard lock(mutex_);
    // Walks from the path up toward its root and marks each level as a folder. A file at any level
    // refuses the call, but the levels already inserted below it stay marked.
    for (auto p = norm(raw); !p.empty(); p = p.parent_path()) {
        if (live_.contains(p)) return err(std::errc::not_a_directory);
        dirs_.insert(p);
        if (p == p.parent_path()) break;
    }
    return {};
}

std::error_code SimFileSystem::remove_file(const std::filesystem::path& raw) {
    const auto path = norm(raw);
    std::lock_guard lock(mutex_);
    if (dirs_.contains(path)) return err(std::errc::is_a_directory);
    if (!live_.contains(path)) return err(std::errc::no_such_file_or_directory);
    if (auto e = change_locked()) return e;
    // Only the live name goes away. Open handles keep the inode, and the durable view keeps its
    // entry until the folder is synced.
    live_.erase(path);
    return {};
}

std::error_code SimFileSystem::rename(const std::filesystem::path& from_raw, const std::filesystem::path& to_raw) {
    const auto from = norm(from_raw), to = norm(to_raw);
    std::lock_guard lock(mutex_);
    auto it = live_.find(from);
    if (it == live_.end()) return err(std::errc::no_such_file_or_directory);
    // An existing target file is replaced, and its old inode leaves the live view.
    if (dirs_.contains(to)) return err(std::errc::is_a_directory);
    if (!dir_exists_locked(to.parent_path())) return err(std::errc::no_such_file_or_directory);
    if (auto e = change_locked()) return e;
    auto inode = it->second;
    live_.erase(it);
    live_[to] = inode;
    return {};
}

std::error_code SimFileSystem::rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    {
        std::lock_guard lock(mutex_);
        if (live_.contains(norm(to)) || dirs_.contains(norm(to))) return err(std::errc::file_exists);
    }
    return rename(from, to);
}

std::error_code SimFileSystem::hard_link(const std::filesystem::path& from_raw, const std::filesystem::path& to_raw) {
    const auto from = norm(from_raw), to = norm(to_raw);
    std::lock_guard lock(mutex_);
    auto it = live_.find(from);
    if (it == live_.end()) return err(std::errc::no_such_file_or_directory);
    if (live_.contains(to) || dirs_.contains(to)) return err(std::errc::file_exists);
    if (!dir_exists_locked(to.parent_path())) return err(std::errc::no_such_file_or_directory);
    if (auto e = change_locked()) return e;
    // Both names share one inode, so writes through either name show through the other.
    live_[to] = it->second;
    return {};
}

std::error_code SimFileSystem::sync_dir(const std::filesystem::path& raw) {
    const auto dir = norm(raw);
    std::lock_guard lock(mutex_);
    if (!dirs_.contains(dir)) return err(std::errc::no_such_file_or_directory);
    if (auto e = change_locked()) return e;
    // Makes the folder's current names durable. Durable entries directly inside the folder are
    // replaced by the live ones, so removed names vanish and new names appear. Subfolders and
    // deeper files are left untouched.
    std::erase_if(durable_, [&](const auto& kv) { return kv.first.parent_path() == dir; });
    for (const auto& [p, inode] : live_) {
        if (p.parent_path() == dir) durable_[p] = inode;
    }
    return {};
}

std::expected<std::vector<fs::DirEntry>, std::error_code> SimFileSystem::list_dir(const std::filesystem::path& raw) {
    const auto dir = norm(raw);
    std::lock_guard lock(mutex_);
    if (!dirs_.contains(dir)) return std::unexpected(err(std::errc::no_such_file_or_directory));
    std::vector<fs::DirEntry> out;
    for (const auto& [p, inode] : live_) {
        // Lists only direct children, and a folder never lists itself.
        if (p.parent_path() == dir) out.push_back({p.filename().string(), fs::FileType::Regular});
    }
    for (const auto& d : dirs_) {
        if (d.parent_path() == dir && d != dir) out.push_back({d.filename().string(), fs::FileType::Directory});
    }
    return out;
}

std::expected<fs::FileStatus, std::error_code> SimFileSystem::status(const std::filesystem::path& raw, bool) {
    const auto path = norm(raw);
    std::lock_guard lock(mutex_);
    if (dirs_.contains(path)) return fs::FileStatus{fs::FileType::Directory, 0};
    auto it = live_.find(path);
    if (it == live_.end()) return std::unexpected(err(std::errc::no_such_file_or_directory));
    return fs::FileStatus{fs::FileType::Regular, it->second->data.size()};
}

std::expected<fs::CopyKind, std::error_code> SimFileSystem::copy_file(const std::filesystem::path& from_raw,
                                                                     const std::filesystem::path& to_raw,
                                                                     fs::CopySync sync) {
    const auto from = norm(from_raw), to = norm(to_raw);
    std::lock_guard lock(mutex_);
    auto it = live_.find(from);
    if (it == live_.end()) return std::unexpected(err(std::errc::no_such_file_or_directory));
    if (live_.contains(to)) return std::unexpected(err(std::errc::file_exists));
    if (!dir_exists_locked(to.parent_path())) return std::unexpected(err(std::errc::no_such_file_or_directory));
    if (auto e = change_locked()) return std::unexpected(e);
    // The copy gets its own inode. With Synced its bytes count as synced at once; otherwise synced
    // stays empty until a sync. The result is always Copied.
    auto inode = std::make_shared<Inode>();
    inode->data = it->second->data;
    if (sync == fs::CopySync::Synced) inode->synced = inode->data;
    live_[to] = inode;
    return fs::CopyKind::Copied;
}

std::expected<std::filesystem::path, std::error_code> SimFileSystem::canonical(const std::filesystem::path& raw) {
    const auto path = norm(raw);
    std::lock_guard lock(mutex_);
    if (!live_.contains(path) && !dirs_.contains(path)) return std::unexpected(err(std::errc::no_such_file_or_directory));
    return path;
}

void SimFileSystem::reboot() {
    std::lock_guard lock(mutex_);
    live_ = durable_;
    // Inodes are shared with open handles, so resetting their bytes to the synced bytes affects
    // old handles too, though those handles fail on their stale generation anyway.
    for (auto& [p, inode] : live_) inode->data = inode->synced;
    ++generation_;
    // The change count and both fault points are reset, so a test must set them again after each
    // reboot.
    changes_ = 0;
    cut_at_.reset();
    fail_at_.reset();
    dead_ = false;
}

// Returns the current bytes, not the synced ones, without counting a change or checking unreadable
// marks.
std::optional<std::vector<uint8_t>> SimFileSystem::read_all(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    auto it = live_.find(norm(path));
    if (it == live_.end()) return std::nullopt;
    return it->second->data;
}

void SimFileSystem::write_all(const std::filesystem::path& raw, std::vector<uint8_t> bytes, bool durable) {
    const auto path = norm(raw);
    std::lock_guard lock(mutex_);
    auto inode = std::make_shared<Inode>();
    inode->data = std::move(bytes);
    if (durable) inode->synced = inode->data;
    // Puts a fresh inode at the path with no folder check and no change counted, replacing any
    // inode already there. With durable set, the file is already synced and survives a reboot.
    live_[path] = inode;
    if (durable) durable_[path] = inode;
}

}  // namespace pellix::blobs::testing
