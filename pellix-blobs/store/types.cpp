/*
 * Encodes, decodes, prints and merges the blob store's values. `HashAndFormat` and `EntryState`
 * are written in the compact form through `CompactWriter` and read back through `CompactReader`.
 * Each read returns at the first `CodecError`, whether it comes from the reader or from an unknown
 * variant number. The debug texts are built with fmt. `union_` chooses the state to keep when an
 * incoming state meets a stored row, and it hands the choice between two complete data locations
 * to `union_data_locations`.
 */
#include "pellix-blobs/store/types.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "pellix-blobs/util/base32.hpp"
#include "platform/panic.hpp"

namespace pellix::blobs {

// The hash fills bytes 0 to 31 and the format's enum value goes into byte 32. Both 0 and 1 are
// one-byte varints, so `from_bytes` reads that byte back as the variant.
std::array<uint8_t, 33> HashAndFormat::to_bytes() const {
    std::array<uint8_t, 33> out;
    std::copy(hash.bytes.begin(), hash.bytes.end(), out.begin());
    out[32] = static_cast<uint8_t>(format);
    return out;
}

// The length check comes first, so `decode` always sees exactly 33 bytes. If the last byte has its
// high bit set, the varint is unterminated and the result is nullopt.
std::optional<HashAndFormat> HashAndFormat::from_bytes(std::span<const uint8_t> bytes) {
    if (bytes.size() != 33) return std::nullopt;
    CompactReader r(bytes);
    auto decoded = decode(r);
    if (!decoded) return std::nullopt;
    return *decoded;
}

Decoded<HashAndFormat> HashAndFormat::decode(CompactReader& reader) {
    auto hash = reader.array<32>();
    if (!hash) return std::unexpected(hash.error());
    auto format = reader.variant();
    if (!format) return std::unexpected(format.error());
    // Rejecting every number above 1 keeps each decoded format one of the two enumerators that
    // `to_string` and the table traits handle.
    if (*format > 1) return std::unexpected(CodecError{"unknown variant of BlobFormat"});
    return HashAndFormat{Hash{*hash}, static_cast<BlobFormat>(*format)};
}

std::string hash_debug(const Hash& hash) { return fmt::format("Hash({})", hash.to_hex()); }

std::string to_base32(const Hash& hash) { return base32_encode(hash.bytes); }

// Each byte prints as two hex digits, so ten digits are the first five bytes.
std::string short_hex(const Hash& hash) { return hash.to_hex().substr(0, 10); }

std::string_view to_string(BlobFormat format) { return format == BlobFormat::Raw ? "Raw" : "HashSeq"; }

std::string HashAndFormat::debug_string() const {
    return fmt::format("HashAndFormat {{ hash: {}, format: {} }}", hash_debug(hash), to_string(format));
}

std::string Tag::to_string() const {
    // UTF-8 bytes are shown inside quotes without escaping. Any other bytes become two lower-case
    // hex digits each, so bytes ff 00 give "ff00".
    if (tulm::is_well_formed_utf8(bytes)) {
        return fmt::format("\"{}\"", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    std::string out;
    for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

bool is_utf8_path(const std::filesystem::path& path) {
    const std::string& s = path.native();
    // `native()` is bound to a `std::string`, so this needs char-based paths. These are the same
    // bytes that `as_bytes` writes through `w.text`.
    return tulm::is_well_formed_utf8(tulm::as_bytes(s));
}

InlineBytes<128> EntryState::as_bytes() const {
    InlineBytes<128> out;
    CompactWriter w(out);
    if (auto* c = std::get_if<Complete>(&value)) {
        w.variant(0);
        const DataLocation& d = c->data_location;
        w.variant(static_cast<uint32_t>(d.kind));
        // Inline data writes no field after its kind, because its bytes live in another table.
        // Only Owned and External carry a size.
        if (d.kind == DataLocation::Kind::Owned) {
            w.varint(d.size);
        } else if (d.kind == DataLocation::Kind::External) {
            w.varint(d.paths.size());
            for (const auto& p : d.paths) {
                // Stopping here avoids storing a row that `deserialize` would refuse with "path is
                // not UTF-8", which would make the row unreadable.
                SLV_ASSERT(is_utf8_path(p), "an external path that is not UTF-8 reached an entry state");
                w.text(p.native());
            }
            w.varint(d.size);
        }
        w.variant(static_cast<uint32_t>(c->outboard_location));
    } else {
        w.variant(1);
        const auto& size = std::get<Partial>(value).size;
        // The option byte comes before the size so the reader knows whether a varint follows. A
        // size of 16384 gives 01 01 80 80 01.
        w.option_tag(size.has_value());
        if (size) w.varint(*size);
    }
    return out;
}

// Bytes after the last field are never checked, so trailing data is accepted. The variants are
// read as varints, so a long form such as 80 00 for 0 also decodes.
Decoded<EntryState> EntryState::deserialize(std::span<const uint8_t> bytes) {
    CompactReader r(bytes);
    auto tag = r.variant();
    if (!tag) return std::unexpected(tag.error());
    if (*tag == 1) {
        auto present = r.option_tag();
        if (!present) return std::unexpected(present.error());
        if (!*present) return EntryState::partial();
        auto size = r.u64();
        if (!size) return std::unexpected(size.error());
        return EntryState::partial(*size);
    }
    if (*tag != 0) return std::unexpected(CodecError{"unknown entry state variant"});
    auto dkind = r.variant();
    if (!dkind) return std::unexpected(dkind.error());
    DataLocation data;
    switch (*dkind) {
        // Kind 0 keeps the default DataLocation: Inline, size 0, no paths. This matches what
        // `as_bytes` writes for Inline.
        case 0: break;
        case 1: {
            auto size = r.u64();
            if (!size) return std::unexpected(size.error());
            data = DataLocation::owned(*size);
            break;
        }
        case 2: {
            auto count = r.list_len();
            if (!count) return std::unexpected(count.error());
            std::vector<std::filesystem::path> paths;
            // Each path is a length-prefixed byte string. It is checked as UTF-8 before it becomes
            // a path, so any state decoded here passes the assertion in `as_bytes` when written
            // again.
            for (uint64_t i = 0; i < *count; ++i) {
                auto b = r.bytes();
                if (!b) return std::unexpected(b.error());
                if (!tulm::is_well_formed_utf8(*b)) return std::unexpected(CodecError{"path is not UTF-8"});
                paths.emplace_back(std::string(b->begin(), b->end()));
            }
            auto size = r.u64();
            if (!size) return std::unexpected(size.error());
            data = DataLocation::external(std::move(paths), *size);
            break;
        }
        default: return std::unexpected(CodecError{"unknown data location variant"});
    }
    auto okind = r.variant();
    if (!okind) return std::unexpected(okind.error());
    // 0, 1 and 2 map to Inline, Owned and NotNeeded in enum order.
    if (*okind > 2) return std::unexpected(CodecError{"unknown outboard location variant"});
    return EntryState::complete(std::move(data), static_cast<OutboardLocation>(*okind));
}

namespace {

// The unit variant prints as "Inline(())". Paths go through fmt's {:?}, so each one shows quoted
// and escaped.
std::string data_debug(const DataLocation& d) {
    switch (d.kind) {
        case DataLocation::Kind::Inline: return "Inline(())";
        case DataLocation::Kind::Owned: return fmt::format("Owned({})", d.size);
        case DataLocation::Kind::External: {
            std::string paths;
            for (const auto& p : d.paths) {
                if (!paths.empty()) paths += ", ";
                paths += fmt::format("{:?}", p.string());
            }
            return fmt::format("External([{}], {})", paths, d.size);
        }
    }
    // Only a kind value outside the three enumerators gets here, because every listed case
    // returns.
    return "?";
}

const char* outboard_debug(OutboardLocation o) {
    switch (o) {
        case OutboardLocation::Inline: return "Inline(())";
        case OutboardLocation::Owned: return "Owned";
        case OutboardLocation::NotNeeded: return "NotNeeded";
    }
    return "?";
}

}  // namespace

std::string EntryState::debug_string() const {
    if (auto* c = std::get_if<Complete>(&value)) {
        return fmt::format("Complete {{ data_location: {}, outboard_location: {} }}", data_debug(c->data_location),
                           outboard_debug(c->outboard_location));
    }
    const auto& size = std::get<Partial>(value).size;
    return size ? fmt::format("Partial {{ size: Some({}) }}", *size) : std::string("Partial { size: None }");
}

// Two External locations of the same size merge into one sorted path list without repeats: {/b,/a}
// with {/a,/c} gives {/a,/b,/c}. A size difference is an inconsistency error. Otherwise Owned wins
// over Inline, and Inline wins over External, so stored External with incoming Inline gives
// Inline. When both sides have the same kind, the incoming one is returned.
std::expected<DataLocation, ActorError> union_data_locations(DataLocation stored, DataLocation incoming) {
    using K = DataLocation::Kind;
    if (stored.kind == K::External && incoming.kind == K::External) {
        if (stored.size != incoming.size) {
            return std::unexpected(
                ActorError::inconsistent(fmt::format("complete size mismatch {} {}", stored.size, incoming.size)));
        }
        auto paths = std::move(stored.paths);
        paths.insert(paths.end(), incoming.paths.begin(), incoming.paths.end());
        // `unique` removes only adjacent repeats, so the list must be sorted first.
        std::sort(paths.begin(), paths.end());
        paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
        return DataLocation::external(std::move(paths), stored.size);
    }
    if (incoming.kind == K::Owned) return incoming;
    if (stored.kind == K::Owned) return stored;
    if (incoming.kind == K::Inline) return incoming;
    if (stored.kind == K::Inline) return stored;
    return incoming;
}

// Two partials keep the known size and fail if both sizes are known and differ. A complete state
// wins over a partial one on either side. Two complete states merge their data locations and keep
// the stored outboard, so stored Inline/Inline with incoming Owned/Owned gives Owned data with an
// Inline outboard.
std::expected<EntryState, ActorError> EntryState::union_(EntryState stored, EntryState incoming) {
    const bool sc = stored.is_complete(), ic = incoming.is_complete();
    if (!sc && !ic) {
        auto a = stored.as_partial().size, b = incoming.as_partial().size;
        if (a && b && *a != *b) {
            return std::unexpected(ActorError::inconsistent(fmt::format("validated size mismatch {} {}", *a, *b)));
        }
        // This takes the stored size when it is known, else the incoming one, which may also be
        // empty.
        return EntryState::partial(a ? a : b);
    }
    if (sc && !ic) return stored;
    if (!sc && ic) return incoming;
    auto& s = std::get<Complete>(stored.value);
    auto& i = std::get<Complete>(incoming.value);
    auto data = union_data_locations(std::move(s.data_location), std::move(i.data_location));
    if (!data) return std::unexpected(data.error());
    return EntryState::complete(std::move(*data), s.outboard_location);
}

}  // namespace pellix::blobs

// The text is encoded into a stack array of `base32_len(32)` characters, so no std::string is
// allocated. It is then passed to the string_view formatter, whose format options therefore apply.
fmt::format_context::iterator fmt::formatter<pellix::blobs::HashBase32>::format(const pellix::blobs::HashBase32& h,
                                                                                fmt::format_context& ctx) const {
    std::array<char, pellix::blobs::base32_len(32)> text;
    pellix::blobs::base32_encode_into(h.hash.bytes, text.data());
    return fmt::formatter<std::string_view>::format(std::string_view(text.data(), text.size()), ctx);
}
