#include "tulm/page_store/file_backend.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tulm {

namespace {

IoError os_error(std::error_code ec) { return IoError::from_errno(ec.value()); }

}  // namespace

FileBackend::FileBackend(selvras::LockedFile file) : file_(std::move(file)) {
    // Without a map every read copies, as before; nothing else depends on it.
    auto len = file_.size();
    if (!len) return;
    // Where that much address space cannot be had (a limit on it, or a
    // process under a tool such as valgrind), a smaller range still serves
    // the file's first bytes in place.
    for (uint64_t reserve = std::max(MAP_RESERVE, *len); reserve >= MIN_MAP_RESERVE; reserve /= 2) {
        if (auto map = selvras::FileMap::create(file_, reserve, *len)) {
            map_ = std::move(*map);
            return;
        }
    }
}

std::expected<std::unique_ptr<FileBackend>, DatabaseError> FileBackend::create(selvras::LockedFile file) {
    if (std::error_code ec = file.try_lock_exclusive()) {
        // `file` closes as it goes out of scope.
        if (selvras::is_lock_held_elsewhere(ec)) return std::unexpected(DatabaseError::database_already_open());
        return std::unexpected(DatabaseError(StorageError::io(os_error(ec))));
    }
    return std::unique_ptr<FileBackend>(new FileBackend(std::move(file)));
}

std::expected<std::unique_ptr<FileBackend>, DatabaseError> FileBackend::open(const std::filesystem::path& path) {
    auto file = selvras::LockedFile::open_read_write_create(path);
    if (!file) return std::unexpected(DatabaseError(StorageError::io(os_error(file.error()))));
    return create(std::move(*file));
}

std::string FileBackend::debug_string() const { return fmt::format("FileBackend {{ file: {} }}", file_.debug_string()); }

std::expected<uint64_t, IoError> FileBackend::len() const {
    auto size = file_.size();
    if (!size) return std::unexpected(os_error(size.error()));
    return *size;
}

std::expected<void, IoError> FileBackend::read(uint64_t offset, std::span<uint8_t> out) const {
    size_t done = 0;
    while (done < out.size()) {
        auto n = file_.read_at(offset + done, out.subspan(done));
        if (!n) return std::unexpected(os_error(n.error()));
        if (*n == 0) {
            // The file ends before the range does; retrying would never end.
            return std::unexpected(IoError::unexpected_eof(fmt::format(
                "read of {} bytes at offset {} ran past the end of the file after {} bytes", out.size(),
                offset, done)));
        }
        done += *n;
    }
    return {};
}

std::expected<void, IoError> FileBackend::set_len(uint64_t len) const {
    if (map_ && len < map_->mapped_len()) {
        // Before the file: no mapped byte may lie past its end. A failure
        // leaves the old pages mapped; a read of them then meets the fault
        // handler instead of the end of the file.
        (void)map_->follow(len);
    }
    if (std::error_code ec = file_.set_len(len)) return std::unexpected(os_error(ec));
    // A map that cannot grow keeps serving what it has; reads past it copy.
    if (map_ && len > map_->mapped_len()) (void)map_->follow(len);
    return {};
}

std::expected<void, IoError> FileBackend::sync_data(bool) const {
    if (std::error_code ec = file_.sync_data()) return std::unexpected(os_error(ec));
    return {};
}

std::expected<void, IoError> FileBackend::write(uint64_t offset, std::span<const uint8_t> data) const {
    size_t done = 0;
    while (done < data.size()) {
        auto n = file_.write_at(offset + done, data.subspan(done));
        if (!n) return std::unexpected(os_error(n.error()));
        if (*n == 0) return std::unexpected(IoError::other("the file accepted no bytes"));
        done += *n;
    }
    return {};
}

std::expected<void, IoError> FileBackend::write_gathered(uint64_t offset,
                                                         std::span<const std::span<const uint8_t>> parts) const {
    // Gathers as many parts as one call takes; a short write continues from
    // the first part not written in full.
    std::vector<std::span<const uint8_t>> rest(parts.begin(), parts.end());
    size_t first = 0;
    while (first < rest.size()) {
        if (rest[first].empty()) {
            ++first;
            continue;
        }
        const size_t n = std::min(rest.size() - first, selvras::LockedFile::max_gather());
        auto written = file_.write_gathered_at(offset, std::span(rest).subspan(first, n));
        if (!written) return std::unexpected(os_error(written.error()));
        if (*written == 0) return std::unexpected(IoError::other("the file accepted no bytes"));
        offset += *written;
        size_t left = *written;
        while (left > 0) {
            const size_t take = std::min(left, rest[first].size());
            rest[first] = rest[first].subspan(take);
            left -= take;
            if (rest[first].empty()) ++first;
        }
    }
    return {};
}

}  // namespace tulm
