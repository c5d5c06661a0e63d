// The embedded front end: each file of the web build stored Brotli-compressed
// and decoded afresh for every request, and the hashes of the scripts that
// the entry page may run.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/app_context.hpp"

namespace selvras {

struct CompressedAsset {
    std::string_view path;    // "/index.html"
    std::string_view brotli;  // the compressed bytes
    std::size_t decoded_size;
};

// The table the build generates from the web build.
std::span<const CompressedAsset> embedded_frontend_assets();
std::span<const std::string_view> embedded_frontend_script_hashes();

// An asset store over a compressed table. Bytes that do not decode to the
// recorded size count as an absent asset.
class CompressedAssetStore final : public AssetStore {
public:
    CompressedAssetStore(std::span<const CompressedAsset> assets, std::vector<std::string> script_hashes)
        : assets_(assets), script_hashes_(std::move(script_hashes)) {}

    std::optional<std::string> get(std::string_view path) const override;
    // Every page gets the hashes of the bundle's scripts; the pages have no
    // inline scripts of their own.
    std::vector<std::string> script_hashes(std::string_view page_path) const override;

private:
    std::span<const CompressedAsset> assets_;
    std::vector<std::string> script_hashes_;
};

}  // namespace selvras
