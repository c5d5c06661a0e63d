/*
 * Builds a user's manifest and catalog paths under the application data folder. The identity is
 * checked first, so it can hold only letters, digits and "-" and can never add a separator, "." or
 * ".." to the path.
 */
#include "app/library/library_paths.hpp"

#include <system_error>

#include "app/library/media_files.hpp"

namespace selvras::library {

std::expected<std::filesystem::path, std::string> library_manifest_path(const AppHandle& app,
                                                                        std::string_view identity) {
    // The identity is checked before the data folder is asked for, so a bad identity gets this
    // error even when no data folder is available.
    if (!is_valid_identity(identity)) return std::unexpected(std::string("invalid manifest identity"));
    auto data = app.app_data_dir();
    // The data folder's error text is passed on unchanged.
    if (!data) return std::unexpected(data.error());
    // The manifest folder is not created here.
    return *data / "library-manifests" / (std::string(identity) + ".json");
}

std::expected<std::filesystem::path, std::string> catalog_database_path(const AppHandle& app,
                                                                        std::string_view identity) {
    if (!is_valid_identity(identity)) return std::unexpected(std::string("invalid catalog identity"));
    auto data = app.app_data_dir();
    if (!data) return std::unexpected(data.error());
    std::filesystem::path folder = *data / "local-index";
    std::error_code error;
    // Succeeds when the folder already exists. The error_code overload turns a failure into error
    // text instead of an exception.
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected(error.message());
    return folder / (std::string(identity) + ".tulm");
}

}  // namespace selvras::library
