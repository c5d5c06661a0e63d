// `p2p_configure_paths`: the DJ's authorised music folders and download
// folder, as canonical paths in `P2pState`.
//
// Each root is canonicalised on the runtime's blocking pool; one that cannot
// be, or that is not a folder, is skipped. Only folders the member picked in
// the folder dialog (or already authorised ones) are accepted, and never the
// file-system root, the home folder or a system folder (folder_grants.hpp):
// a refused root or download folder fails the call before anything changes. The shell's two scopes (file-system
// facility and asset protocol) are then set to exactly the admitted folders,
// so a folder the DJ drops is no longer readable by the page. The download
// folder is created when missing; it joins no scope by itself.
//
// Runs as a task on the runtime (it waits on the blocking pool and the state's
// locks, never holding a lock while paths are resolved).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/folder_grants.hpp"
#include "app/p2p/p2p_state.hpp"
#include "platform/runtime/awaitable.hpp"
#include "platform/shell/app_handle.hpp"

namespace selvras {

// Whether `paths` holds a path equal to `path`, component by component, byte
// for byte.
bool path_list_contains(const std::filesystem::path& path, const std::vector<std::filesystem::path>& paths);

// Whether `text` is empty or holds only Unicode white space.
bool is_blank(std::string_view text);

rt::awaitable<std::expected<void, std::string>> p2p_configure_paths(AppHandle& app, P2pState& state,
                                                                    const FolderGrants& grants,
                                                                    std::vector<std::string> authorized_roots,
                                                                    std::optional<std::string> download_root);

}  // namespace selvras
