/*
 * Describes, for each offset of a request (0 the root, i + 1 child i), which chunk ranges to send,
 * as a run-length list. Each entry's count is how many offsets the previous spec covers, with the
 * empty spec before the first entry, and the last spec applies to every later offset. from_ranges
 * builds this form from one ChunkRanges per offset, and as_single recognises a single non-empty
 * offset. NonEmptySpecIter walks the list and yields only offsets with a non-empty spec, stepping
 * over empty runs in one move. debug_text prints specs and lists with long lists cut short.
 */
#include "pellix-blobs/protocol/range_spec.hpp"

#include <algorithm>

namespace pellix::blobs {

using lattin::ChunkNum;
using lattin::ChunkRanges;

RangeSpecList RangeSpecList::from_ranges(std::span<const ChunkRanges> ranges) {
    std::vector<RangeSpecEntry> entries;
    uint64_t count = 0;
    // Equal neighbouring specs only lengthen the current run; at the start, empty specs count
    // leading offsets that ask for nothing.
    auto push = [&](ChunkRangeSpec spec) {
        const bool same = entries.empty() ? spec.is_empty() : entries.back().spec == spec;
        if (same) {
            ++count;
            return;
        }
        entries.push_back({count, std::move(spec)});
        count = 1;
    };
    for (const auto& r : ranges) push(ChunkRangeSpec::from_chunk_ranges(r));
    // The trailing empty spec makes every offset after the given ones ask for nothing, so one
    // non-empty range gives {{0, r}, {1, empty}}.
    push(ChunkRangeSpec());
    return RangeSpecList(std::move(entries));
}

std::optional<std::pair<uint64_t, ChunkRangeSpec>> RangeSpecList::as_single() const {
    // This is the shape from_ranges gives a single non-empty spec; entries_[0].count is its
    // offset.
    if (entries_.size() == 2 && entries_[1].count == 1 && entries_[1].spec.is_empty()) {
        return std::pair{entries_[0].count, entries_[0].spec};
    }
    return std::nullopt;
}

NonEmptySpecIter::NonEmptySpecIter(const RangeSpecList& list) : entries_(&list.entries()) {
    // The first count is the number of leading offsets that ask for nothing.
    if (!entries_->empty()) to_emit_ = (*entries_)[0].count;
}

std::optional<NonEmptySpecIter::Item> NonEmptySpecIter::next() {
    const auto& entries = *entries_;
    while (!done_) {
        if (to_emit_ > 0 && current_ == nullptr) {
            // Offsets with the empty spec yield nothing: step over them all.
            if (to_emit_ >= UINT64_MAX - pos_) {
                done_ = true;
                break;
            }
            pos_ += to_emit_;
            to_emit_ = 0;
            continue;
        }
        if (to_emit_ > 0) {
            --to_emit_;
        } else if (entries.size() - next_entry_ >= 2) {
            const ChunkRangeSpec& taken = entries[next_entry_].spec;
            ++next_entry_;
            current_ = taken.is_empty() ? nullptr : &taken;
            const uint64_t count = entries[next_entry_].count;
            if (count == 0) continue;  // the spec just taken covers no offset
            // One offset is emitted on this pass and count - 1 remain.
            to_emit_ = count - 1;
        } else if (entries.size() - next_entry_ == 1) {
            const ChunkRangeSpec& taken = entries[next_entry_].spec;
            ++next_entry_;
            current_ = taken.is_empty() ? nullptr : &taken;
        }
        const uint64_t k = pos_;
        // Offset UINT64_MAX is never yielded, so pos_ cannot wrap.
        if (k == UINT64_MAX) {
            done_ = true;
            break;
        }
        pos_ = k + 1;
        if (current_ != nullptr) return Item{k, current_};
        // The final spec is empty, so no later offset can yield anything.
        if (next_entry_ == entries.size() && to_emit_ == 0) done_ = true;
    }
    return std::nullopt;
}

FetchRequest FetchRequest::whole_blob(const lattin::Hash& hash) {
    // All chunks at offset 0 and nothing afterwards, so a sequence's children are not sent.
    return {hash, RangeSpecList({{0, ChunkRangeSpec::all()}, {1, ChunkRangeSpec()}})};
}

FetchRequest FetchRequest::whole_sequence(const lattin::Hash& hash) {
    // The all spec runs from offset 0 to every offset: the root and every child.
    return {hash, RangeSpecList({{0, ChunkRangeSpec::all()}})};
}

namespace {

template <class Range, class Item>
std::string quote_list(const Range& items, Item item) {
    std::string out = "[";
    std::size_t i = 0;
    for (const auto& x : items) {
        // Past kMaxQuotedItems the remaining items are counted instead of printed.
        if (i == kMaxQuotedItems) {
            out += fmt::format(", ... ({} more)", items.size() - i);
            break;
        }
        if (i > 0) out += ", ";
        out += item(x);
        ++i;
    }
    return out + "]";
}

}  // namespace

std::string debug_text(const ChunkRangeSpec& spec) {
    return quote_list(spec.values(), [](uint64_t v) { return fmt::format("{}", v); });
}

std::string debug_text(const RangeSpecList& list) {
    return quote_list(list.entries(),
                      [](const RangeSpecEntry& e) { return fmt::format("({}, {})", e.count, debug_text(e.spec)); });
}

}  // namespace pellix::blobs
