// The node's identity: its Ed25519 secret seed, kept as exactly 32 raw bytes
// in "identity.key" in the node folder, so the node keeps its identifier
// across restarts.
//
// The file is only ever created, never replaced: a new key is written under
// a temporary name, synced and linked into place (mode 0600, the owner
// alone), so a crash leaves either no key or the whole key, and a key that
// another start wrote meanwhile is kept. A file that exists but cannot be
// read, or has any length but 32, fails the start and is left as it is: the
// DJ's identifier is never replaced behind their back.
//
// Blocking; call on the blocking pool. Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "pellix/base/key.hpp"

namespace selvras::p2p {

inline constexpr std::string_view identity_file_name = "identity.key";

// The key in `node_folder` (which must exist), made and stored when there is
// none. Failures: "invalid local P2P identity" for a file of the wrong
// length, the operating system's text for a file that cannot be read or
// written.
std::expected<pellix::SecretKey, std::string> load_or_create_identity(const std::filesystem::path& node_folder);

}  // namespace selvras::p2p
