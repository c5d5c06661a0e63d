#include "app/services/app_update.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <span>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "platform/fs/file_io.hpp"
#include "platform/http/http_client.hpp"
#include "platform/process/detached_process.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/thread.hpp"
#include "platform/sha256/sha256.hpp"

namespace selvras {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t max_download_url_bytes = 2000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// An unsigned 32-bit decimal number: an optional "+", then digits only.
bool is_u32(std::string_view part) {
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty() || !std::ranges::all_of(part, is_digit)) return false;
    std::uint64_t value = 0;
    for (char c : part) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFF'FFFFull) return false;
    }
    return true;
}

bool is_release_version(std::string_view version) {
    int parts = 0;
    for (;;) {
        std::size_t dot = version.find('.');
        if (!is_u32(version.substr(0, dot))) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        version.remove_prefix(dot + 1);
    }
    return parts == 3;
}

bool is_sha256_hex(std::string_view digest) { return digest.size() == 64 && std::ranges::all_of(digest, is_hex); }

// The object path after the bucket's prefix must name a file inside the
// bucket: no query or fragment that would change what is asked for, no
// backslash, and no segment that is, once its escapes are decoded, "." or
// ".." or holds a separator. URL parsers and servers resolve such segments,
// which would lead out of the release folder.
bool stays_in_bucket(std::string_view object_path) {
    if (object_path.empty()) return false;
    if (object_path.find_first_of("\\?#") != std::string_view::npos) return false;
    std::size_t at = 0;
    while (at <= object_path.size()) {
        std::size_t end = object_path.find('/', at);
        if (end == std::string_view::npos) end = object_path.size();
        std::string segment;
        for (std::size_t i = at; i < end; ++i) {
            char c = object_path[i];
            if (c == '%') {
                if (i + 2 >= end) return false;
                if (!is_hex(object_path[i + 1]) || !is_hex(object_path[i + 2])) return false;
                c = static_cast<char>(hex_value(object_path[i + 1]) * 16 + hex_value(object_path[i + 2]));
                if (c == '/' || c == '\\') return false;
                i += 2;
            }
            segment.push_back(c);
        }
        if (segment == "." || segment == "..") return false;
        at = end + 1;
    }
    return true;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

std::string download_failure(const http::Error& error) {
    switch (error.kind()) {
    case http::ErrorKind::builder:
    case http::ErrorKind::send:
        return fmt::format("No se pudo descargar la actualización: {}", error.text());
    case http::ErrorKind::status:
        return fmt::format("El servidor rechazó la actualización: {}", error.text());
    case http::ErrorKind::body:
    case http::ErrorKind::decode:
        break;
    }
    switch (error.oversize()) {
    case http::Oversize::declared:
        return "La actualización supera el tamaño permitido.";
    case http::Oversize::received:
        return "El archivo de actualización no tiene un tamaño válido.";
    case http::Oversize::none:
        break;
    }
    return fmt::format("La descarga quedó incompleta: {}", error.text());
}

// Stores the verified installer in its version's folder (only this user may
// enter the folders it creates) and starts it. The file is written under a
// temporary name and renamed into place, so the name the installer runs from
// never holds a partial file.
std::expected<void, std::string> store_and_start(const fs::path& data_dir, const std::string& version,
                                                 const std::string& installer) {
    static std::atomic<std::uint64_t> counter{0};
    fs::path updates = data_dir / "updates";
    fs::path folder = updates / version;
    std::error_code failed;
    fs::create_directories(folder, failed);
    if (failed) return std::unexpected(failed.message());
    for (const fs::path& own : {updates, folder}) {
        fs::permissions(own, fs::perms::owner_all, fs::perm_options::replace, failed);
        if (failed) return std::unexpected(failed.message());
    }
    fs::path target = folder / installer_file_name;
    fs::path temporary =
        folder / fmt::format(".{}.{}-{}.tmp", installer_file_name, ::getpid(), counter.fetch_add(1));
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(installer.data()), installer.size());
    if (std::error_code written = write_new_file_synced(temporary.string(), bytes, 0700)) {
        return std::unexpected(written.message());
    }
    if (std::error_code renamed = replace_file_synced(temporary.string(), target.string())) {
        fs::remove(temporary, failed);
        return std::unexpected(renamed.message());
    }
    const std::vector<std::string> args{std::string(installer_argument)};
    if (std::error_code started = spawn_detached(target, args)) return std::unexpected(started.message());
    return {};
}

// Ends the application after the delay, from a plain thread so that neither
// the wait nor the request depends on the runtime.
void exit_after_installer_start(AppHandle& app, std::chrono::milliseconds delay) {
    auto thread = rt::spawn_thread(rt::ThreadOptions{.name = "slv-update-exit"}, [&app, delay] {
        std::this_thread::sleep_for(delay);
        app.request_exit(0);
    });
    // The installer already runs and needs the application gone: without a
    // thread to wait on, the exit is asked for at once.
    if (!thread) app.request_exit(0);
}

}  // namespace

std::string UpdateSettings::release_download_prefix() const {
    return backend_url + std::string(release_bucket_path);
}

std::optional<std::string> validate_update_request(const AppUpdateRequest& release, const UpdateSettings& settings) {
    if (!is_release_version(release.version)) return "La versión de la actualización no es válida.";
    if (!is_sha256_hex(release.sha256)) return "La firma SHA-256 de la actualización no es válida.";
    std::string prefix = settings.release_download_prefix();
    const std::string& url = release.download_url;
    bool origin_ok = url.size() >= prefix.size() && url.starts_with(prefix) &&
                     url.find_first_of("\r\n") == std::string::npos && url.size() <= max_download_url_bytes &&
                     stays_in_bucket(std::string_view(url).substr(prefix.size()));
    if (!origin_ok) return "El origen de la actualización no es válido.";
    if (release.platform != settings.platform) {
        return fmt::format("Esta actualización corresponde a {}, pero esta computadora requiere {}.", release.platform,
                           settings.platform);
    }
    return std::nullopt;
}

rt::awaitable<std::expected<std::string, std::string>> download_verified_update(const AppUpdateRequest& release,
                                                                               const UpdateSettings& settings,
                                                                               std::string app_version) {
    http::ClientOptions options;
    options.user_agent = fmt::format("Selvra/{} updater", app_version);
    options.timeout = settings.timeout;
    options.trusted_roots_pem = settings.trusted_roots_pem;
    auto client = http::Client::build(std::move(options));
    if (!client) co_return std::unexpected(client.error().text());

    // Filled and hashed on the client's thread as the body arrives.
    struct Download {
        std::string body;
        sha256::Sha256 hasher;
    };
    auto download = std::make_shared<Download>();
    std::uint64_t limit = settings.max_bytes;
    http::BodySink sink;
    sink.on_head = [download, limit](const http::ResponseHead& head) {
        if (head.content_length) download->body.reserve(static_cast<std::size_t>(std::min(*head.content_length, limit)));
    };
    sink.on_data = [download](std::string_view piece) {
        download->body.append(piece);
        download->hasher.update(piece);
    };
    http::Request request = http::Request::get(release.download_url).with_max_body_bytes(limit);
    auto head = co_await client->send_streaming(std::move(request), std::move(sink));
    if (!head) co_return std::unexpected(download_failure(head.error()));
    if (download->body.empty()) co_return std::unexpected(std::string("El archivo de actualización no tiene un tamaño válido."));
    std::string digest = sha256::to_hex(download->hasher.finish());
    if (!equal_ignoring_ascii_case(digest, release.sha256)) {
        co_return std::unexpected(std::string("La actualización no superó la verificación de integridad."));
    }
    co_return std::move(download->body);
}

rt::awaitable<std::expected<void, std::string>> install_app_update(AppHandle& app, AppUpdateRequest release,
                                                                   UpdateSettings settings) {
    if (auto broken = validate_update_request(release, settings)) co_return std::unexpected(std::move(*broken));
    auto installer = co_await download_verified_update(release, settings, app.package_version());
    if (!installer) co_return std::unexpected(std::move(installer.error()));
    auto data_dir = app.app_data_dir();
    if (!data_dir) co_return std::unexpected(std::move(data_dir.error()));

    auto job = rt::spawn_blocking([dir = std::move(*data_dir), version = release.version,
                                   bytes = std::move(*installer)] { return store_and_start(dir, version, bytes); });
    auto stored = co_await job.join();
    if (!stored) co_return std::unexpected(stored.error().message());
    if (!*stored) co_return std::unexpected(std::move(stored->error()));
    exit_after_installer_start(app, settings.exit_delay);
    co_return std::expected<void, std::string>{};
}

}  // namespace selvras
