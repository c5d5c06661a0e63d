// The release the DJ chose to install, as the `release` argument of
// `install_app_update` carries it. Only read, never written; the texts are kept
// exactly as received (the update installer checks them). Plain value.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <tuple>

#include "app/records/json_codec.hpp"

namespace selvras {

struct AppUpdateRequest {
    std::string platform;
    std::string version;
    std::string download_url;
    std::string sha256;  // hexadecimal digest of the installer

    static constexpr std::string_view json_name = "AppUpdateRequest";
    static constexpr auto json_fields() {
        using R = AppUpdateRequest;
        return std::tuple{
            json::field("platform", &R::platform), json::field("version", &R::version),
            json::field("downloadUrl", &R::download_url), json::field("sha256", &R::sha256)};
    }

    static std::expected<AppUpdateRequest, json::ReadError> deserialize(
        const nlohmann::json& value);
    bool operator==(const AppUpdateRequest&) const = default;
};

}  // namespace selvras
