// The native side of the front end's browser tests: the real command table
// and the embedded front end, without a display. A test harness talks to it
// over standard input and output, one JSON object a line:
//
//   in:  {"id":1,"cmd":"p2p_configure_paths"}                 a command call; the next
//        {...}                                                 line holds its arguments
//        {"id":2,"asset":"/index.html"}                        an asset request
//        {"id":3,"picked":"/home/dj/Music"}                    the file dialog's pick
//   out: {"id":1,"ok":true,"value":...} / {"id":1,"ok":false,"error":"..."}
//        {"id":2,"ok":true,"value":{"path","contentType","csp","body"}}  body in base64
//        {"event":"slv-scan-batch","payload":{...}}            an event to the page
//
// SELVRAS_P2P_RELAYS ("off", or relay URLs separated by commas),
// SELVRAS_P2P_RECORD_SERVER, SELVRAS_P2P_DNS_ORIGIN, SELVRAS_P2P_DNS_SERVER
// and SELVRAS_P2P_BIND set how the node meets the network (the harness points
// them at its record server on loopback, or at the servers of a NAT lab);
// SELVRAS_P2P_RELAY_CA names a PEM file of the test authority that the
// lab's relay certificate is signed by; with SELVRAS_P2P_LOG=DEBUG (or
// TRACE, INFO, WARN) the networking stack's events go to standard error.
//
// The harness serves the assets over HTTP with their policy, hands the page
// a bridge that forwards calls here, and passes the events on. Arguments,
// answers and event payloads pass through as the JSON text they are, as
// they do through the desktop shell's bridge.
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <ranges>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/command_table.hpp"
#include "app/managed_states.hpp"
#include "frontend/app_context.hpp"
#include "pellix-relay/client/stream.hpp"
#include "pellix/base/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/asset_protocol.hpp"

namespace selvras {
namespace {

std::mutex output_mutex;

void write_text_line(std::string_view text) {
    std::lock_guard lock(output_mutex);
    std::cout << text << '\n' << std::flush;
}

void write_line(const nlohmann::json& message) {
    write_text_line(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// A line of the form {"<head>...,"<key>":<value>} around JSON text that
// is already valid and has no line break (the records' writer escapes them).
std::string splice(std::string head, std::string_view key, std::string_view value) {
    head.pop_back();
    head.append(",\"").append(key).append("\":").append(value).append("}");
    return head;
}

// Standard input, line by line, in large reads.
class LineReader {
public:
    bool next(std::string& line) {
        for (;;) {
            if (auto end = buffer_.find('\n', scanned_); end != std::string::npos) {
                line.assign(buffer_, at_, end - at_);
                at_ = scanned_ = end + 1;
                return true;
            }
            scanned_ = buffer_.size();
            if (at_ > 0 && at_ >= buffer_.size() / 2) {
                buffer_.erase(0, at_);
                scanned_ -= at_;
                at_ = 0;
            }
            ssize_t got = ::read(STDIN_FILENO, chunk_.data(), chunk_.size());
            if (got <= 0) return false;
            buffer_.append(chunk_.data(), static_cast<std::size_t>(got));
        }
    }

private:
    std::string buffer_;
    std::size_t at_ = 0;       // the start of the line being read
    std::size_t scanned_ = 0;  // where the search for its end goes on
    std::array<char, 1 << 16> chunk_{};
};

std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t chunk = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) chunk |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) chunk |= static_cast<std::uint8_t>(bytes[i + 2]);
        out.push_back(alphabet[(chunk >> 18) & 63]);
        out.push_back(alphabet[(chunk >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? alphabet[(chunk >> 6) & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? alphabet[chunk & 63] : '=');
    }
    return out;
}

// The window "main" without a display: what the page asks of it succeeds.
class HostWindow final : public ShellWindow {
public:
    const std::string& label() const override { return label_; }
    ShellResult show() override { return {}; }
    ShellResult hide() override { return {}; }
    ShellResult unminimize() override { return {}; }
    ShellResult set_focus() override { return {}; }
    ShellResult set_badge_count(std::optional<std::int64_t>) override { return {}; }
    bool is_visible() const override { return true; }

private:
    std::string label_ = "main";
};

class HostApp final : public AppHandle {
public:
    ShellWindow* get_window(std::string_view label) override { return label == "main" ? &main_ : nullptr; }
    ShellResult emit(std::string_view event, std::string payload) override {
        if (!is_valid_event_name(event)) return std::unexpected("invalid event name: " + std::string(event));
        if (!nlohmann::json::accept(payload)) return std::unexpected(std::string("the payload is not JSON"));
        if (payload.find('\n') != std::string::npos) {
            write_line({{"event", std::string(event)}, {"payload", nlohmann::json::parse(payload)}});
            return {};
        }
        write_text_line(splice(nlohmann::json{{"event", std::string(event)}}.dump(), "payload", payload));
        return {};
    }
    PathScope& fs_scope() override { return fs_scope_; }
    PathScope& asset_scope() override { return asset_scope_; }
    std::expected<TrayIcon*, std::string> add_tray_icon(TrayIconSpec) override {
        return std::unexpected(std::string("the test host has no tray"));
    }
    TrayIcon* tray_by_id(std::string_view) override { return nullptr; }
    const std::vector<std::string>& args() const override { return args_; }
    StateRegistry& states() override { return states_; }
    std::optional<ShellIcon> default_window_icon() const override { return std::nullopt; }
    // The harness gives each host a home of its own.
    std::expected<std::filesystem::path, std::string> app_data_dir() const override {
        return folder_from("XDG_DATA_HOME");
    }
    std::expected<std::filesystem::path, std::string> app_config_dir() const override {
        return folder_from("XDG_CONFIG_HOME");
    }
    std::string package_version() const override { return product_version; }
    void request_exit(int code) override { write_line({{"exitRequested", code}}); }

private:
    static std::expected<std::filesystem::path, std::string> folder_from(const char* variable) {
        const char* base = std::getenv(variable);
        if (!base || !*base) return std::unexpected(std::string(variable) + " names the test host's folders");
        return std::filesystem::path(base) / app_identifier;
    }

    HostWindow main_;
    PathScope fs_scope_;
    PathScope asset_scope_;
    std::vector<std::string> args_{"selvras"};
    StateRegistry states_;
};

std::optional<std::string> environment_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// The harness gives its hosts one record server on loopback and no relays,
// or a NAT lab's servers (SELVRAS_P2P_*), so that their nodes find each
// other without the Internet.
NodeNetworkSettings network_from_environment() {
    NodeNetworkSettings network;
    const auto relays = environment_text("SELVRAS_P2P_RELAYS");
    network.use_relays = relays != "off";
    if (network.use_relays && relays) {
        for (const auto part : std::views::split(*relays, ',')) network.relay_urls.emplace_back(part.begin(), part.end());
    }
    network.record_server_url = environment_text("SELVRAS_P2P_RECORD_SERVER");
    network.dns_origin = environment_text("SELVRAS_P2P_DNS_ORIGIN");
    network.dns_server = environment_text("SELVRAS_P2P_DNS_SERVER");
    network.bind_v4 = environment_text("SELVRAS_P2P_BIND");
    return network;
}

// The networking stack's process-wide set-up: the lab relay's test
// authority (SELVRAS_P2P_RELAY_CA) and its events on standard error
// (SELVRAS_P2P_LOG).
void stack_from_environment() {
    if (const auto level = environment_text("SELVRAS_P2P_LOG")) {
        for (const auto named : {pellix::log::Level::trace, pellix::log::Level::debug, pellix::log::Level::info,
                                 pellix::log::Level::warn}) {
            if (pellix::log::to_string(named) != *level) continue;
            pellix::log::set_sink(
                [](pellix::log::Level at, std::string_view target, std::string_view text) {
                    std::cerr << fmt::format("{} {} {} {}\n", ::getpid(), pellix::log::to_string(at), target, text);
                },
                named);
        }
    }
    if (const auto authority = environment_text("SELVRAS_P2P_RELAY_CA")) {
        std::ifstream file(*authority);
        pellix::relay::add_test_trust_anchor(std::string(std::istreambuf_iterator<char>(file), {}));
    }
}

void answer(const nlohmann::json& id, bool ok, nlohmann::json value_or_error) {
    nlohmann::json line{{"id", id}, {"ok", ok}};
    line[ok ? "value" : "error"] = std::move(value_or_error);
    write_line(line);
}

int run_host() {
    // The runtime goes first at the end: no task outlives the handle it holds.
    HostApp app;
    AppContext context = build_app_context(embedded_assets());
    rt::Runtime runtime = rt::Runtime::multi_thread();
    CommandDispatcher dispatcher(runtime.handle());
    // The same managed states as the application's start-up registers, for
    // the user the harness made up (its own HOME and XDG folders), and the
    // start-up's autostart step.
    const ManagedStates states = ManagedStates::for_this_user(app_identifier);
    stack_from_environment();
    states.p2p->network = network_from_environment();
    states.register_with(app.states());
    states.autostart->apply_preference();
    write_line({{"ready", true}});

    std::ios::sync_with_stdio(false);
    LineReader input;
    std::string line;
    while (input.next(line)) {
        auto message = nlohmann::json::parse(line, nullptr, false);
        if (!message.is_object() || !message.contains("id")) continue;
        nlohmann::json id = message["id"];
        if (auto asset = message.find("asset"); asset != message.end() && asset->is_string()) {
            auto served = serve_app_asset(context, asset->get<std::string>());
            if (!served) {
                answer(id, false, "no such asset");
                continue;
            }
            answer(id, true,
                   {{"path", served->path},
                    {"contentType", served->content_type},
                    {"csp", served->content_security_policy ? nlohmann::json(*served->content_security_policy) : nullptr},
                    {"body", base64(served->bytes)}});
            continue;
        }
        if (auto picked = message.find("picked"); picked != message.end() && picked->is_string()) {
            // What the file dialog does with the member's pick: it becomes
            // readable to the page, and a picked folder may be authorised.
            std::error_code error;
            auto picked_path = std::filesystem::canonical(picked->get<std::string>(), error);
            if (error) {
                answer(id, false, error.message());
                continue;
            }
            bool folder = std::filesystem::is_directory(picked_path, error);
            for (PathScope* scope : {&app.fs_scope(), &app.asset_scope()}) {
                if (folder) scope->allow_folder(picked_path);
                else scope->allow_file(picked_path);
            }
            if (folder) states.folder_grants->grant(picked_path);
            answer(id, true, picked_path.string());
            continue;
        }
        auto command = message.find("cmd");
        if (command == message.end() || !command->is_string()) continue;
        std::string name = command->get<std::string>();
        std::string args;
        if (!input.next(args)) break;
        if (name == "plugin:app|version") {
            answer(id, true, context.version);
            continue;
        }
        IpcResolver resolver([id](bool ok, std::string text) {
            if (!ok) return answer(id, false, text);
            if (!nlohmann::json::accept(text)) return answer(id, true, text);
            if (text.find('\n') != std::string::npos) return answer(id, true, nlohmann::json::parse(text));
            write_text_line(splice(nlohmann::json{{"id", id}, {"ok", true}}.dump(), "value", text));
        });
        IpcCall call{name, IpcJson{std::move(args)}, std::move(resolver)};
        if (!dispatcher.dispatch_command(app, call)) call.resolver.reject("Command " + name + " not found");
    }
    return 0;
}

}  // namespace
}  // namespace selvras

int main() { return selvras::run_host(); }
