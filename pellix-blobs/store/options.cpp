/*
 * Builds random names for temporary files and maps each owned file kind to a display name and a
 * path. It also runs a DeleteSet's deletion pass, turning each stored hash and kind into its owned
 * path before removing that file.
 */
#include "pellix-blobs/store/options.hpp"

#include <fmt/format.h>

#include <random>

#include "pellix-blobs/util/log.hpp"

namespace pellix::blobs {

std::filesystem::path PathOptions::temp_file_name() const {
    // Each thread gets one generator, seeded once from eight random_device draws, so threads share
    // no state and need no lock.
    thread_local std::mt19937_64 rng([] {
        std::random_device dev;
        std::seed_seq seed{dev(), dev(), dev(), dev(), dev(), dev(), dev(), dev()};
        return std::mt19937_64(seed);
    }());
    const uint64_t a = rng(), b = rng();
    // Each draw prints as 16 zero-padded hex digits. For example, a = 0x1f and b = 0 give
    // 000000000000001f0000000000000000.temp.
    return temp_path / fmt::format("{:016x}{:016x}.temp", a, b);
}

std::string_view to_string(OwnedFileKind kind) {
    switch (kind) {
        case OwnedFileKind::Outboard: return "Outboard";
        case OwnedFileKind::Data: return "Data";
        case OwnedFileKind::Sizes: return "Sizes";
    }
    // Reached only for a value outside the three named kinds.
    return "?";
}

std::filesystem::path owned_path(const PathOptions& paths, const Hash& hash, OwnedFileKind kind) {
    switch (kind) {
        case OwnedFileKind::Outboard: return paths.owned_outboard_path(hash);
        case OwnedFileKind::Data: return paths.owned_data_path(hash);
        case OwnedFileKind::Sizes: return paths.owned_sizes_path(hash);
    }
    return {};
}

void DeleteSet::apply_and_clear(const PathOptions& paths, selvras::fs::FileSystem& fs) {
    for (const auto& [hash, kind] : set_) {
        log::debug("pellix_blobs::store", "deleting {} for {}", to_string(kind), hash.to_hex());
        const auto path = owned_path(paths, hash, kind);
        // Each entry's failure is handled on its own inside the loop, so one path that cannot be
        // removed does not stop deletion of the rest.
        if (auto ec = fs.remove_file(path); ec && !selvras::fs::is_not_found(ec)) {
            log::warn("pellix_blobs::store", "failed to delete {} {}: {}", to_string(kind), path.string(),
                      ec.message());
        }
    }
    set_.clear();
}

}  // namespace pellix::blobs
