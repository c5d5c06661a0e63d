// Installs a release the member accepted: checks its description, downloads
// the installer from the community's own release bucket within a size limit,
// verifies its SHA-256 digest, stores it under the application data folder
// ("updates/<version>/selvra-update.exe", mode 0700), starts it detached with
// the argument "/S", answers, and ends the application a moment later.
//
// The installer streams into a private temporary file in "updates" while it
// is hashed, so a large one never sits in memory whole; the file takes the
// installer's name and becomes executable only once its digest matched, and
// is removed otherwise. Nothing runs from a file that was not verified. Every
// failure answers one text (Spanish for the member) and leaves the
// application running.
//
// `install_app_update` runs on a runtime task; the folder, the file and the
// start run on the blocking pool; the exit on a plain thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/records/update_request.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/runtime/awaitable.hpp"
#include "platform/shell/app_handle.hpp"

namespace selvras {

// The largest installer accepted, as declared and as received (250 MiB).
inline constexpr std::uint64_t max_update_bytes = 262'144'000;
inline constexpr std::string_view release_bucket_path = "/storage/v1/object/public/app-releases/";
inline constexpr std::string_view installer_file_name = "selvra-update.exe";
inline constexpr std::string_view installer_argument = "/S";

struct UpdateSettings {
    // The hosted backend's base URL: downloads must lie under its bucket.
    std::string backend_url;
    // The platform this computer runs, as releases name it.
    std::string platform;
    std::uint64_t max_bytes = max_update_bytes;
    // The download as a whole.
    std::chrono::milliseconds timeout = std::chrono::seconds(300);
    // Between answering and asking the application to exit.
    std::chrono::milliseconds exit_delay = std::chrono::milliseconds(350);
    // Roots trusted instead of the system's (tests); empty: the system's.
    std::string trusted_roots_pem;

    // `backend_url` followed by the release bucket's path.
    std::string release_download_prefix() const;
};

// The text of the first rule the release breaks (version, digest, origin,
// platform, in that order), or nothing.
std::optional<std::string> validate_update_request(const AppUpdateRequest& release, const UpdateSettings& settings);

// Downloads the release's installer into `destination` (a new file, not
// executable), hashing it as it arrives, and checks its size and digest;
// answers the verified size, or the text of the failure. The release must
// have passed validate_update_request. The file is written on the HTTP
// client's thread and left unfinished, for the caller to finish and install
// or to drop (which removes it).
rt::awaitable<std::expected<std::uint64_t, std::string>> download_verified_update(
    const AppUpdateRequest& release, const UpdateSettings& settings, std::string app_version,
    std::shared_ptr<NewFile> destination);

// The whole command: nothing on success, after which the application
// receives an exit request with code 0 once `exit_delay` has passed. `app`
// must outlive that request.
rt::awaitable<std::expected<void, std::string>> install_app_update(AppHandle& app, AppUpdateRequest release,
                                                                   UpdateSettings settings);

}  // namespace selvras
