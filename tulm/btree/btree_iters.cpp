/*
 * Walks a B-tree stored in pages, checking each page's type and count as it is met so that damage
 * gives a corruption error instead of a bad read. RangeIter yields the entries between two bounds.
 * It keeps a stack of frames from the root down to the current left leaf, plus one frame for the
 * leaf where the range ends, and it stops when the two meet on the same leaf. TreePageIter yields
 * the number of every page of a tree, parent before children. DrainIter runs a RangeIter over a
 * writer's tree, removes each key it yields, and holds the replaced pages until it detaches. Every
 * descent is capped at MAX_TREE_DEPTH, so links that loop back to a page end with an error.
 */
#include "tulm/btree/btree_iters.hpp"

#include <fmt/format.h>

#include <mutex>

#include "platform/panic.hpp"
#include "tulm/btree/btree_mutator.hpp"

namespace tulm {

namespace {

std::unexpected<StorageError> corrupt(PageNumber page, std::string_view what) {
    return std::unexpected(corrupted_page(page, what));
}

std::unexpected<StorageError> too_deep(PageNumber page) {
    return std::unexpected(too_deep_page(page));
}

// Type byte and count of a page met by a walk; counts of zero are damage:
// every leaf holds an entry and every branch a key.
Result<std::pair<bool, size_t>> classify(const SharedPage& page, const TreeFormat& format) {
    Bytes mem = page.memory();
    // A page must hold at least the type byte and count field. The message reports type 0 for an
    // empty page rather than reading past it.
    if (mem.size() < 4 || (mem[0] != LEAF && mem[0] != BRANCH)) {
        return corrupt(page.get_page_number(), fmt::format("has page type {}", mem.empty() ? 0 : mem[0]));
    }
    if (mem[0] == LEAF) {
        const size_t n = LeafReader(mem, format.key_width, format.value_width).num_pairs();
        if (n == 0) return corrupt(page.get_page_number(), "is a leaf without entries");
        return std::pair{true, n};
    }
    const size_t k = BranchReader(mem, format.key_width).num_keys();
    if (k == 0) return corrupt(page.get_page_number(), "is a branch without keys");
    return std::pair{false, k};
}

}  // namespace

// ---------------------------------------------------------------------------
// RangeIter

Result<RangeIter::Frame> RangeIter::frame_of(SharedPage page) const {
    // Frames start at index 0: the first entry of a leaf, or the first child of a branch.
    auto kind = classify(page, format_);
    if (!kind) return std::unexpected(kind.error());
    return Frame{std::move(page), 0, kind->second, kind->first};
}

Result<void> RangeIter::descend_edge(SharedPage page, bool forward, std::vector<Frame>& stack) {
    for (size_t depth = 0;; ++depth) {
        // The cap is what ends a walk whose child links lead back to a page already on the path.
        if (depth >= MAX_TREE_DEPTH) return too_deep(page.get_page_number());
        auto frame = frame_of(std::move(page));
        if (!frame) return std::unexpected(frame.error());
        if (frame->leaf) {
            // Forward walks start at the leaf's first entry and backward walks at its last, which
            // count - 1 reaches safely because classify rejects empty leaves.
            frame->index = forward ? 0 : frame->count - 1;
            stack.push_back(std::move(*frame));
            return {};
        }
        // A branch with count keys has count + 1 children, numbered 0 to count, so the backward
        // edge is child count.
        const size_t c = forward ? 0 : frame->count;
        auto child = BranchReader(frame->page.memory(), format_.key_width).child_page(c);
        if (!child) return corrupt(frame->page.get_page_number(), "has its children outside the page");
        auto next = mem_->get_page_with_hint(*child, hint_);
        if (!next) return std::unexpected(next.error());
        // Only forward walks keep branch frames, with index 1 as the next child that step visits.
        // The backward edge needs only its leaf, because the right side of a range keeps no stack.
        if (forward) {
            frame->index = c + 1;
            stack.push_back(std::move(*frame));
        }
        page = std::move(*next);
    }
}

Result<bool> RangeIter::descend_to_start(SharedPage page, const RawBound& bound) {
    for (size_t depth = 0;; ++depth) {
        if (depth >= MAX_TREE_DEPTH) return too_deep(page.get_page_number());
        auto frame = frame_of(std::move(page));
        if (!frame) return std::unexpected(frame.error());
        if (frame->leaf) {
            LeafReader leaf(frame->page.memory(), format_.key_width, format_.value_width);
            auto pos = leaf.locate(bound.key, format_.key_order);
            if (!pos) return corrupt(frame->page.get_page_number(), "has keys outside the page");
            bool pending;
            // locate gives the first index whose key is not before the bound, and found says that
            // key equals it.
            if (pos->index < frame->count) {
                frame->index = pos->index;
                // Pending means the entry at the index has not been passed and is yielded first.
                // An excluded bound that matches exactly is not pending, so the first step moves
                // past it.
                pending = bound.kind == BoundKind::Included || !pos->found;
            } else {
                // Every key of this leaf lies before the bound: the first step
                // leaves the leaf.
                frame->index = frame->count - 1;
                pending = false;
            }
            left_.push_back(std::move(*frame));
            return pending;
        }
        auto child = BranchReader(frame->page.memory(), format_.key_width).child_for_key(bound.key, format_.key_order);
        if (!child) return corrupt(frame->page.get_page_number(), "has keys or children outside the page");
        auto next = mem_->get_page_with_hint(child->page, hint_);
        if (!next) return std::unexpected(next.error());
        // If the child taken is the branch's last (index equal to count), no sibling remains to
        // visit, so the frame is dropped rather than kept with an index past its children.
        if (child->index < frame->count) {
            frame->index = child->index + 1;
            left_.push_back(std::move(*frame));
        }
        page = std::move(*next);
    }
}

Result<bool> RangeIter::descend_to_end(SharedPage page, const RawBound& bound) {
    for (size_t depth = 0;; ++depth) {
        if (depth >= MAX_TREE_DEPTH) return too_deep(page.get_page_number());
        auto frame = frame_of(std::move(page));
        if (!frame) return std::unexpected(frame.error());
        if (frame->leaf) {
            LeafReader leaf(frame->page.memory(), format_.key_width, format_.value_width);
            auto pos = leaf.locate(bound.key, format_.key_order);
            if (!pos) return corrupt(frame->page.get_page_number(), "has keys outside the page");
            bool included;
            if (pos->index < frame->count) {
                frame->index = pos->index;
                // When the bound is not found, the entry at the index is the first key after the
                // bound, so it stays out. Example: keys 3,5,7 and an included end bound of 6 put
                // the index on 5, position 1, with included false.
                included = bound.kind == BoundKind::Included && pos->found;
            } else {
                frame->index = frame->count - 1;
                // Every key of the leaf lies before the end bound, so the range ends at its last
                // entry and that entry is in the range.
                included = true;
            }
            right_ = std::move(*frame);
            has_right_ = true;
            return included;
        }
        auto child = BranchReader(frame->page.memory(), format_.key_width).child_for_key(bound.key, format_.key_order);
        if (!child) return corrupt(frame->page.get_page_number(), "has keys or children outside the page");
        auto next = mem_->get_page_with_hint(child->page, hint_);
        if (!next) return std::unexpected(next.error());
        page = std::move(*next);
    }
}

Result<RangeIter> RangeIter::make(const RawBound& start, const RawBound& end, std::optional<PageNumber> root,
                                  const TreeFormat& format, std::shared_ptr<PageManager> mem, PageHint hint) {
    RangeIter it(format, std::move(mem), hint);
    // A tree without a root gives an iterator with an empty left stack, and next() returns absent
    // at once.
    if (!root) return it;
    // A start bound after the end bound makes an empty range, and no page is read.
    if (start.kind != BoundKind::Unbounded && end.kind != BoundKind::Unbounded &&
        compare_keys(format.key_order, start.key, end.key) > 0) {
        return it;
    }
    auto root_page = it.mem_->get_page_with_hint(*root, hint);
    if (!root_page) return std::unexpected(root_page.error());

    if (start.kind == BoundKind::Unbounded) {
        if (auto r = it.descend_edge(*root_page, true, it.left_); !r) return std::unexpected(r.error());
        // An unbounded start lands on the tree's first entry, which has not been yielded yet.
        it.left_pending_ = true;
    } else {
        auto pending = it.descend_to_start(*root_page, start);
        if (!pending) return std::unexpected(pending.error());
        it.left_pending_ = *pending;
    }

    if (end.kind == BoundKind::Unbounded) {
        std::vector<Frame> right;
        // The backward edge pushes only its leaf, so the temporary stack holds exactly that one
        // frame.
        if (auto r = it.descend_edge(std::move(*root_page), false, right); !r) return std::unexpected(r.error());
        it.right_ = std::move(right.back());
        it.has_right_ = true;
        it.right_included_ = true;
    } else {
        auto included = it.descend_to_end(std::move(*root_page), end);
        if (!included) return std::unexpected(included.error());
        it.right_included_ = *included;
    }
    return it;
}

bool RangeIter::past_end(bool after_move) const {
    // The end can only be judged when the left side stands on the same leaf as the right side.
    if (left_.empty() || !has_right_) return false;
    const Frame& l = left_.back();
    if (!l.leaf || l.page.get_page_number() != right_.page.get_page_number()) return false;
    // Past the right index: every entry up to the end has been passed.
    if (l.index > right_.index) return true;
    // At the right index before a move, the end is reached if that entry was already yielded (not
    // pending) or is excluded. After a move the left side has just landed on it, so only exclusion
    // ends the range.
    if (l.index == right_.index) return after_move ? !right_included_ : (!left_pending_ || !right_included_);
    return false;
}

Result<void> RangeIter::step() {
    Frame& top = left_.back();
    // A leaf either moves to its next entry or, once the last is passed, leaves the stack so the
    // branch below it supplies the next child.
    if (top.leaf) {
        if (top.index + 1 < top.count) {
            ++top.index;
        } else {
            left_.pop_back();
        }
        return {};
    }
    // For a branch, index names the next child to enter, from 0 to count.
    auto child = BranchReader(top.page.memory(), format_.key_width).child_page(top.index);
    if (!child) return corrupt(top.page.get_page_number(), "has its children outside the page");
    auto page = mem_->get_page_with_hint(*child, hint_);
    if (!page) return std::unexpected(page.error());
    auto frame = frame_of(std::move(*page));
    if (!frame) return std::unexpected(frame.error());
    // The frame stays while children remain. After child count, its last, is entered, the frame is
    // popped so the path does not hold spent branches.
    if (top.index + 1 <= top.count) {
        ++top.index;
    } else {
        left_.pop_back();
    }
    // The depth check runs after the pop, so a path that keeps growing through looping links ends
    // with an error.
    if (left_.size() >= MAX_TREE_DEPTH) return too_deep(frame->page.get_page_number());
    left_.push_back(std::move(*frame));
    return {};
}

Result<std::optional<RangeEntry>> RangeIter::next() {
    // An empty left stack means the range is exhausted or was empty from the start.
    if (left_.empty()) return std::nullopt;
    if (past_end(false)) {
        finish();
        return std::nullopt;
    }
    while (true) {
        // A pending entry is yielded where it stands. Otherwise the walk steps first, and steps
        // again while it lands on branches.
        if (!left_pending_) {
            if (auto r = step(); !r) {
                finish();
                return std::unexpected(r.error());
            }
            if (left_.empty()) {
                finish();
                return std::nullopt;
            }
        }
        if (past_end(true)) {
            finish();
            return std::nullopt;
        }
        // From here the left position counts as yielded. last_yielded and past_end rely on this
        // flag.
        left_pending_ = false;
        const Frame& top = left_.back();
        // Landing on a branch means step entered a branch child, so the loop steps again to go
        // down toward its first leaf.
        if (!top.leaf) continue;
        auto ranges = LeafReader(top.page.memory(), format_.key_width, format_.value_width).entry_ranges(top.index);
        if (!ranges) {
            const PageNumber number = top.page.get_page_number();
            const size_t index = top.index;
            finish();
            return corrupt(number, fmt::format("has entry {} outside the page", index));
        }
        return RangeEntry(top.page, *ranges);
    }
}

std::optional<RangeEntry> RangeIter::last_yielded() const {
    // Nothing is reported before the first entry is yielded (pending) or when the top frame is not
    // a leaf.
    if (left_.empty() || left_pending_ || !left_.back().leaf) return std::nullopt;
    const Frame& top = left_.back();
    auto ranges = LeafReader(top.page.memory(), format_.key_width, format_.value_width).entry_ranges(top.index);
    if (!ranges) return std::nullopt;
    return RangeEntry(top.page, *ranges);
}

// ---------------------------------------------------------------------------
// TreePageIter

Result<TreePageIter::Frame> TreePageIter::frame_of(SharedPage page) const {
    auto kind = classify(page, format_);
    if (!kind) return std::unexpected(kind.error());
    // A leaf frame gets zero keys, so next() pops it at once without reading any child links.
    return Frame{std::move(page), 0, kind->first ? 0 : kind->second, kind->first};
}

Result<TreePageIter> TreePageIter::make(PageNumber root, const TreeFormat& format, std::shared_ptr<PageManager> mem,
                                        PageHint hint) {
    TreePageIter it(format, std::move(mem), hint);
    auto page = it.mem_->get_page_with_hint(root, hint);
    if (!page) return std::unexpected(page.error());
    auto frame = it.frame_of(std::move(*page));
    if (!frame) return std::unexpected(frame.error());
    it.stack_.push_back(std::move(*frame));
    it.first_ = root;
    return it;
}

Result<std::optional<PageNumber>> TreePageIter::next() {
    // The root is yielded first, and only once. Later calls yield its descendants in depth-first
    // order.
    if (first_) return std::exchange(first_, std::nullopt);
    while (!stack_.empty()) {
        Frame& top = stack_.back();
        // A branch with k keys is finished once next_child passes k, after its k + 1 children.
        if (top.leaf || top.next_child > top.keys) {
            stack_.pop_back();
            continue;
        }
        // The child number is yielded as soon as its page has been read and classified, before its
        // own children are visited.
        auto child = BranchReader(top.page.memory(), format_.key_width).child_page(top.next_child);
        if (!child) {
            const PageNumber number = top.page.get_page_number();
            stack_.clear();
            return corrupt(number, "has its children outside the page");
        }
        ++top.next_child;
        auto page = mem_->get_page_with_hint(*child, hint_);
        if (!page) {
            stack_.clear();
            return std::unexpected(page.error());
        }
        auto frame = frame_of(std::move(*page));
        if (!frame) {
            stack_.clear();
            return std::unexpected(frame.error());
        }
        // Every error clears the stack, so calls after an error return absent.
        if (stack_.size() >= MAX_TREE_DEPTH) {
            stack_.clear();
            return too_deep(*child);
        }
        stack_.push_back(std::move(*frame));
        return *child;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// DrainIter

Result<RangeIter> writer_range(const BtreeWriter& writer, const RawBound& start, const RawBound& end) {
    // A writer that has already failed gives its stored error instead of a range over a tree that
    // may be half changed.
    if (writer.failure()) return std::unexpected(*writer.failure());
    std::optional<PageNumber> root;
    // A writer without a root gives an empty range.
    if (writer.get_root()) root = writer.get_root()->root;
    return RangeIter::make(start, end, root, writer.format(), writer.page_manager(), PageHint::Normal);
}

Result<RangeIter> view_range(const Btree& view, const RawBound& start, const RawBound& end) {
    std::optional<PageNumber> root;
    if (view.root()) root = view.root()->root;
    // Views pass on their own page hint. Writers always read with the Normal hint.
    const PageHint hint = view.hint();
    return RangeIter::make(start, end, root, view.format(), view.page_manager(), hint);
}

Result<DrainIter> DrainIter::make(BtreeWriter& writer, const RawBound& start, const RawBound& end) {
    auto inner = writer_range(writer, start, end);
    if (!inner) return std::unexpected(inner.error());
    return DrainIter(std::move(*inner), writer);
}

Result<std::optional<RangeEntry>> DrainIter::next() {
    SLV_ASSERT(writer_ != nullptr, "a drain was used after its transaction ended");
    auto item = inner_.next();
    // Errors and the end of the range pass through, and no removal is made.
    if (!item || !*item) return item;
    if (writer_->failure()) return std::unexpected(*writer_->failure());
    // The key is copied before the removal starts, so the removal reads its own buffer and not
    // bytes inside a page of the walk.
    const std::vector<uint8_t> key((*item)->key().begin(), (*item)->key().end());
    std::optional<TreeRoot> root = writer_->get_root();
    // Pages listed by this removal are marked by the list's old size, so a failed removal can drop
    // exactly its own entries.
    const size_t released_before = release_.size();
    // Deletions that neither edit nor free a page: the walk above still
    // reads the pages they replace.
    TreeMutator mutator(root, *writer_->page_manager(), release_, false, writer_->format());
    auto removed = mutator.remove(key);
    if (!removed) {
        // The root is unchanged and still reaches the pages listed so far.
        release_.resize(released_before);
        return std::unexpected(removed.error());
    }
    if (!*removed) {
        // The walk found the key where a search does not: the separators of
        // a damaged branch disagree with its leaves.
        release_.resize(released_before);
        return std::unexpected(StorageError::corrupted(
            "A key met while draining a range was not found by a search of the same tree"));
    }
    // The writer takes the new root only after a removal succeeded. On either error the old root
    // stays in place.
    writer_->set_root(root);
    return item;
}

Result<void> DrainIter::restart(const RawBound& start, const RawBound& end) {
    SLV_ASSERT(writer_ != nullptr, "a drain was used after its transaction ended");
    // A restart opens a fresh range from the writer's current root, so it sees the removals made
    // so far. The pages already listed stay listed until the drain detaches.
    auto inner = writer_range(*writer_, start, end);
    if (!inner) return std::unexpected(inner.error());
    inner_ = std::move(*inner);
    return {};
}

DrainIter::~DrainIter() { release_and_detach(); }

void DrainIter::release_and_detach() {
    if (writer_ == nullptr) return;
    // Clearing the writer pointer first makes a second call, such as the destructor after an
    // explicit detach, return at once. It also makes next and restart trip their assertion.
    BtreeWriter* writer = std::exchange(writer_, nullptr);
    if (release_.empty()) return;
    const auto& list = writer->freed_pages();
    // A listed page that was never committed is freed at once. Any other page goes to the writer's
    // freed list, for the caller of the writer to deal with.
    for (PageNumber page : release_) {
        if (!writer->page_manager()->free_if_uncommitted(page)) list->pages.push_back(page);
    }
    release_.clear();
}

}  // namespace tulm
