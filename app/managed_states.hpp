// The states the application registers with its shell, built once at
// start-up for this user's session: the P2P state, the background presence
// state and its environment, the online services' addresses, the autostart
// entry and preference, and the folders the member picked in the folder
// dialog. The start-up and the front end's test host both register exactly
// these, so the command table finds the same states in either.
#pragma once

#include <memory>
#include <string>

#include "app/folder_grants.hpp"
#include "app/p2p/p2p_state.hpp"
#include "app/service_settings.hpp"
#include "app/services/autostart.hpp"
#include "app/services/presence.hpp"
#include "app/services/presence_state.hpp"

namespace selvras {

struct ManagedStates {
    std::shared_ptr<P2pState> p2p;
    std::shared_ptr<BackgroundPresenceState> presence;
    std::shared_ptr<PresenceEnvironment> presence_environment;
    std::shared_ptr<ServiceSettings> services;
    std::shared_ptr<Autostart> autostart;
    std::shared_ptr<FolderGrants> folder_grants;

    // The states of application `identifier` for the user running it: the
    // build settings' backend and services, the session's autostart folder
    // and this program, picks kept in the user's configuration folder.
    static ManagedStates for_this_user(std::string_view identifier);

    // Registers each state with `registry` (a ShellBuilder or a
    // StateRegistry: anything with `manage(std::shared_ptr<T>)`).
    template <class Registry>
    void register_with(Registry& registry) const {
        registry.manage(p2p);
        registry.manage(presence);
        registry.manage(presence_environment);
        registry.manage(services);
        registry.manage(autostart);
        registry.manage(folder_grants);
    }
};

}  // namespace selvras
