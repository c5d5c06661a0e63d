/*
 * Looks up an asset by exact path, adding a leading slash when missing, and decodes its Brotli
 * bytes afresh into a buffer of the recorded size; script hashes go only to paths ending in
 * ".html".
 */
#include "frontend/asset_store.hpp"

#include <brotli/decode.h>

namespace selvras {

std::optional<std::string> CompressedAssetStore::get(std::string_view path) const {
    std::string wanted;
    if (!path.starts_with('/')) wanted.push_back('/');
    wanted.append(path);
    for (const CompressedAsset& asset : assets_) {
        if (asset.path != wanted) continue;
        std::string decoded(asset.decoded_size, '\0');
        std::size_t size = decoded.size();
        auto result = BrotliDecoderDecompress(asset.brotli.size(), reinterpret_cast<const std::uint8_t*>(asset.brotli.data()),
                                              &size, reinterpret_cast<std::uint8_t*>(decoded.data()));
        // A stream shorter than recorded fails here: an empty stream recorded as 5 bytes decodes
        // to size 0.
        if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.decoded_size) return std::nullopt;
        return decoded;
    }
    return std::nullopt;
}

std::vector<std::string> CompressedAssetStore::script_hashes(std::string_view page_path) const {
    if (!page_path.ends_with(".html")) return {};
    return script_hashes_;
}

}  // namespace selvras
