// The IPC command table: the 25 commands the front end calls by name, their
// arguments read from the call's payload, and where each runs. Four answer at
// once on the event-loop thread; every other call becomes one new task on the
// asynchronous runtime, which answers when the command's body ends.
//
// `dispatch_command` runs on the thread that delivers IPC calls; the tasks on
// the runtime's workers. The application handle and the runtime must outlive
// every task started here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "app/records/command_results.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/app_handle.hpp"

namespace selvras {

// The platform this build runs on, as the update service names it.
inline constexpr std::string_view runtime_platform = "linux-x86_64";

struct CommandInfo {
    std::string_view name;
    bool runs_inline;
};

// The 25 commands in table order.
std::span<const CommandInfo> command_table();

// How many metadata and preparation workers fit this machine; 0 logical
// cores (unknown) counts as 1.
IndexingProfile indexing_profile_for(std::uint64_t logical_cores);

class CommandDispatcher {
public:
    explicit CommandDispatcher(rt::Handle runtime) : runtime_(std::move(runtime)) {}

    // True when the name is a command: the call is then answered (now or when
    // its task ends). False leaves the call to the shell, which rejects it.
    bool dispatch_command(AppHandle& app, IpcCall& call) const;

private:
    rt::Handle runtime_;
};

}  // namespace selvras
