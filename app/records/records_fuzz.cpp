// Fuzz target for the record readers. The first byte picks the reader, the
// rest is the input text. Whatever the bytes, a reader answers a record or a
// failure; a record that was read is written and read again and must come back
// equal, and its written text must be well-formed UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/records/catalog_records.hpp"
#include "app/records/service_answers.hpp"
#include "app/records/update_request.hpp"
#include "app/records/utf8.hpp"

namespace {

using namespace selvras;

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

template <class T>
void round_trip_tree(const nlohmann::json& tree) {
    const auto first = json::from_value_tree<T>(tree);
    if (!first) {
        check(!first.error().message.empty() && !first.error().position);
        return;
    }
    const std::string text = json::to_json(*first);
    check(json::is_valid_utf8(text));
    const auto again_tree = json::parse_value_tree(text);
    check(again_tree.has_value());
    const auto again = json::from_value_tree<T>(*again_tree);
    check(again.has_value() && *again == *first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0: {
            const auto manifest = manifest_entries_from_json(text);
            if (!manifest) {
                check(manifest.error().position.has_value());
                return 0;
            }
            std::string written;
            manifest_entries_to_json(*manifest, written);
            const auto again = manifest_entries_from_json(written);
            check(again.has_value() && *again == *manifest);
            break;
        }
        case 1:
            (void)MusicBrainzResponse::from_json_text(text);
            break;
        case 2:
            (void)SupabaseRefreshResponse::from_json_text(text);
            break;
        default: {
            const auto tree = json::parse_value_tree(text);
            if (!tree) {
                return 0;
            }
            round_trip_tree<std::vector<LocalCatalogEntry>>(*tree);
            round_trip_tree<LocalFolderStats>(*tree);
            round_trip_tree<AppUpdateRequest>(*tree);
            round_trip_tree<std::vector<LibraryManifestEntry>>(*tree);
            round_trip_tree<MediaMetadata>(*tree);
            break;
        }
    }
    return 0;
}
