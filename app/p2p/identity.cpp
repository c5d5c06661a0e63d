/*
 * Loads the node's secret seed from the node folder, or generates one and stores it without ever
 * overwriting an existing file. store_new_key writes the seed, synced, under a random temporary
 * name and hard-links it to the final name, so the name only ever appears on a whole file.
 * load_or_create_identity reads first; when no file exists it creates one, and it rereads if
 * another start linked its key first.
 */
#include "app/p2p/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>
#include <span>

#include "app/p2p/os_errors.hpp"
#include "platform/fs/file_io.hpp"

namespace selvras::p2p {

namespace {

constexpr std::uint32_t owner_only = 0600;

std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code sync_folder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    std::error_code error;
    if (::fsync(fd) != 0) error = last_error();
    ::close(fd);
    return error;
}

// Stores `key` as the identity file unless one appeared meanwhile; answers
// whether ours is the one in place.
std::expected<bool, std::error_code> store_new_key(const std::filesystem::path& node_folder,
                                                   const pellix::SecretKey& key) {
    const auto target = node_folder / identity_file_name;
    std::random_device random;
    // A random hidden name, so concurrent starts do not share a temporary file.
    const auto temporary =
        node_folder / fmt::format(".{}.{:08x}{:08x}.tmp", identity_file_name, random(), random());
    const auto& seed = key.to_bytes();
    // Created with mode 0600 and synced before the link, so the linked name never points at a
    // partial seed or at one other users could read.
    if (auto error = write_new_file_synced(temporary.string(), std::span<const std::uint8_t>(seed), owner_only)) {
        return std::unexpected(error);
    }
    // A link, unlike a rename, never replaces a file that is there.
    int linked = ::link(temporary.c_str(), target.c_str());
    std::error_code link_error = linked == 0 ? std::error_code{} : last_error();
    ::unlink(temporary.c_str());
    if (link_error == std::errc::file_exists) return false;
    if (link_error) return std::unexpected(link_error);
    // Makes the new name durable; the key is reported as stored only after this step.
    if (auto error = sync_folder(node_folder)) return std::unexpected(error);
    return true;
}

}  // namespace

std::expected<pellix::SecretKey, std::string> load_or_create_identity(const std::filesystem::path& node_folder) {
    const auto path = (node_folder / identity_file_name).string();
    // Two passes: the second reads the key that another start linked first. If that pass also
    // fails to produce a key, the loop ends with the invalid-identity text.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto bytes = read_whole_file(path);
        if (bytes) {
            if (bytes->size() != 32) return std::unexpected(std::string("invalid local P2P identity"));
            std::array<std::uint8_t, 32> seed{};
            std::copy(bytes->begin(), bytes->end(), seed.begin());
            auto key = pellix::SecretKey::from_bytes(seed);
            // Wipes the file's bytes and the seed copy once the key holds them.
            std::fill(bytes->begin(), bytes->end(), '\0');
            seed.fill(0);
            return key;
        }
        // Any error other than a missing file, e.g. permission denied, fails the start without
        // creating a new key.
        if (bytes.error() != std::errc::no_such_file_or_directory) return std::unexpected(os_error_text(bytes.error()));
        auto key = pellix::SecretKey::generate();
        auto stored = store_new_key(node_folder, key);
        if (!stored) return std::unexpected(os_error_text(stored.error()));
        if (*stored) return key;
        // Another start stored its key first: that one is the identity.
    }
    return std::unexpected(std::string("invalid local P2P identity"));
}

}  // namespace selvras::p2p
