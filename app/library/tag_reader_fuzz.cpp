// Feeds arbitrary bytes to the tag reader as a file's head, and to the text
// decoding of a single frame. Nothing may crash, read out of bounds or leak
// U+0000 into a value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "app/library/tag_reader.hpp"
#include "app/records/json_codec.hpp"
#include "app/records/utf8.hpp"

namespace {

void check_text(const std::optional<std::string>& text) {
    if (text && (text->empty() || text->find('\0') != std::string::npos || !selvras::json::is_valid_utf8(*text))) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace selvras;
    std::span<const std::uint8_t> bytes(data, size);
    MediaMetadata metadata = library::read_embedded_tags_from(bytes);
    for (const auto* field : {&metadata.title, &metadata.artist, &metadata.album, &metadata.version, &metadata.genre,
                              &metadata.musical_key, &metadata.comment}) {
        check_text(*field);
    }
    std::string json = json::to_json(metadata);
    if (json.empty()) std::abort();
    check_text(library::decode_tag_text(bytes));
    return 0;
}
