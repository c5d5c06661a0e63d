/*
 * Maps each IPC command name to a body that reads its arguments through CommandArgs, calls the
 * feature code and turns the result into answer text. Each table row carries either an inline body
 * or a task body. An inline body runs on the dispatching thread and is answered before dispatch
 * returns. For a task body, dispatch_command moves the call's name, payload and resolver into a
 * new coroutine on the runtime. Each body looks up the managed state it needs from the application
 * handle at call time. The CommandInfo list is derived from the same array at compile time, so
 * names and inline flags follow the table.
 */
#include "app/command_table.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "app/services/presence_state.hpp"
#include "app/command_args.hpp"
#include "app/folder_settings.hpp"
#include "app/library/catalog_index.hpp"
#include "app/library/folder_scans.hpp"
#include "app/library/library_manifest.hpp"
#include "app/library/metadata_batch.hpp"
#include "app/library/path_commands.hpp"
#include "app/p2p/download.hpp"
#include "app/p2p/node.hpp"
#include "app/p2p/p2p_state.hpp"
#include "app/p2p/share.hpp"
#include "app/p2p/transfer_queue.hpp"
#include "app/records/catalog_records.hpp"
#include "app/records/update_request.hpp"
#include "app/services/autostart.hpp"
#include "app/services/background_setup.hpp"
#include "app/services/presence.hpp"
#include "app/service_settings.hpp"

namespace selvras {

namespace {

using Answer = std::expected<std::string, std::string>;
using InlineBody = Answer (*)(AppHandle&, const CommandArgs&);
using TaskBody = rt::awaitable<Answer> (*)(AppHandle&, CommandArgs);

// Serializes a value that is not an expected as the success answer, for bodies that cannot fail.
template <class T>
Answer json_answer(const T& value) {
    return json::to_json(value);
}

// A body's result as the call's answer: its value as JSON, null for a body
// without one, or its failure text.
template <class T>
Answer body_answer(std::expected<T, std::string> result) {
    // A failure text passes through unchanged, so the body's own message becomes the rejection
    // without the invalid-args prefix.
    if (!result) return std::unexpected(std::move(result.error()));
    if constexpr (std::is_void_v<T>) {
        return std::string("null");
    } else {
        return json::to_json(*result);
    }
}

// ---- inline commands ----

Answer get_runtime_platform(AppHandle&, const CommandArgs&) { return json_answer(std::string(runtime_platform)); }

// hardware_concurrency may return 0 when the count is unknown; indexing_profile_for treats that as
// one core.
Answer p2p_indexing_profile(AppHandle&, const CommandArgs&) {
    return json_answer(indexing_profile_for(std::thread::hardware_concurrency()));
}

// Shell calls answer JSON null on success, and their failure text becomes the rejection.
Answer null_answer(const ShellResult& result) {
    if (!result) return std::unexpected(result.error());
    return "null";
}

// A negative, fractional, quoted or over-32-bit count is refused by the reader before the badge is
// touched; 0 is passed through.
Answer set_transfer_badge_now(AppHandle& app, const CommandArgs& args) {
    auto count = args.get<std::uint32_t>("count");
    if (!count) return std::unexpected(count.error());
    return null_answer(set_transfer_badge(app, *count));
}

Answer set_autostart_enabled(AppHandle& app, const CommandArgs& args) {
    auto enabled = args.get<bool>("enabled");
    if (!enabled) return std::unexpected(enabled.error());
    return null_answer(app.state<Autostart>().set_enabled(*enabled));
}

// ---- task commands ----

rt::awaitable<Answer> p2p_configure_paths_task(AppHandle& app, CommandArgs args) {
    auto roots = args.get<std::vector<std::string>>("authorizedRoots");
    if (!roots) co_return std::unexpected(roots.error());
    // downloadRoot is optional: absent and null both give no value, while a non-text value fails.
    // It is read after authorizedRoots, so a missing roots list is named first.
    auto download = args.get_optional_text("downloadRoot");
    if (!download) co_return std::unexpected(download.error());
    // Argument temporaries stay out of the co_await expression (g++ 12 can
    // destroy them twice).
    auto work = p2p_configure_paths(app, app.state<P2pState>(), app.state<FolderGrants>(), std::move(*roots),
                                    std::move(*download));
    auto done = co_await std::move(work);
    if (!done) co_return std::unexpected(done.error());
    // The body's success value is not forwarded; the front end learns only success or the failure
    // text.
    co_return "null";
}

// The body takes no arguments, so the payload is never parsed; even a bytes payload reaches the
// body.
rt::awaitable<Answer> p2p_start_task(AppHandle& app, CommandArgs) {
    auto work = p2p::start_p2p_node(app, app.state<P2pState>());
    co_return body_answer(co_await std::move(work));
}

rt::awaitable<Answer> p2p_share_file_task(AppHandle& app, CommandArgs args) {
    auto path = args.get<std::string>("path");
    if (!path) co_return std::unexpected(path.error());
    auto work = p2p::p2p_share_file(app.state<P2pState>(), std::move(*path));
    co_return body_answer(co_await std::move(work));
}

rt::awaitable<Answer> p2p_download_file_task(AppHandle& app, CommandArgs args) {
    // Keys are read in this order, so the first failing key in the list is the one named. For
    // example, with transferId present and ticket absent, the answer names ticket even if fileName
    // is also wrong.
    auto values = args.get_all<std::string, std::string, std::string>("transferId", "ticket", "fileName");
    if (!values) co_return std::unexpected(values.error());
    auto& [transfer_id, ticket, file_name] = *values;
    P2pState& state = app.state<P2pState>();
    // The step that moves the bytes is passed in as a callable, separate from the request. It
    // captures the handle and the P2P state by reference.
    p2p::DownloadBody body = [&app, &state](const p2p::TransferRequest& request, p2p::TransferSignal& signal) {
        return p2p::download_transfer(app, state, request, signal);
    };
    auto work = p2p::p2p_download_file(
        app, state, p2p::TransferRequest{std::move(transfer_id), std::move(ticket), std::move(file_name)}, body);
    co_return body_answer(co_await std::move(work));
}

rt::awaitable<Answer> p2p_cancel_download_task(AppHandle& app, CommandArgs args) {
    auto transfer_id = args.get<std::string>("transferId");
    if (!transfer_id) co_return std::unexpected(transfer_id.error());
    auto work = p2p::p2p_cancel_download(app, app.state<P2pState>(), std::move(*transfer_id));
    co_return body_answer(co_await std::move(work));
}

rt::awaitable<Answer> p2p_scan_folder_task(AppHandle& app, CommandArgs args) {
    auto root = args.get<std::string>("root");
    if (!root) co_return std::unexpected(root.error());
    // Only the P2P state's authorized roots are passed to the scan, not the whole state.
    auto work = library::p2p_scan_folder(app.state<P2pState>().authorized_roots, std::move(*root));
    co_return body_answer(co_await std::move(work));
}

rt::awaitable<Answer> p2p_scan_folder_stream_task(AppHandle& app, CommandArgs args) {
    auto values = args.get_all<std::string, std::string>("root", "scanId");
    if (!values) co_return std::unexpected(values.error());
    auto& [root, scan_id] = *values;
    auto work = library::p2p_scan_folder_stream(app, app.state<P2pState>().authorized_roots, std::move(root),
                                                std::move(scan_id));
    co_return body_answer(co_await std::move(work));
}

rt::awaitable<Answer> p2p_scan_folder_delta_task(AppHandle& app, CommandArgs args) {
    auto values = args.get_all<std::string, std::string, std::string, std::string>("root", "scanId", "userId",
                                                                                   "folderId");
    if (!values) co_return std::unexpected(values.error());
    auto& [root, scan_id, user_id, folder_id] = *values;
    auto work = library::p2p_scan_folder_delta(app, app.state<P2pState>().authorized_roots, std::move(root),
                                               std::move(scan_id), std::move(user_id), std::move(folder_id));
    co_return body_answer(co_await std::move(work));
}

rt::awaitable<Answer> p2p_count_media_files_task(AppHandle& app, CommandArgs args) {
    auto root = args.get<std::string>("root");
    if (!root) co_return std::unexpected(root.error());
    // The folder check captures a pointer to the managed grants rather than a copy, so grants
    // changed while the count runs are seen by later checks.
    auto picked = [grants = &app.state<FolderGrants>()](const std::filesystem::path& folder) {
        return grants->covers(folder);
    };
    auto work = library::p2p_count_media_files(app.state<P2pState>().authorized_roots, picked, std::move(*root));
    co_return body_answer(co_await std::move(work));
}

rt::awaitable<Answer> p2p_validate_audio_path_task(AppHandle& app, CommandArgs args) {
    auto path = args.get<std::string>("path");
    if (!path) co_return std::unexpected(path.error());
    auto work = library::p2p_validate_audio_path(app.state<P2pState>().authorized_roots, std::move(*path));
    co_return body_answer(co_await std::move(work));
}

rt::awaitable<Answer> p2p_read_media_metadata_batch_task(AppHandle& app, CommandArgs args) {
    auto paths = args.get<std::vector<std::string>>("paths");
    if (!paths) co_return std::unexpected(paths.error());
    auto work = library::p2p_read_media_metadata_batch(app.state<P2pState>().authorized_roots, std::move(*paths));
    co_return body_answer(co_await std::move(work));
}

// The arguments of the two commands that carry a whole library's entries,
// read at once from their text (see CommandArgs::read_whole).
template <class Entry>
struct UserEntries {
    std::string user_id;
    std::vector<Entry> entries;

    static constexpr std::string_view json_name = "arguments";
    // Maps the JSON keys userId and entries onto the fields. Other keys in the payload are skipped
    // by the whole-text read.
    static constexpr auto json_fields() {
        return std::tuple{json::field("userId", &UserEntries::user_id), json::field("entries", &UserEntries::entries)};
    }
};

// Through IPC an integer beyond 64 bits arrives as a float and is refused
// (the value tree's rule); the whole-text read takes it, so a list holding
// one is read again through the tree, which answers the refusal.
bool within_ipc_integers(const LibraryManifestEntry& entry) {
    return entry.modified_at_ms <= std::numeric_limits<std::uint64_t>::max();
}
bool within_ipc_integers(const LocalCatalogEntry& entry) {
    return entry.file.modified_at_ms <= std::numeric_limits<std::uint64_t>::max();
}

template <class Entry>
std::expected<std::tuple<std::string, std::vector<Entry>>, std::string> user_entries(const CommandArgs& args) {
    // This is the fast path: one pass over the raw text with no value tree, which is what long
    // entry lists need.
    auto whole = args.read_whole<UserEntries<Entry>>();
    // The fast result is used only when it parsed and every entry passes the range check.
    // Otherwise the slower per-key read runs, and its failure text is what the caller sees.
    if (whole && std::ranges::all_of(whole->entries, [](const Entry& e) { return within_ipc_integers(e); })) {
        return std::tuple{std::move(whole->user_id), std::move(whole->entries)};
    }
    // Reading the keys one by one through the tree gives the same answers as any other command,
    // for example the missing-key text when userId is absent.
    return args.get_all<std::string, std::vector<Entry>>("userId", "entries");
}

rt::awaitable<Answer> p2p_store_local_catalog_task(AppHandle& app, CommandArgs args) {
    auto values = user_entries<LocalCatalogEntry>(args);
    if (!values) co_return std::unexpected(values.error());
    auto& [user_id, entries] = *values;
    auto work = library::p2p_store_local_catalog(app, std::move(user_id), std::move(entries));
    co_return body_answer(co_await std::move(work));
}

rt::awaitable<Answer> p2p_store_local_folder_stats_task(AppHandle& app, CommandArgs args) {
    // stats is not a list, so it always goes through the tree read; an object that does not read
    // as LocalFolderStats fails with stats named.
    auto values = args.get_all<std::string, LocalFolderStats>("userId", "stats");
    if (!values) co_return std::unexpected(values.error());
    auto& [user_id, stats] = *values;
    auto work = library::p2p_store_local_folder_stats(app, std::move(user_id), std::move(stats));
    co_return body_answer(co_await std::move(work));
}

rt::awaitable<Answer> p2p_save_library_manifest_task(AppHandle& app, CommandArgs args) {
    auto values = user_entries<LibraryManifestEntry>(args);
    if (!values) co_return std::unexpected(values.error());
    auto& [user_id, entries] = *values;
    auto work = library::p2p_save_library_manifest(app, std::move(user_id), std::move(entries));
    co_return body_answer(co_await std::move(work));
}

rt::awaitable<Answer> p2p_load_library_manifest_task(AppHandle& app, CommandArgs args) {
    auto user_id = args.get<std::string>("userId");
    if (!user_id) co_return std::unexpected(user_id.error());
    auto work = library::read_library_manifest(app, std::move(*user_id));
    co_return body_answer(co_await std::move(work));
}

rt::awaitable<Answer> lookup_recording_task(AppHandle& app, CommandArgs args) {
    auto query = args.get<std::string>("query");
    if (!query) co_return std::unexpected(query.error());
    // Only the recording-lookup part of the service settings is passed to the body.
    auto work = library::lookup_recording(std::move(*query), app.state<ServiceSettings>().recording_lookup);
    co_return body_answer(co_await std::move(work));
}

rt::awaitable<Answer> fetch_chart_sources_task(AppHandle& app, CommandArgs) {
    auto work = collect_chart_entries(app.state<ServiceSettings>().chart_sources);
    co_return body_answer(co_await std::move(work));
}

rt::awaitable<Answer> install_app_update_task(AppHandle& app, CommandArgs args) {
    auto release = args.get<AppUpdateRequest>("release");
    if (!release) co_return std::unexpected(release.error());
    auto work = install_app_update(app, std::move(*release), app.state<ServiceSettings>().updates);
    co_return body_answer(co_await std::move(work));
}

rt::awaitable<Answer> configure_background_presence_task(AppHandle& app, CommandArgs args) {
    // expiresAt is read as u64, so a fraction, an exponent form, a negative or a quoted number is
    // refused. Every whole number from 0 to 2^64-1 passes.
    auto values = args.get_all<std::string, std::string, std::string, std::string, std::uint64_t, std::string,
                               std::string>("supabaseUrl", "publishableKey", "accessToken", "refreshToken", "expiresAt",
                                            "endpointId", "sessionId");
    if (!values) co_return std::unexpected(values.error());
    auto& [url, key, access, refresh, expires_at, endpoint, session] = *values;
    // Aggregate initialization is positional, so these follow PresenceConfig's declared field
    // order. Reordering either side would put values into the wrong fields without a compile
    // error, because most fields are strings.
    PresenceConfig config{std::move(url),     std::move(key),      std::move(access), std::move(refresh),
                          expires_at,         std::move(endpoint), std::move(session)};
    auto work = configure_background_presence(app, app.state<BackgroundPresenceState>(),
                                              app.state<PresenceEnvironment>(), std::move(config));
    // The configure result's value is not used; success answers null.
    auto done = co_await std::move(work);
    if (!done) co_return std::unexpected(done.error());
    co_return "null";
}

rt::awaitable<Answer> stop_background_presence_task(AppHandle& app, CommandArgs args) {
    auto session = args.get<std::string>("sessionId");
    if (!session) co_return std::unexpected(session.error());
    auto work = stop_background_presence(app.state<BackgroundPresenceState>(), std::move(*session));
    // Stopping has no failure answer: once sessionId is read, the command always answers null.
    co_await std::move(work);
    co_return "null";
}

rt::awaitable<Answer> get_background_service_status_task(AppHandle& app, CommandArgs) {
    // The autostart entry is a file: read on the blocking pool.
    const Autostart& autostart = app.state<Autostart>();
    // The blocking lookup borrows autostart by reference. That is valid because the coroutine
    // awaits join before it goes on.
    auto lookup = rt::Handle::current().spawn_blocking([&autostart] { return autostart.is_registered(); });
    // When the join yields no value, autostart is reported as off through value_or(false).
    auto registered = co_await lookup.join();
    auto work = background_service_status(app.state<BackgroundPresenceState>(), registered.value_or(false));
    auto status = co_await std::move(work);
    // The status is a plain value, so json_answer is used and this command never rejects after the
    // lookup.
    co_return json_answer(status);
}

// Only one of the two body pointers is set. dispatch_command runs inline when inline_body is
// non-null and otherwise spawns task_body.
struct Command {
    CommandInfo info;
    InlineBody inline_body;
    TaskBody task_body;
};

// task() marks the row with runs_inline false, and now() marks it true.
constexpr Command task(std::string_view name, TaskBody body) { return {{name, false}, nullptr, body}; }
constexpr Command now(std::string_view name, InlineBody body) { return {{name, true}, body, nullptr}; }

// This order is the order command_table reports. The size is fixed at 25: more entries do not
// compile, and fewer would leave value-initialized rows with empty names and no bodies.
constexpr std::array<Command, 25> commands{{
    task("p2p_start", p2p_start_task),
    task("p2p_share_file", p2p_share_file_task),
    task("p2p_download_file", p2p_download_file_task),
    task("p2p_cancel_download", p2p_cancel_download_task),
    task("p2p_configure_paths", p2p_configure_paths_task),
    now("p2p_indexing_profile", p2p_indexing_profile),
    now("set_transfer_badge", set_transfer_badge_now),
    now("set_autostart_enabled", set_autostart_enabled),
    now("get_runtime_platform", get_runtime_platform),
    task("p2p_scan_folder", p2p_scan_folder_task),
    task("p2p_scan_folder_stream", p2p_scan_folder_stream_task),
    task("p2p_scan_folder_delta", p2p_scan_folder_delta_task),
    task("p2p_count_media_files", p2p_count_media_files_task),
    task("p2p_validate_audio_path", p2p_validate_audio_path_task),
    task("p2p_read_media_metadata_batch", p2p_read_media_metadata_batch_task),
    task("p2p_store_local_catalog", p2p_store_local_catalog_task),
    task("p2p_store_local_folder_stats", p2p_store_local_folder_stats_task),
    task("p2p_save_library_manifest", p2p_save_library_manifest_task),
    task("p2p_load_library_manifest", p2p_load_library_manifest_task),
    task("lookup_recording", lookup_recording_task),
    task("fetch_chart_sources", fetch_chart_sources_task),
    task("install_app_update", install_app_update_task),
    task("configure_background_presence", configure_background_presence_task),
    task("stop_background_presence", stop_background_presence_task),
    task("get_background_service_status", get_background_service_status_task),
}};

// Built at compile time by copying each row's info, so the public list cannot drift from the
// dispatch table.
constexpr std::array<CommandInfo, 25> infos = [] {
    std::array<CommandInfo, 25> out{};
    for (std::size_t i = 0; i < commands.size(); ++i) out[i] = commands[i].info;
    return out;
}();

// Success resolves with the JSON text and failure rejects with the message. Each dispatch path
// calls this once per call.
void answer(IpcResolver& resolver, Answer result) {
    if (result) resolver.resolve(std::move(*result));
    else resolver.reject(std::move(result.error()));
}

}  // namespace

// The span views a namespace-scope constexpr array, so it stays valid for the program's life.
std::span<const CommandInfo> command_table() { return infos; }

IndexingProfile indexing_profile_for(std::uint64_t logical_cores) {
    // Zero cores counts as one, then a band picks the worker counts. For example, 6 cores falls in
    // the 5 to 8 band: 2 metadata workers, 1 prepare worker and a 2 ms pause.
    std::uint64_t cores = std::max<std::uint64_t>(logical_cores, 1);
    IndexingProfile profile;
    profile.logical_cores = cores;
    if (cores <= 4) {
        profile.metadata_workers = 1;
        profile.p2p_prepare_workers = 1;
        profile.cooperative_pause_ms = 3;
    } else if (cores <= 8) {
        profile.metadata_workers = 2;
        profile.p2p_prepare_workers = 1;
        profile.cooperative_pause_ms = 2;
    } else {
        profile.metadata_workers = 3;
        profile.p2p_prepare_workers = 2;
        profile.cooperative_pause_ms = 1;
    }
    return profile;
}


bool CommandDispatcher::dispatch_command(AppHandle& app, IpcCall& call) const {
    // This is a linear search with exact, case-sensitive comparison, so a name with a trailing
    // space or changed case is not found and stays with the shell.
    auto found = std::ranges::find_if(commands, [&](const Command& c) { return c.info.name == call.command; });
    if (found == commands.end()) return false;
    if (found->inline_body) {
        // Inline bodies borrow the call's payload: args lives on this stack frame and the call is
        // answered before returning.
        CommandArgs args(call.command, call.payload);
        answer(call.resolver, found->inline_body(app, args));
        return true;
    }
    // The task takes the command name, payload and resolver by moving them out of the call, so the
    // call need not outlive dispatch. Only app is held by reference and must outlive the task.
    runtime_.spawn([&app, body = found->task_body, name = std::move(call.command), payload = std::move(call.payload),
                    resolver = std::move(call.resolver)]() mutable -> rt::awaitable<void> {
        // CommandArgs is built inside the task, so the payload is parsed on a runtime worker
        // rather than on the IPC thread.
        auto work = body(app, CommandArgs(std::move(name), payload));
        Answer result = co_await std::move(work);
        answer(resolver, std::move(result));
    });
    // True here means the call is in flight; the task answers it later.
    return true;
}

}  // namespace selvras
