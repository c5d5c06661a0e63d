/*
 * Builds the states for one user's session: fresh P2P and presence states, the backend address and
 * service settings from the build settings, and an autostart entry and folder grants placed in
 * that user's folders. The folder grants get a store file only when a user configuration folder is
 * found.
 */
#include "app/managed_states.hpp"

#include <optional>
#include <system_error>

#include "app/config/build_settings.hpp"
#include "platform/desktop/autostart_entry.hpp"
#include "platform/fs/user_folders.hpp"

namespace selvras {

namespace fs = std::filesystem;

ManagedStates ManagedStates::for_this_user(std::string_view identifier) {
    ManagedStates states;
    states.p2p = P2pState::create();
    states.presence = std::make_shared<BackgroundPresenceState>();
    states.presence_environment = PresenceEnvironment::system(std::string(build_settings::backend_url));
    states.services = ServiceSettings::from_build_settings();
    states.autostart =
        std::make_shared<Autostart>(AutostartPlaces::from_environment(identifier), desktop::current_executable);
    // Picks outlive the run in the configuration folder (folder_grants.hpp).
    std::error_code no_home;
    auto config_home = user_config_folder();
    std::optional<fs::path> store;
    if (config_home) store = *config_home / std::string(identifier) / folder_grants_file;
    // On failure, weakly_canonical returns an empty path and records the error in no_home.
    states.folder_grants =
        std::make_shared<FolderGrants>(std::move(store), fs::weakly_canonical(fs::path(home_folder()), no_home));
    return states;
}

}  // namespace selvras
