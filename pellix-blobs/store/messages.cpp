/*
 * Supports the store actor's message handling with three tools. Two row filters let a Blobs
 * listing turn raw table rows into complete or partial entries. A classifier sorts each message
 * into a batch class by its variant index. A formatter prints any message in a struct-like form
 * for logs. Both filters share one decoder, and the formatter relies on two small helpers for
 * optional tags and hash lists. Classification depends on the order of types in ActorMessage, so
 * reordering that list changes the class of every moved message.
 */
#include "pellix-blobs/store/messages.hpp"

#include <fmt/format.h>

namespace pellix::blobs {

namespace {

// A row passes only if its key is a whole hash and its decoded state's completeness matches the
// request. For example, a 32-byte key whose value decodes to a partial state returns nothing when
// want_complete is true, and returns the hash-state pair when it is false.
std::optional<std::pair<Hash, EntryState>> filter_rows(std::span<const uint8_t> key, std::span<const uint8_t> value,
                                                      bool want_complete) {
    // The table's fixed key width makes every key 32 bytes; a value that
    // does not decode is left out of the listing (the consistency check
    // reports it).
    if (key.size() != 32) return std::nullopt;
    auto state = EntryState::deserialize(value);
    if (!state || state->is_complete() != want_complete) return std::nullopt;
    // The size check above is what makes this fixed-extent span valid.
    return std::pair{Hash::from_bytes(std::span<const uint8_t, 32>(key.data(), 32)), std::move(*state)};
}

// Prints Some(tag) or None, so an open end of a range stays visible in the log.
std::string opt_tag(const std::optional<Tag>& t) { return t ? fmt::format("Some({})", t->to_string()) : "None"; }

std::string hashes(const std::vector<Hash>& hs) {
    std::string out;
    for (const auto& h : hs) {
        // A separator goes before every hash but the first. Two hashes print as "a, b", and an
        // empty list prints as an empty string.
        if (!out.empty()) out += ", ";
        out += hash_debug(h);
    }
    return out;
}

}  // namespace

// Both filters ignore the row index argument; only the key and value decide.
std::optional<std::pair<Hash, EntryState>> complete_entry_filter(uint64_t, std::span<const uint8_t> key,
                                                                 std::span<const uint8_t> value) {
    return filter_rows(key, value, true);
}

std::optional<std::pair<Hash, EntryState>> partial_entry_filter(uint64_t, std::span<const uint8_t> key,
                                                                std::span<const uint8_t> value) {
    return filter_rows(key, value, false);
}

MessageClass classify(const ActorMessage& message) {
    // Following ActorMessage's order, the read-only messages are Get, EntryStatusOf,
    // GetFullEntryState, GetOrCreate, Blobs, Tags, Dump and GcStart. UpdateInlineOptions, Sync and
    // Fsck are top-level, and Shutdown ends the loop. Every other index, including any type
    // appended later, falls to read-write.
    switch (message.index()) {
        case 0: case 1: case 2: case 4: case 10: case 11: case 19: case 21: return MessageClass::ReadOnly;
        case 9: case 18: case 20: return MessageClass::TopLevel;
        case 22: return MessageClass::End;
        default: return MessageClass::ReadWrite;
    }
}

std::string debug_string(const ActorMessage& message) {
    // std::visit dispatches on the held type, and each if constexpr branch formats one message.
    // Doubled braces are fmt escapes for literal braces. Reply senders always print as opaque.
    return std::visit(
        [](const auto& m) -> std::string {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, msg::Get>) {
                return fmt::format("Get {{ hash: {}, tx: Sender {{ .. }} }}", hash_debug(m.hash));
            } else if constexpr (std::is_same_v<M, msg::EntryStatusOf>) {
                // The name printed is EntryStatus, not the struct's own name.
                return fmt::format("EntryStatus {{ hash: {}, tx: Sender {{ .. }} }}", hash_debug(m.hash));
            } else if constexpr (std::is_same_v<M, msg::GetFullEntryState>) {
                return fmt::format("GetFullEntryState {{ hash: {}, tx: Sender {{ .. }} }}", hash_debug(m.hash));
            } else if constexpr (std::is_same_v<M, msg::SetFullEntryState>) {
                // Only whether an entry is present is shown, never its bytes.
                return fmt::format("SetFullEntryState {{ hash: {}, entry: {}, tx: Sender {{ .. }} }}",
                                   hash_debug(m.hash), m.entry ? "Some(EntryData { data, outboard, sizes })" : "None");
            } else if constexpr (std::is_same_v<M, msg::GetOrCreate>) {
                return fmt::format("GetOrCreate {{ hash: {}, tx: Sender {{ .. }} }}", hash_debug(m.hash));
            } else if constexpr (std::is_same_v<M, msg::OnMemSizeExceeded>) {
                return fmt::format("OnMemSizeExceeded {{ hash: {} }}", hash_debug(m.hash));
            } else if constexpr (std::is_same_v<M, msg::OnComplete>) {
                return fmt::format("OnComplete {{ handle: {} }}", m.handle.debug_string());
            } else if constexpr (std::is_same_v<M, msg::Import>) {
                // A memory source prints as just Memory. File sources print their kind followed by
                // the path, quoted by fmt's debug specifier.
                const auto& s = m.cmd.source;
                std::string source = s.kind == ImportSource::Kind::Memory
                                         ? "Memory"
                                         : fmt::format("{}({:?})", s.kind == ImportSource::Kind::TempFile ? "TempFile"
                                                                                                          : "External",
                                                       s.path.string());
                // The outboard prints as its byte count inside Some, never as its bytes.
                return fmt::format(
                    "Import {{ cmd: Import {{ content_id: {}, source: {}, data_size: {}, outboard: {} }}, tx: Sender "
                    "{{ .. }} }}",
                    m.cmd.content_id.debug_string(), source, m.cmd.data_size,
                    m.cmd.outboard ? fmt::format("Some({})", m.cmd.outboard->size()) : "None");
            } else if constexpr (std::is_same_v<M, msg::Export>) {
                return fmt::format("Export {{ cmd: Export {{ temp_tag: {}, target: {:?}, mode: {} }}, tx: Sender {{ .. }} }}",
                                   m.cmd.temp_tag.hash_and_format().debug_string(), m.cmd.target.string(),
                                   m.cmd.mode == ExportMode::Copy ? "Copy" : "TryReference");
            } else if constexpr (std::is_same_v<M, msg::UpdateInlineOptions>) {
                return fmt::format(
                    "UpdateInlineOptions {{ inline_options: InlineOptions {{ max_data_inlined: {}, max_outboard_inlined: {} "
                    "}}, reapply: {}, tx: Sender {{ .. }} }}",
                    m.inline_options.max_data_inlined, m.inline_options.max_outboard_inlined, m.reapply);
            } else if constexpr (std::is_same_v<M, msg::Blobs>) {
                // The filter is a callable, so nothing about it is printed.
                return "Blobs { tx: Sender { .. }, .. }";
            } else if constexpr (std::is_same_v<M, msg::Tags>) {
                return fmt::format("Tags {{ from: {}, to: {}, tx: Sender {{ .. }} }}", opt_tag(m.from), opt_tag(m.to));
            } else if constexpr (std::is_same_v<M, msg::SetTag>) {
                return fmt::format("SetTag {{ tag: {}, value: {}, tx: Sender {{ .. }} }}", m.tag.to_string(),
                                   m.value.debug_string());
            } else if constexpr (std::is_same_v<M, msg::DeleteTags>) {
                return fmt::format("DeleteTags {{ from: {}, to: {}, tx: Sender {{ .. }} }}", opt_tag(m.from),
                                   opt_tag(m.to));
            } else if constexpr (std::is_same_v<M, msg::CreateTag>) {
                return fmt::format("CreateTag {{ hash: {}, tx: Sender {{ .. }} }}", m.hash.debug_string());
            } else if constexpr (std::is_same_v<M, msg::RenameTag>) {
                return fmt::format("RenameTag {{ from: {}, to: {}, tx: Sender {{ .. }} }}", m.from.to_string(),
                                   m.to.to_string());
            } else if constexpr (std::is_same_v<M, msg::Delete>) {
                return fmt::format("Delete {{ hashes: [{}], tx: Sender {{ .. }} }}", hashes(m.hashes));
            } else if constexpr (std::is_same_v<M, msg::GcDelete>) {
                return fmt::format("GcDelete {{ hashes: [{}], tx: Sender {{ .. }} }}", hashes(m.hashes));
            } else if constexpr (std::is_same_v<M, msg::Sync>) {
                return "Sync { tx: Sender { .. } }";
            } else if constexpr (std::is_same_v<M, msg::Dump>) {
                return "Dump";
            } else if constexpr (std::is_same_v<M, msg::Fsck>) {
                return fmt::format("Fsck {{ repair: {}, progress: BoxedProgressSender, tx: Sender {{ .. }} }}", m.repair);
            } else if constexpr (std::is_same_v<M, msg::GcStart>) {
                return "GcStart { tx: Sender { .. } }";
            } else {
                // Every other type in ActorMessage has a branch above, so only Shutdown reaches
                // here. A new variant type without its own branch would also land here.
                return m.tx ? "Shutdown { tx: Some(Sender { .. }) }" : "Shutdown { tx: None }";
            }
        },
        message);
}

}  // namespace pellix::blobs
