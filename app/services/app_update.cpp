/*
 * Installs an accepted release in a fixed order. First the release's description is checked, and
 * nothing touches the disk until it passes. Then a private file is staged on the blocking pool,
 * and the installer is streamed into it and hashed as it arrives. Back on the blocking pool, the
 * file is either dropped, when the download was refused, or finished, made executable, renamed
 * into its version's folder and started. Only after a successful start does a separate thread ask
 * the application to exit.
 */
#include "app/services/app_update.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <span>
#include <system_error>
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

// Measured over the whole URL, bucket prefix included: a URL of exactly 2000 bytes passes, and one
// of 2001 is refused.
constexpr std::size_t max_download_url_bytes = 2000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only meaningful for characters that passed is_hex. Setting bit 0x20 lowercases an ASCII letter,
// so 'B' (0x42) becomes 'b' (0x62) and gives 11.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// An unsigned 32-bit decimal number: an optional "+", then digits only.
bool is_u32(std::string_view part) {
    // Only one sign is removed: "++1" still fails the digit test, and "+" alone leaves an empty
    // part, which is refused.
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty() || !std::ranges::all_of(part, is_digit)) return false;
    std::uint64_t value = 0;
    // Checking after every digit keeps the value at most 0xFFFFFFFF before each multiply, so even
    // 20 digits cannot overflow 64 bits. For example, "4294967296" is refused at its last digit.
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
        // When there is no dot left, substr(0, npos) takes the rest of the text as the last part.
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
    // An empty path would ask for the bucket itself rather than a file in it.
    if (object_path.empty()) return false;
    if (object_path.find_first_of("\\?#") != std::string_view::npos) return false;
    std::size_t at = 0;
    // The loop runs with at equal to the size after a trailing slash, so a final empty segment is
    // still examined. It stops once at passes the end.
    while (at <= object_path.size()) {
        std::size_t end = object_path.find('/', at);
        if (end == std::string_view::npos) end = object_path.size();
        std::string segment;
        for (std::size_t i = at; i < end; ++i) {
            char c = object_path[i];
            if (c == '%') {
                // Both hex digits must lie inside the current segment: "cut%2" is refused here.
                if (i + 2 >= end) return false;
                if (!is_hex(object_path[i + 1]) || !is_hex(object_path[i + 2])) return false;
                // Decoding before the comparison makes "%2e%2e" and ".%2E" count as ".."; a
                // decoded slash or backslash is refused outright, so "%2f" cannot hide a
                // separator.
                c = static_cast<char>(hex_value(object_path[i + 1]) * 16 + hex_value(object_path[i + 2]));
                if (c == '/' || c == '\\') return false;
                i += 2;
            }
            segment.push_back(c);
        }
        // Only whole segments are compared, so names such as "..hidden.exe" or "a..b" stay
        // allowed.
        if (segment == "." || segment == "..") return false;
        at = end + 1;
    }
    return true;
}

// std::ranges::equal also compares lengths, and only ASCII letters are folded. This lets a digest
// written in either case match.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Transport and build errors, and rejected statuses, have their own texts. Body and decode errors
// are told apart by the size check: a declared length over the limit, received bytes over the
// limit, or otherwise an incomplete download.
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

// Keeps the open file together with its path so the install step can rename it, or remove it on
// failure.
struct StagedDownload {
    std::shared_ptr<NewFile> file;
    fs::path path;
};

// Makes "updates" (only this user may enter it) and a new file in it for
// the download.
std::expected<StagedDownload, std::string> stage_download(const fs::path& data_dir) {
    // Process id plus a counter shared by all calls gives distinct names to concurrent downloads,
    // both in this process and across processes.
    static std::atomic<std::uint64_t> counter{0};
    fs::path updates = data_dir / "updates";
    std::error_code failed;
    fs::create_directories(updates, failed);
    // Permissions are replaced even when the folder already existed.
    if (!failed) fs::permissions(updates, fs::perms::owner_all, fs::perm_options::replace, failed);
    if (failed) return std::unexpected(failed.message());
    fs::path part = updates / fmt::format(".download-{}-{}.part", ::getpid(), counter.fetch_add(1));
    // Mode 0600: the staged file is not executable while the download is in progress.
    auto file = NewFile::create(part.string(), 0600);
    if (!file) return std::unexpected(file.error().message());
    return StagedDownload{std::make_shared<NewFile>(std::move(*file)), std::move(part)};
}

// Gives the verified download the installer's place in its version's folder
// (mode 0700; only this user may enter the folder) and starts it. The
// download is removed when it cannot take that place.
std::expected<void, std::string> install_and_start(StagedDownload& download, const fs::path& data_dir,
                                                   const std::string& version) {
    const fs::path& part = download.path;
    // The file is finished before any rename, and a finishing error is answered as it stands.
    if (std::error_code finished = download.file->finish()) return std::unexpected(finished.message());
    fs::path folder = data_dir / "updates" / version;
    fs::path target = folder / installer_file_name;
    std::error_code failed;
    fs::create_directories(folder, failed);
    // Each step runs only if all earlier ones succeeded. The staged file becomes owner-executable
    // (0700) only here, after verification, and then replaces any earlier installer for the same
    // version.
    if (!failed) fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, failed);
    if (!failed) fs::permissions(part, fs::perms::owner_all, fs::perm_options::replace, failed);
    if (!failed) failed = replace_file_synced(part.string(), target.string());
    if (failed) {
        std::error_code ignored;
        // Removal errors are ignored so the answer carries the error that stopped the install.
        fs::remove(part, ignored);
        return std::unexpected(failed.message());
    }
    const std::vector<std::string> args{std::string(installer_argument)};
    // If the start fails, the installed file stays in place and no exit is asked for.
    if (std::error_code started = spawn_detached(target, args)) return std::unexpected(started.message());
    return {};
}

// Ends the application after the delay, from a plain thread so that neither
// the wait nor the request depends on the runtime.
void exit_after_installer_start(AppHandle& app, std::chrono::milliseconds delay) {
    // The thread holds app by reference, which is why the caller must keep it alive until the
    // request.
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
    // Beyond the prefix match, CR and LF are refused anywhere in the URL, the size limit applies
    // to the whole URL, and only the part after the prefix is checked segment by segment.
    bool origin_ok = url.size() >= prefix.size() && url.starts_with(prefix) &&
                     url.find_first_of("\r\n") == std::string::npos && url.size() <= max_download_url_bytes &&
                     stays_in_bucket(std::string_view(url).substr(prefix.size()));
    if (!origin_ok) return "El origen de la actualización no es válido.";
    // The comparison is exact and case-sensitive, so "Linux-x86_64" does not match "linux-x86_64".
    if (release.platform != settings.platform) {
        return fmt::format("Esta actualización corresponde a {}, pero esta computadora requiere {}.", release.platform,
                           settings.platform);
    }
    return std::nullopt;
}

rt::awaitable<std::expected<std::uint64_t, std::string>> download_verified_update(
    const AppUpdateRequest& release, const UpdateSettings& settings, std::string app_version,
    std::shared_ptr<NewFile> destination) {
    // A client is built for each download, with the whole-download time-out and the settings'
    // trusted roots.
    http::ClientOptions options;
    options.user_agent = fmt::format("Selvra/{} updater", app_version);
    options.timeout = settings.timeout;
    options.trusted_roots_pem = settings.trusted_roots_pem;
    auto client = http::Client::build(std::move(options));
    if (!client) co_return std::unexpected(client.error().text());

    // Written and hashed on the client's thread as the body arrives.
    struct Download {
        std::shared_ptr<NewFile> file;
        sha256::Sha256 hasher;
        std::uint64_t size = 0;
        std::error_code write_failed;
    };
    // Shared, because the sink runs on the client's thread and this coroutine later reads the same
    // size, hash and write error.
    auto download = std::make_shared<Download>();
    download->file = std::move(destination);
    http::BodySink sink;
    sink.on_data = [download](std::string_view piece) {
        auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
        // A failed append stops the sink before that piece is counted or hashed.
        if (std::error_code failed = download->file->append(bytes)) {
            download->write_failed = failed;
            throw std::system_error(failed);  // stops the exchange
        }
        download->size += piece.size();
        download->hasher.update(piece);
    };
    // The limit goes to the client, which reports a body over it through the error's oversize
    // kind.
    http::Request request = http::Request::get(release.download_url).with_max_body_bytes(settings.max_bytes);
    auto head = co_await client->send_streaming(std::move(request), std::move(sink));
    // Checked before the exchange's outcome so a disk failure answers with the file's own error,
    // not with the transfer error that the throw causes.
    if (download->write_failed) co_return std::unexpected(download->write_failed.message());
    if (!head) co_return std::unexpected(download_failure(head.error()));
    // An empty body is refused even when its digest would match.
    if (download->size == 0) {
        co_return std::unexpected(std::string("El archivo de actualización no tiene un tamaño válido."));
    }
    std::string digest = sha256::to_hex(download->hasher.finish());
    // The release's digest already passed is_sha256_hex, so only ASCII case can differ here.
    if (!equal_ignoring_ascii_case(digest, release.sha256)) {
        co_return std::unexpected(std::string("La actualización no superó la verificación de integridad."));
    }
    co_return download->size;
}

rt::awaitable<std::expected<void, std::string>> install_app_update(AppHandle& app, AppUpdateRequest release,
                                                                   UpdateSettings settings) {
    // Validation comes first, so a bad release never creates a folder or a file.
    if (auto broken = validate_update_request(release, settings)) co_return std::unexpected(std::move(*broken));
    auto data_dir = app.app_data_dir();
    if (!data_dir) co_return std::unexpected(std::move(data_dir.error()));

    // The join yields two layers of errors: the outer one when the blocking task itself fails, the
    // inner one for stage_download's text.
    auto stage = rt::spawn_blocking([dir = *data_dir] { return stage_download(dir); });
    auto staged = co_await stage.join();
    if (!staged) co_return std::unexpected(staged.error().message());
    if (!*staged) co_return std::unexpected(std::move(staged->error()));
    StagedDownload installer = std::move(**staged);

    // The download gets its own reference to the file, and installer keeps another for the cleanup
    // or install step.
    auto downloaded = co_await download_verified_update(release, settings, app.package_version(), installer.file);
    // Removing a refused download, or installing and starting a verified
    // one, is file work for the blocking pool.
    auto finish = rt::spawn_blocking(
        [installer = std::move(installer), ok = downloaded.has_value(), dir = std::move(*data_dir),
         version = release.version]() mutable -> std::expected<void, std::string> {
            if (!ok) {
                installer.file.reset();  // an unfinished file is removed
                return {};
            }
            return install_and_start(installer, dir, version);
        });
    auto finished = co_await finish.join();
    // A download failure is answered ahead of any result from the cleanup.
    if (!downloaded) co_return std::unexpected(std::move(downloaded.error()));
    if (!finished) co_return std::unexpected(finished.error().message());
    if (!*finished) co_return std::unexpected(std::move(finished->error()));
    // Exit is asked for only after the installer is in place and started.
    exit_after_installer_start(app, settings.exit_delay);
    co_return std::expected<void, std::string>{};
}

}  // namespace selvras
