// Ordered walks over one B-tree.
//
// `RangeIter` yields, in key order, every entry whose key lies between a
// start and an end bound. Keys are compared only while the two ends are
// found; stepping compares page numbers and entry indexes. The iterator holds
// shared handles on the pages of its path, so it reads the tree as those
// pages were, and every entry it yields keeps its page's bytes alive.
//
// `TreePageIter` yields the number of every page of a tree once, each branch
// before its children (repair and the multimap checksum walk use it).
//
// `DrainIter` walks a range of a writable tree and deletes each entry as it
// yields it. Its deletions change no page in place and free none: the pages
// they replace are collected and released (or queued for after commit) only
// when the `DrainIter` is destroyed, so the pages its walk still reads stay
// as they were.
//
// Damaged pages (a wrong type byte, a leaf without entries, a branch without
// keys, offsets outside the page, a path deeper than `MAX_TREE_DEPTH`) end a
// walk with `StorageError::Corrupted`, after which it yields nothing.
//
// Threads: an iterator is used by one thread at a time; the pages it holds
// are reference counted and may be shared with other readers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tulm/btree/btree_writer.hpp"

namespace tulm {

// One entry yielded by a walk: the leaf that holds it and where its key and
// value lie in that leaf. Cheap to copy; the bytes stay readable while any
// copy lives, whatever happens to the tree meanwhile.
class RangeEntry {
public:
    RangeEntry(SharedPage page, EntryRanges ranges) : page_(std::move(page)), ranges_(ranges) {}

    Bytes key() const { return page_.memory().subspan(ranges_.key_start, ranges_.key_end - ranges_.key_start); }
    Bytes value() const {
        return page_.memory().subspan(ranges_.value_start, ranges_.value_end - ranges_.value_start);
    }
    const SharedPage& page() const { return page_; }
    const EntryRanges& ranges() const { return ranges_; }

    // The key and the value as guards that each hold the page.
    ValueGuard key_guard() const {
        return ValueGuard::of_page(page_, ranges_.key_start, ranges_.key_end - ranges_.key_start);
    }
    ValueGuard value_guard() const {
        return ValueGuard::of_page(page_, ranges_.value_start, ranges_.value_end - ranges_.value_start);
    }

private:
    SharedPage page_;
    EntryRanges ranges_;
};

class RangeIter {
public:
    // Finds both ends of the range in the tree under `root` (absent: an empty
    // tree). Reads pages with `hint`. An empty range, or a start that orders
    // after the end, reads no page and yields nothing.
    static Result<RangeIter> make(const RawBound& start, const RawBound& end, std::optional<PageNumber> root,
                                  const TreeFormat& format, std::shared_ptr<PageManager> mem,
                                  PageHint hint = PageHint::Normal);

    RangeIter(RangeIter&&) noexcept = default;
    RangeIter& operator=(RangeIter&&) noexcept = default;

    // The next entry; none at the end. An error is yielded once, and the walk
    // is over after it.
    Result<std::optional<RangeEntry>> next();

    // The entry the walk stands on after yielding it: the last one yielded.
    // None before the first one and after the end.
    std::optional<RangeEntry> last_yielded() const;

    const TreeFormat& format() const { return format_; }

private:
    // One position: a leaf at an entry index, or a branch at the index of the
    // child the next step descends into. The left end is a stack of them: its
    // top is the current page, below it the branches whose remaining children
    // the walk still has to visit.
    struct Frame {
        SharedPage page{PageBuffer(), PageNumber{}};
        size_t index = 0;
        size_t count = 0;  // entries of a leaf, keys of a branch
        bool leaf = true;
    };

    RangeIter(TreeFormat format, std::shared_ptr<PageManager> mem, PageHint hint)
        : format_(format), mem_(std::move(mem)), hint_(hint) {}

    Result<Frame> frame_of(SharedPage page) const;
    Result<void> descend_edge(SharedPage page, bool forward, std::vector<Frame>& stack);
    Result<bool> descend_to_start(SharedPage page, const RawBound& bound);
    Result<bool> descend_to_end(SharedPage page, const RawBound& bound);
    Result<void> step();
    // Whether the left end has passed the right one (both on one leaf).
    bool past_end(bool after_move) const;
    void finish() {
        left_.clear();
        has_right_ = false;
        right_ = Frame{};
    }

    TreeFormat format_;
    std::shared_ptr<PageManager> mem_;
    PageHint hint_;
    std::vector<Frame> left_;
    // The right end (a leaf position), never stepped.
    Frame right_;
    bool has_right_ = false;
    // The left end's entry lies in the range and has not been yielded yet.
    bool left_pending_ = false;
    // The right end's entry is the last entry of the range.
    bool right_included_ = false;
};

class TreePageIter {
public:
    static Result<TreePageIter> make(PageNumber root, const TreeFormat& format, std::shared_ptr<PageManager> mem,
                                     PageHint hint = PageHint::Normal);

    Result<std::optional<PageNumber>> next();

private:
    struct Frame {
        SharedPage page;
        size_t next_child;
        size_t keys;
        bool leaf;
    };

    TreePageIter(TreeFormat format, std::shared_ptr<PageManager> mem, PageHint hint)
        : format_(format), mem_(std::move(mem)), hint_(hint) {}

    Result<Frame> frame_of(SharedPage page) const;

    TreeFormat format_;
    std::shared_ptr<PageManager> mem_;
    PageHint hint_;
    std::vector<Frame> stack_;
    std::optional<PageNumber> first_;
};

// Drains a range of the tree of `writer`, which must outlive the iterator
// and must not be changed by anything else while it lives.
class DrainIter {
public:
    static Result<DrainIter> make(BtreeWriter& writer, const RawBound& start, const RawBound& end);

    DrainIter(DrainIter&& o) noexcept
        : inner_(std::move(o.inner_)), release_(std::move(o.release_)), writer_(std::exchange(o.writer_, nullptr)) {}
    DrainIter& operator=(DrainIter&&) = delete;
    DrainIter(const DrainIter&) = delete;
    // Releases the pages the deletions replaced: at once when the running
    // transaction wrote them, else onto the writer's list for after commit.
    ~DrainIter();

    // The deleted entry; its bytes stay readable while it lives.
    Result<std::optional<RangeEntry>> next();
    std::optional<RangeEntry> last_yielded() const { return inner_.last_yielded(); }

    // Walks on over the writer's tree as it is now, from `start` on: for a
    // tree that something else changed meanwhile.
    Result<void> restart(const RawBound& start, const RawBound& end);
    // Releases the pages replaced so far and stops the iterator from touching
    // the writer again (its transaction is ending).
    void release_and_detach();

private:
    DrainIter(RangeIter inner, BtreeWriter& writer) : inner_(std::move(inner)), writer_(&writer) {}

    RangeIter inner_;
    std::vector<PageNumber> release_;
    BtreeWriter* writer_;
};

// A range over the tree of a writer as it stands now.
Result<RangeIter> writer_range(const BtreeWriter& writer, const RawBound& start, const RawBound& end);
// A range over a read view's tree.
Result<RangeIter> view_range(const Btree& view, const RawBound& start, const RawBound& end);

}  // namespace tulm
