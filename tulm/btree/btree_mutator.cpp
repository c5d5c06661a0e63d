/*
 * Inserts and deletes keys in a B-tree by copy on write, and edits pages in place only when the
 * running transaction allocated them and `modify_uncommitted_` allows it. `insert` and `remove`
 * start at `root_` and recurse through the helpers. Each level hands its parent a new page number,
 * usually with `DEFERRED_CHECKSUM`. An insert may also hand up a split, which the parent absorbs.
 * A delete hands up an outcome, and the parent settles it by dropping a child or merging the child
 * with a neighbour. Every replaced page goes through `free_page` or `release_value_leaf`: it is
 * freed at once when uncommitted and allowed, or else queued on `freed_`.
 */
#include "tulm/btree/btree_mutator.hpp"

#include <fmt/format.h>

#include <cstring>

#include "platform/panic.hpp"

namespace tulm {

namespace {

std::unexpected<StorageError> corrupt(PageNumber page, std::string_view what) {
    return std::unexpected(corrupted_page(page, what));
}

// The page type of a page met during a change, with the depth limit.
Result<uint8_t> checked_type(const SharedPage& page, size_t depth) {
    Bytes mem = page.memory();
    if (depth >= MAX_TREE_DEPTH) return std::unexpected(too_deep_page(page.get_page_number()));
    if (mem.size() < 4 || (mem[0] != LEAF && mem[0] != BRANCH)) {
        return corrupt(page.get_page_number(),
                       fmt::format("has page type {}", mem.empty() ? 0 : mem[0]));
    }
    return mem[0];
}

// A separator copied out of its page stays valid after that page is released.
std::vector<uint8_t> owned(Bytes b) { return std::vector<uint8_t>(b.begin(), b.end()); }

// Reads every child and key of a branch, so that a damaged branch is found
// before anything below it changes.
bool branch_is_readable(const BranchReader& branch) {
    // The child checksums and page numbers are two arrays in front of the
    // keys: all of them lie inside the page when the last page number does.
    const size_t k = branch.num_keys();
    // Child index k is the last of the k+1 children, so one read checks both arrays.
    if (!branch.child_page(k) || !branch.child_checksum(k)) {
        return false;
    }
    // Each key has to lie inside the page too; the rebuilds below assert on every read of this
    // branch.
    for (size_t j = 0; j < k; ++j) {
        if (!branch.key(j)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared steps

void TreeMutator::release_now(PageNumber page) {
    // Only pages this transaction allocated come here, and they are allocated.
    auto r = mem_.free(page);
    // A failed free here breaks the rule stated above, so it is asserted rather than returned.
    SLV_ASSERT(r.has_value(), "a page of the running transaction could not be freed");
}

void TreeMutator::release_unlinked(MutablePage page) {
    const PageNumber number = page.get_page_number();
    {
        // Checked back in first: a page out of the cache cannot be freed.
        MutablePage checked_in = std::move(page);
    }
    // The page is freed once its mutable handle is gone.
    release_now(number);
}

void TreeMutator::free_page(PageNumber page) {
    // A replaced page counts as a change whichever way it leaves.
    touched_ = true;
    // `free_if_uncommitted` is asked only when this mutator may touch uncommitted pages.
    // Everything else, including committed pages, waits on `freed_` for the caller.
    if (modify_uncommitted_ && mem_.free_if_uncommitted(page)) {
        return;
    }
    freed_.push_back(page);
}

// Returns the old value through a guard built from the leaf's shared handle, so the caller can
// read it after the leaf's number has been freed or queued.
ValueGuard TreeMutator::release_value_leaf(SharedPage leaf, std::pair<size_t, size_t> range,
                                           bool uncommitted) {
    touched_ = true;
    const PageNumber number = leaf.get_page_number();
    if (modify_uncommitted_ && uncommitted) {
        release_now(number);
        return ValueGuard::of_page(std::move(leaf), range.first, range.second - range.first);
    }
    freed_.push_back(number);
    return ValueGuard::of_page(std::move(leaf), range.first, range.second - range.first);
}

std::optional<ValueGuard> TreeMutator::release_replaced_leaf(SharedPage leaf,
                                                             std::optional<std::pair<size_t, size_t>> old_range,
                                                             bool uncommitted) {
    // A replaced value is handed back in a guard. Otherwise the shared handle is dropped before
    // the page is freed and nothing is returned.
    if (old_range) return release_value_leaf(std::move(leaf), *old_range, uncommitted);
    const PageNumber number = leaf.get_page_number();
    {
        SharedPage release = std::move(leaf);
    }
    free_page(number);
    return std::nullopt;
}

Result<MutablePage> TreeMutator::new_page(size_t used) {
    // An invalid length is rejected before anything is allocated.
    if (auto ok = check_page_length(used); !ok) return std::unexpected(ok.error());
    // Not zero-filled by the page store: the writers below fill the used
    // bytes but for a few header bytes, which are cleared with the rest.
    auto page = mem_.allocate(used, true, false);
    if (!page) {
        return std::unexpected(page.error());
    }
    auto bytes = page->memory_mut();
    // The first 8 bytes are cleared because the writers leave a few header bytes untouched.
    std::memset(bytes.data(), 0, std::min<size_t>(8, bytes.size()));
    // Clears everything past the used length. For example, 300 bytes used on a 512-byte page
    // clears 212 bytes.
    if (used < bytes.size()) std::memset(bytes.data() + used, 0, bytes.size() - used);
    return page;
}

Result<MutablePage> TreeMutator::copy_page(Bytes used) {
    // The new page is exactly as long as `used`, so it may span several pages when `used` is over
    // a page.
    auto page = new_page(used.size());
    if (!page) {
        return std::unexpected(page.error());
    }
    // Only the used bytes are copied; the rest was cleared by `new_page`.
    std::memcpy(page->memory_mut().data(), used.data(), used.size());
    return page;
}

Result<MutablePage> TreeMutator::build_leaf(const LeafBuilder& builder, size_t begin,
                                            size_t end) {
    // The page is sized for entries [begin, end) of the builder.
    auto page = new_page(builder.required_bytes_of(begin, end));
    if (!page) {
        return std::unexpected(page.error());
    }
    builder.write(page->memory_mut(), begin, end);
    return page;
}

// Rebuilds a branch with a single child pointer changed, by copying the branch's used bytes and
// rewriting that child's page number and checksum.
Result<PageNumber> TreeMutator::copy_branch(const BranchReader& branch, size_t child, PageNumber page,
                                            Checksum checksum) {
    const size_t k = branch.num_keys();
    const auto used = branch.total_length();
    // The keys run back to back from a fixed start, so the used length is
    // what a builder of the same keys asks for.
    SLV_ASSERT(k > 0 && used.has_value() && *used <= branch.page().size(),
               "a branch read whole has its keys outside the page");
    // The copy keeps the old layout byte for byte, so child index `child` means the same slot in
    // it.
    auto fresh = copy_page(branch.page().first(*used));
    if (!fresh) {
        return std::unexpected(fresh.error());
    }
    BranchEditor(fresh->memory_mut()).write_child_page(child, page, checksum);
    return fresh->get_page_number();
}

Result<MutablePage> TreeMutator::build_branch(const BranchBuilder& builder, size_t key_begin,
                                              size_t key_end) {
    // The page is sized for keys [key_begin, key_end) and the children around them.
    auto page = new_page(builder.required_bytes_of(key_begin, key_end));
    if (!page) {
        return std::unexpected(page.error());
    }
    builder.write(page->memory_mut(), key_begin, key_end);
    return page;
}

// Returns the left page, an optional right page, the separator, and the number of entries in the
// left page. A leaf that fits stays whole with `left_count` equal to every entry.
Result<TreeMutator::Built> TreeMutator::build_one_or_two(const LeafBuilder& builder) {
    if (!builder.should_split(mem_.page_size())) {
        auto only = build_leaf(builder, 0, builder.size());
        if (!only) return std::unexpected(only.error());
        return Built{std::move(*only), std::nullopt, {}, builder.size()};
    }
    // For example, 10 entries with `d` = 6 give entries 0..5 on the left and 6..9 on the right.
    // The separator is the key of entry 5, the last key on the left, and `left_count` is 6.
    const size_t d = builder.split_point();
    auto first = build_leaf(builder, 0, d);
    if (!first) return std::unexpected(first.error());
    auto second = build_leaf(builder, d, builder.size());
    if (!second) {
        // The first half was never linked; give it back.
        release_unlinked(std::move(*first));
        return std::unexpected(second.error());
    }
    // The separator is copied because the builder borrows bytes that may go when the old pages are
    // released.
    return Built{std::move(*first), std::move(*second), owned(builder.at(d - 1).key), d};
}

// Splits a branch around key d. That key moves up as the separator and goes into neither page: the
// left page gets keys [0, d) and the right page gets keys [d+1, end). `left_count` stays 0 for
// branches.
Result<TreeMutator::Built> TreeMutator::build_one_or_two(const BranchBuilder& builder, bool appended) {
    if (!builder.should_split(mem_.page_size())) {
        auto only = build_branch(builder, 0, builder.num_keys());
        if (!only) return std::unexpected(only.error());
        return Built{std::move(*only), std::nullopt, {}, 0};
    }
    // An append fills branches left to right: the right page takes only the
    // last key with its two children (a branch needs one key), the left one
    // all the rest, which fitted a page before.
    const size_t d = appended ? builder.num_keys() - 2 : builder.split_key_index();
    auto first = build_branch(builder, 0, d);
    if (!first) return std::unexpected(first.error());
    auto second = build_branch(builder, d + 1, builder.num_keys());
    if (!second) {
        release_unlinked(std::move(*first));
        return std::unexpected(second.error());
    }
    return Built{std::move(*first), std::move(*second), owned(builder.key(d)), 0};
}

namespace {

// The value range of entry `i` in a page this change has just written.
ValueGuardMut value_handle(MutablePage page, const TreeFormat& format, size_t i) {
    // Takes ownership of the page so that the caller can write the value through the returned
    // handle.
    LeafReader leaf(page.memory(), format.key_width, format.value_width);
    auto range = leaf.value_range(i);
    SLV_ASSERT(range.has_value(), "new leaf lacks the entry just written");
    const size_t offset = range->first, length = range->second - range->first;
    return ValueGuardMut(std::move(page), offset, length);
}

}  // namespace

// ---------------------------------------------------------------------------
// Insertion

Result<MutablePage> TreeMutator::build_single_leaf(Bytes key, Bytes value) {
    // A leaf of exactly one entry, used for a new root and for the new leaf beside a full one.
    LeafBuilder builder(1, format_.key_width, format_.value_width);
    builder.push(key, value);
    return build_leaf(builder, 0, 1);
}

Result<std::pair<std::optional<ValueGuard>, ValueGuardMut>> TreeMutator::insert(Bytes key,
                                                                                Bytes value) {
    // An empty tree gets a one-leaf root holding a length of 1 and no old value.
    if (!root_) {
        auto leaf = build_single_leaf(key, value);
        if (!leaf) {
            return std::unexpected(leaf.error());
        }
        const PageNumber number = leaf->get_page_number();
        auto handle = value_handle(std::move(*leaf), format_, 0);
        root_ = TreeRoot{number, DEFERRED_CHECKSUM, 1};
        return std::pair{std::optional<ValueGuard>{}, std::move(handle)};
    }
    const TreeRoot old = *root_;
    auto page = mem_.get_page(old.root);
    if (!page) {
        return std::unexpected(page.error());
    }
    // The root is always on the rightmost path, so appends can be recognised all the way down.
    auto result = insert_helper(std::move(*page), old.checksum, key, value, 0, true);
    if (!result) {
        return std::unexpected(result.error());
    }
    // Without a split, the root is whatever page the root level became.
    TreeRoot next{result->new_page, result->new_checksum, old.length};
    // A split at the root adds a level: a new branch with the two pages as children and the
    // separator as its only key.
    if (result->split) {
        BranchBuilder builder(2, format_.key_width);
        builder.push_child(result->new_page, result->new_checksum);
        builder.push_key(result->split->key);
        builder.push_child(result->split->page, result->split->checksum);
        auto branch = build_branch(builder, 0, 1);
        if (!branch) {
            return std::unexpected(branch.error());
        }
        next = TreeRoot{branch->get_page_number(), DEFERRED_CHECKSUM, old.length};
    }
    // The length grows only for a new key; replacing the value of a key already present leaves it
    // as it is.
    if (!result->old_value) {
        next.length = old.length + 1;
    }
    root_ = next;
    return std::pair{std::move(result->old_value), std::move(result->inserted_value)};
}

Result<TreeMutator::InsertResult> TreeMutator::insert_helper(SharedPage page, Checksum checksum,
                                                             Bytes key, Bytes value,
                                                             size_t depth, bool rightmost) {
    // Every page on the path gets the type and depth check before it is read as a leaf or a
    // branch.
    auto type = checked_type(page, depth);
    if (!type) {
        return std::unexpected(type.error());
    }
    if (*type == LEAF) {
        return insert_leaf(std::move(page), checksum, key, value, rightmost);
    }
    return insert_branch(std::move(page), checksum, key, value, depth, rightmost);
}

Result<TreeMutator::InsertResult> TreeMutator::insert_leaf(SharedPage page, Checksum checksum,
                                                           Bytes key, Bytes value, bool rightmost) {
    const PageNumber number = page.get_page_number();
    LeafReader leaf(page.memory(), format_.key_width, format_.value_width);
    // `locate` gives the index where the key is, or where it would go, and whether it was found.
    auto pos = leaf.locate(key, format_.key_order);
    if (!pos) {
        return corrupt(number, "has keys outside the page");
    }
    const size_t n = leaf.num_pairs();
    const uint32_t page_size = mem_.page_size();

    // A leaf holding one value of at least a page is left as it is: the new
    // entry gets a leaf of its own beside it.
    if (n == 1 && !pos->found) {
        auto only = leaf.entry(0);
        if (!only) {
            return corrupt(number, "has its entry outside the page");
        }
        // The big leaf is not rewritten. The new key gets its own leaf and the two become a split
        // for the parent.
        if (*leaf.total_length() >= page_size) {
            auto fresh = build_single_leaf(key, value);
            if (!fresh) {
                return std::unexpected(fresh.error());
            }
            const PageNumber fresh_number = fresh->get_page_number();
            auto handle = value_handle(std::move(*fresh), format_, 0);
            // The new key sorts first, so the fresh leaf goes on the left with the new key as
            // separator. The old leaf is kept unchanged on the right with its checksum.
            if (pos->index == 0) {
                return InsertResult{fresh_number, DEFERRED_CHECKSUM,
                                    Split{owned(key), number, checksum}, std::move(handle),
                                    std::nullopt};
            }
            // The new key sorts last, so the old leaf stays on the left with its checksum, and its
            // only key separates it from the fresh leaf on the right.
            return InsertResult{number, checksum,
                                Split{owned(only->key), fresh_number, DEFERRED_CHECKSUM},
                                std::move(handle), std::nullopt};
        }
    }

    const bool uncommitted = mem_.uncommitted(number);
    // An in-place edit is possible only for an uncommitted page, when this mutator may edit such
    // pages, and when the entry fits the leaf's current allocation.
    if (uncommitted && modify_uncommitted_ && n > 0 &&
        LeafEditor::has_room_for(page.memory(), number.page_order > 0, pos->index, pos->found,
                                 format_.key_width, format_.value_width, key.size(),
                                 value.size())) {
        std::optional<ValueGuard> old_value;
        if (pos->found) {
            // The leaf's bytes may have come back from the file (a page of
            // this transaction written out early): damage there is damage.
            auto e = leaf.entry(pos->index);
            if (!e) {
                return corrupt(number, "has its entry outside the page");
            }
            // Copied because the edit below overwrites the old value's bytes.
            old_value = ValueGuard::copy_of(e->value);
        }
        {
            // The shared handle is dropped before the same page is asked for as writable.
            SharedPage release = std::move(page);
        }
        auto writable = mem_.get_page_mut(number);
        if (!writable) {
            return std::unexpected(writable.error());
        }
        touched_ = true;
        LeafEditor(writable->memory_mut(), format_.key_width, format_.value_width)
            .insert(pos->index, pos->found, key, value);
        auto handle = value_handle(std::move(*writable), format_, pos->index);
        // The page number does not change; its checksum is left for later.
        return InsertResult{number, DEFERRED_CHECKSUM, std::nullopt, std::move(handle),
                            std::move(old_value)};
    }

    // An append that does not fit the last leaf: the leaf stays as it is,
    // full, and the new entry starts the next one. Keys that arrive in
    // ascending order so fill their pages left to right, instead of leaving
    // every page half full behind a split in the middle.
    if (rightmost && n > 0 && !pos->found && pos->index == n) {
        const auto used = leaf.total_length();
        const auto last = leaf.entry(n - 1);
        if (!used || !last) {
            return corrupt(number, "has its entries outside the page");
        }
        // One 4-byte offset for each side that has no fixed width. With 8-byte keys and values of
        // any length this gives 4.
        const size_t offsets = (format_.key_width ? 0 : 4) + (format_.value_width ? 0 : 4);
        // For example, a leaf using 490 bytes plus a 4-byte offset plus an 8-byte key and a
        // 20-byte value makes 522 bytes, more than 512, so the key starts a new leaf.
        if (*used + offsets + key.size() + value.size() > page_size) {
            auto fresh = build_single_leaf(key, value);
            if (!fresh) {
                return std::unexpected(fresh.error());
            }
            const PageNumber fresh_number = fresh->get_page_number();
            // The old leaf keeps its page and checksum; only the parent gains a child.
            return InsertResult{number, checksum, Split{owned(last->key), fresh_number, DEFERRED_CHECKSUM},
                                value_handle(std::move(*fresh), format_, 0), std::nullopt};
        }
    }

    // The value a new one replaces, handed back when the old leaf goes.
    std::optional<std::pair<size_t, size_t>> old_range;
    // A replaced value's range is read now, while the old leaf is certainly intact, and checked so
    // that a bad offset is reported instead of read.
    if (pos->found) {
        old_range = leaf.value_range(pos->index);
        if (!old_range) {
            return corrupt(number, "has a value outside the page");
        }
    }

    // A leaf of one page that takes the change and stays one page is copied
    // and edited: the bytes a rebuild writes, for one copy of the page
    // instead of one write per entry.
    if (n > 0 && page.memory().size() == page_size &&
        LeafEditor::has_room_for(page.memory(), false, pos->index, pos->found, format_.key_width,
                                 format_.value_width, key.size(), value.size())) {
        // Copying just the used bytes keeps the unused tail zero in the copy.
        const size_t used = *leaf.total_length();
        auto copy = copy_page(page.memory().first(used));
        if (!copy) {
            return std::unexpected(copy.error());
        }
        auto bytes = copy->memory_mut();
        LeafEditor(bytes, format_.key_width, format_.value_width).insert(pos->index, pos->found, key, value);
        // A shorter value leaves the old tail behind the entries.
        const size_t now = *LeafReader(bytes, format_.key_width, format_.value_width).total_length();
        // For example, 300 bytes before and 290 after clears the last 10 old bytes.
        if (now < used) std::memset(bytes.data() + now, 0, used - now);
        const PageNumber copy_number = copy->get_page_number();
        auto handle = value_handle(std::move(*copy), format_, pos->index);
        // The old leaf is released only after the copy, because it was the source of the copy.
        return InsertResult{copy_number, DEFERRED_CHECKSUM, std::nullopt, std::move(handle),
                            release_replaced_leaf(std::move(page), old_range, uncommitted)};
    }

    // Rebuild, splitting when the entries no longer fit one page.
    LeafBuilder builder(n + 1, format_.key_width, format_.value_width);
    for (size_t i = 0; i < n; ++i) {
        // At the insert position the new entry goes first. When the key was found, the old entry
        // at that index is skipped, which replaces it.
        if (i == pos->index) {
            builder.push(key, value);
            if (pos->found) {
                continue;
            }
        }
        auto e = leaf.entry(i);
        if (!e) {
            return corrupt(number, fmt::format("has entry {} outside the page", i));
        }
        builder.push(e->key, e->value);
    }
    // A key that orders after every entry is pushed last.
    if (pos->index == n) {
        builder.push(key, value);
    }

    auto built = build_one_or_two(builder);
    if (!built) {
        return std::unexpected(built.error());
    }
    std::optional<Split> split;
    // A split means the rebuilt leaf became two pages, and the right page goes up with the
    // separator.
    if (built->right) {
        split = Split{std::move(built->separator), built->right->get_page_number(), DEFERRED_CHECKSUM};
    }
    const size_t left_count = built->left_count;
    const PageNumber left_number = built->left.get_page_number();

    // Only now release the old leaf: its bytes were the source of the build.
    std::optional<ValueGuard> old_value = release_replaced_leaf(std::move(page), old_range, uncommitted);

    // The new entry lies on the side given by `left_count`. For example, with 6 entries on the
    // left, index 7 is entry 1 of the right page.
    ValueGuardMut handle =
        pos->index < left_count
            ? value_handle(std::move(built->left), format_, pos->index)
            : value_handle(std::move(*built->right), format_, pos->index - left_count);
    return InsertResult{left_number, DEFERRED_CHECKSUM, std::move(split), std::move(handle),
                        std::move(old_value)};
}

Result<TreeMutator::Descent> TreeMutator::descend(const SharedPage& page, Bytes key) {
    const PageNumber number = page.get_page_number();
    BranchReader branch(page.memory(), format_.key_width);
    // A branch needs at least one key; without one there is no child to choose.
    if (branch.num_keys() == 0) {
        return corrupt(number, "is a branch without keys");
    }
    auto child = branch.child_for_key(key, format_.key_order);
    auto child_checksum = child ? branch.child_checksum(child->index) : std::nullopt;
    if (!child || !child_checksum) {
        return corrupt(number, "has keys or children outside the page");
    }
    // An in-place branch is edited, not copied, and keeps only the child slot the descent touches.
    const bool in_place = modify_uncommitted_ && mem_.uncommitted(number);
    // A branch that will be rebuilt is read whole before anything below it
    // changes, so that damage in it stops the change while nothing is lost.
    if (!in_place && !branch_is_readable(branch)) {
        return corrupt(number, "has keys or children outside the page");
    }
    auto child_page = mem_.get_page(child->page);
    if (!child_page) {
        return std::unexpected(child_page.error());
    }
    return Descent{branch, *child, *child_checksum, in_place, std::move(*child_page)};
}

// The branch's own checksum is not needed: a branch always ends up with its new page number and a
// deferred checksum.
Result<TreeMutator::InsertResult> TreeMutator::insert_branch(SharedPage page, Checksum checksum,
                                                             Bytes key, Bytes value,
                                                             size_t depth, bool rightmost) {
    (void)checksum;
    const PageNumber number = page.get_page_number();
    auto step = descend(page, key);
    if (!step) return std::unexpected(step.error());
    const BranchReader& branch = step->branch;
    const ChildRef child = step->child;
    const bool in_place = step->in_place;
    // The descent stays on the rightmost path only through the last child, index `num_keys()`, of
    // a branch that was itself on that path.
    const bool last_child = rightmost && child.index == branch.num_keys();
    auto below =
        insert_helper(std::move(step->child_page), step->child_checksum, key, value, depth + 1, last_child);
    if (!below) {
        return std::unexpected(below.error());
    }

    // With no split and an editable page, only the child slot is rewritten, which also records
    // that child's new checksum.
    if (!below->split && in_place) {
        {
            SharedPage release = std::move(page);
        }
        auto writable = mem_.get_page_mut(number);
        if (!writable) {
            return std::unexpected(writable.error());
        }
        touched_ = true;
        BranchEditor(writable->memory_mut())
            .write_child_page(child.index, below->new_page, below->new_checksum);
        // The parent now sees this branch under its own number with a checksum to recompute.
        below->new_page = number;
        below->new_checksum = DEFERRED_CHECKSUM;
        return std::move(*below);
    }

    const size_t c = child.index;
    // Without a split the branch keeps its size, so a copy with one slot changed is enough.
    if (!below->split) {
        // Only the child's page number and checksum change. A rebuild would
        // write the same keys and children back in the same layout, so the
        // copy is made from the used bytes with that one child replaced.
        auto copy = copy_branch(branch, c, below->new_page, below->new_checksum);
        if (!copy) {
            return std::unexpected(copy.error());
        }
        {
            SharedPage release = std::move(page);
        }
        // The old branch is released after the copy; `free_page` decides whether it is freed now
        // or queued.
        free_page(number);
        below->new_page = *copy;
        below->new_checksum = DEFERRED_CHECKSUM;
        return std::move(*below);
    }
    // One more child than before, for the page a split adds.
    BranchBuilder builder(branch.count_children() + 1, format_.key_width);
    auto push_result = [&] {
        builder.push_child(below->new_page, below->new_checksum);
        if (below->split) {
            builder.push_key(below->split->key);
            builder.push_child(below->split->page, below->split->checksum);
        }
    };
    auto must = [](auto v) {
        SLV_ASSERT(v.has_value(), "branch changed while it was being rebuilt");
        return *v;
    };
    // Children and keys are interleaved with child c replaced. For example, keys K0 K1 and
    // children C0 C1 C2 with c = 1 and a split S become C0 K0 N S R K1 C2, where N is the new left
    // page and R the right page.
    if (c == 0) {
        push_result();
    } else {
        builder.push_child(must(branch.child_page(0)), must(branch.child_checksum(0)));
    }
    for (size_t j = 1; j <= branch.num_keys(); ++j) {
        builder.push_key(must(branch.key(j - 1)));
        if (j == c) {
            push_result();
        } else {
            builder.push_child(must(branch.child_page(j)), must(branch.child_checksum(j)));
        }
    }

    std::optional<Split> split;
    PageNumber left_number;
    {
        // The left-to-right split is used only when the split came up the rightmost path, so that
        // appended keys keep filling branches left to right.
        auto built = build_one_or_two(builder, last_child && below->split);
        if (!built) {
            return std::unexpected(built.error());
        }
        if (built->right) {
            split = Split{std::move(built->separator), built->right->get_page_number(), DEFERRED_CHECKSUM};
        }
        left_number = built->left.get_page_number();
    }
    {
        // The old branch is kept until the rebuild has read all of its keys and children.
        SharedPage release = std::move(page);
    }
    free_page(number);
    below->new_page = left_number;
    below->new_checksum = DEFERRED_CHECKSUM;
    // Replaces the child's split with this branch's own split, or with none, so each level reports
    // only its own.
    below->split = std::move(split);
    return std::move(*below);
}

// ---------------------------------------------------------------------------
// Deletion

Result<std::optional<ValueGuard>> TreeMutator::remove(Bytes key) {
    // Deleting from an empty tree finds nothing and changes nothing.
    if (!root_) {
        return std::nullopt;
    }
    const TreeRoot old = *root_;
    auto page = mem_.get_page(old.root);
    if (!page) {
        return std::unexpected(page.error());
    }
    auto result = delete_helper(std::move(*page), old.checksum, key, 0);
    if (!result) {
        return std::unexpected(result.error());
    }
    auto& [outcome, guard] = *result;
    // A key that was not found leaves `root_` and the length untouched.
    if (!guard) {
        return std::nullopt;
    }
    // A removed entry with a recorded length of 0 means the count is wrong, so it is reported
    // instead of wrapping below zero.
    if (old.length == 0) {
        return std::unexpected(StorageError::corrupted(fmt::format(
            "Tree rooted at page {} holds entries but records none", old.root.to_string())));
    }
    const uint64_t length = old.length - 1;
    switch (outcome.kind) {
        case Outcome::Settled:
        case Outcome::BranchUnderfull:
        case Outcome::BranchCollapsed:
            // A collapsed root is replaced by its only child, which takes one level off the tree.
            // An underfull root is allowed as it is.
            root_ = TreeRoot{outcome.page, outcome.checksum, length};
            break;
        case Outcome::LeafEmptied:
            // The only entry of a root leaf is gone, so the tree is empty.
            root_.reset();
            break;
        case Outcome::LeafUnderfull: {
            // A root leaf has no neighbour: it is rebuilt alone.
            LeafReader leaf(outcome.leaf->memory(), format_.key_width, format_.value_width);
            LeafBuilder builder(leaf.num_pairs(), format_.key_width, format_.value_width);
            // The old leaf has already been released by the level below; `outcome.leaf` still
            // holds its bytes for this rebuild.
            if (!builder.push_all_except(leaf, outcome.position)) {
                return corrupt(outcome.leaf->get_page_number(), "has entries outside the page");
            }
            // The rebuilt root holds every entry, so its count has to match the new length. For
            // example, a recorded length of 5 needs 4 here.
            if (builder.size() != length) {
                return std::unexpected(StorageError::corrupted(fmt::format(
                    "Tree rooted at page {} records {} entries but holds {}",
                    old.root.to_string(), old.length, builder.size() + 1)));
            }
            auto fresh = build_leaf(builder, 0, builder.size());
            if (!fresh) {
                return std::unexpected(fresh.error());
            }
            root_ = TreeRoot{fresh->get_page_number(), DEFERRED_CHECKSUM, length};
            break;
        }
    }
    return std::move(guard);
}

Result<TreeMutator::DeleteResult> TreeMutator::delete_helper(SharedPage page, Checksum checksum,
                                                             Bytes key, size_t depth) {
    // The same type and depth check as for inserts, before the page is read.
    auto type = checked_type(page, depth);
    if (!type) {
        return std::unexpected(type.error());
    }
    if (*type == LEAF) {
        return delete_leaf(std::move(page), checksum, key);
    }
    return delete_branch(std::move(page), checksum, key, depth);
}

Result<TreeMutator::DeleteResult> TreeMutator::delete_leaf(SharedPage page, Checksum checksum,
                                                           Bytes key) {
    const PageNumber number = page.get_page_number();
    LeafReader leaf(page.memory(), format_.key_width, format_.value_width);
    auto pos = leaf.locate(key, format_.key_order);
    if (!pos) {
        return corrupt(number, "has keys outside the page");
    }
    // A missing key reports the leaf unchanged with its old checksum and no guard. The levels
    // above then keep their pages too.
    if (!pos->found) {
        return DeleteResult{DeleteOutcome{Outcome::Settled, number, checksum}, std::nullopt};
    }
    const size_t n = leaf.num_pairs();
    const size_t p = pos->index;
    auto all = leaf.length_of_pairs(0, n);
    auto removed = leaf.length_of_pairs(p, p + 1);
    auto range = leaf.value_range(p);
    // The lengths are checked before they are used to size anything.
    if (!all || !removed || !range || *removed > *all) {
        return corrupt(number, "has entries outside the page");
    }
    const size_t kp = format_.key_width ? 0 : 4;
    const size_t vp = format_.value_width ? 0 : 4;
    // The used length after removal: 4 bytes, an offset slot for each side without a fixed width
    // for each remaining entry, and the pair bytes. For example, with kFormat, 10 entries of 28
    // bytes and one removed: 4 + 4*9 + 280 - 28 = 292.
    const size_t remaining = 4 + (kp + vp) * (n - 1) + *all - *removed;
    const uint32_t page_size = mem_.page_size();
    const bool uncommitted = mem_.uncommitted(number);

    // A leaf that stays at least a third full needs no neighbour: when the
    // transaction wrote it, the entry goes in place; a committed one is
    // copied and edited below.
    const bool stays = n != 1 && remaining >= page_size / 3;
    if (uncommitted && modify_uncommitted_ && stays) {
        {
            SharedPage release = std::move(page);
        }
        auto writable = mem_.get_page_mut(number);
        if (!writable) {
            return std::unexpected(writable.error());
        }
        touched_ = true;
        // The entry goes at once and the caller gets a copy of its value: a
        // guard that kept the leaf checked out until it is dropped would make
        // every later read of that leaf, and the commit, meet a page that is
        // out of the cache.
        auto guard = ValueGuard::copy_of(
            writable->memory().subspan(range->first, range->second - range->first));
        LeafEditor(writable->memory_mut(), format_.key_width, format_.value_width).remove(p);
        return DeleteResult{DeleteOutcome{Outcome::Settled, number, DEFERRED_CHECKSUM},
                            std::move(guard)};
    }

    // Every case below ends by releasing the old leaf.
    DeleteOutcome outcome{Outcome::LeafEmptied, number};
    if (n == 1) {
        outcome.kind = Outcome::LeafEmptied;
    } else if (remaining < page_size / 3) {
        outcome.kind = Outcome::LeafUnderfull;
        outcome.leaf = page;
        outcome.position = p;
    } else if (page.memory().size() == page_size) {
        // The bytes a rebuild writes: a copy of the page without the entry.
        const size_t used = 4 + (kp + vp) * n + *all;
        if (used > page_size) {
            return corrupt(number, "has entries outside the page");
        }
        auto fresh = copy_page(page.memory().first(used));
        if (!fresh) {
            return std::unexpected(fresh.error());
        }
        auto bytes = fresh->memory_mut();
        LeafEditor(bytes, format_.key_width, format_.value_width).remove(p);
        // `remove` shifts the later entries down, so the bytes from `remaining` to `used` are
        // stale and get cleared.
        std::memset(bytes.data() + remaining, 0, used - remaining);
        outcome = DeleteOutcome{Outcome::Settled, fresh->get_page_number(), DEFERRED_CHECKSUM};
    } else {
        LeafBuilder builder(n - 1, format_.key_width, format_.value_width);
        if (!builder.push_all_except(leaf, p)) {
            return corrupt(number, "has entries outside the page");
        }
        auto fresh = build_leaf(builder, 0, builder.size());
        if (!fresh) {
            return std::unexpected(fresh.error());
        }
        outcome = DeleteOutcome{Outcome::Settled, fresh->get_page_number(), DEFERRED_CHECKSUM};
    }
    // The old leaf is released in every case here, including emptied and underfull ones, and the
    // guard keeps the removed value readable.
    auto guard = release_value_leaf(std::move(page), *range, uncommitted);
    return DeleteResult{std::move(outcome), std::move(guard)};
}

Result<TreeMutator::DeleteOutcome> TreeMutator::finish_branch(const BranchBuilder& builder) {
    // A branch left with no keys is replaced by its only child, which the caller takes over.
    if (auto only = builder.to_single_child()) {
        return DeleteOutcome{Outcome::BranchCollapsed, only->page, only->checksum};
    }
    auto page = build_branch(builder, 0, builder.num_keys());
    if (!page) {
        return std::unexpected(page.error());
    }
    auto used = BranchReader(page->memory(), format_.key_width).total_length();
    SLV_ASSERT(used.has_value(), "new branch lacks its keys");
    // A branch using less than a third of a page is marked for merging. For example, 160 bytes on
    // a 512-byte page is below 170.
    const Outcome kind = *used < mem_.page_size() / 3 ? Outcome::BranchUnderfull : Outcome::Settled;
    return DeleteOutcome{kind, page->get_page_number(), DEFERRED_CHECKSUM};
}

Result<TreeMutator::DeleteResult> TreeMutator::delete_branch(SharedPage page, Checksum checksum,
                                                             Bytes key, size_t depth) {
    const PageNumber number = page.get_page_number();
    auto step = descend(page, key);
    if (!step) return std::unexpected(step.error());
    const BranchReader& branch = step->branch;
    const size_t k = branch.num_keys();
    const ChildRef child = step->child;
    const bool in_place = step->in_place;
    auto below = delete_helper(std::move(step->child_page), step->child_checksum, key, depth + 1);
    if (!below) {
        return std::unexpected(below.error());
    }
    auto& [result, guard] = *below;
    // The key was not found below, so this branch stays as it is with its checksum.
    if (!guard) {
        return DeleteResult{DeleteOutcome{Outcome::Settled, number, checksum}, std::nullopt};
    }
    const size_t i = child.index;

    // The branch was read whole before the descent, or it is this
    // transaction's own work.
    auto must = [](auto v) {
        SLV_ASSERT(v.has_value(), "branch changed while it was being rebuilt");
        return *v;
    };
    auto child_at = [&](size_t l) { return must(branch.child_page(l)); };
    auto checksum_at = [&](size_t l) { return must(branch.child_checksum(l)); };
    auto key_at = [&](size_t l) { return must(branch.key(l)); };

    // The child kept enough entries: this branch only records the child's new page number and
    // checksum.
    if (result.kind == Outcome::Settled) {
        if (in_place) {
            {
                SharedPage release = std::move(page);
            }
            auto writable = mem_.get_page_mut(number);
            if (!writable) {
                return std::unexpected(writable.error());
            }
            touched_ = true;
            BranchEditor(writable->memory_mut()).write_child_page(i, result.page, result.checksum);
            return DeleteResult{DeleteOutcome{Outcome::Settled, number, DEFERRED_CHECKSUM},
                                std::move(guard)};
        }
        BranchBuilder builder(k + 1, format_.key_width);
        (void)builder.push_all(branch);
        // The rebuilt branch is the old one with child i's page and checksum swapped.
        builder.replace_child(i, result.page, result.checksum);
        auto fresh = build_branch(builder, 0, builder.num_keys());
        if (!fresh) {
            return std::unexpected(fresh.error());
        }
        const PageNumber fresh_number = fresh->get_page_number();
        {
            SharedPage release = std::move(page);
        }
        free_page(number);
        return DeleteResult{DeleteOutcome{Outcome::Settled, fresh_number, DEFERRED_CHECKSUM},
                            std::move(guard)};
    }

    // The merged node of a merge: one page, or two with a separator between
    // them. Declared before `parent`, which borrows the separator.
    struct Merged {
        PageNumber left;
        std::optional<std::pair<std::vector<uint8_t>, PageNumber>> right;
    };
    std::optional<Merged> merged;
    auto merged_of = [](Built& built) {
        Merged m{built.left.get_page_number(), std::nullopt};
        if (built.right) m.right = std::pair{std::move(built.separator), built.right->get_page_number()};
        return m;
    };
    // The parent rebuilt without child i, sized for the old children.
    BranchBuilder parent(k + 1, format_.key_width);
    // Pages that are released only after the new parent has been built.
    std::vector<PageNumber> to_release;

    // An emptied child is dropped together with one key.
    if (result.kind == Outcome::LeafEmptied) {
        for (size_t l = 0; l <= k; ++l) {
            if (l != i) {
                parent.push_child(child_at(l), checksum_at(l));
            }
        }
        // The key after the child is dropped, or the last key when the child is last. For example,
        // with children C0 K0 C1 K1 C2 and i = 1, dropping C1 and K1 leaves C0 K0 C2. A branch of
        // one key left with a single child collapses in `finish_branch`.
        const size_t dropped_key = i < k ? i : k - 1;
        for (size_t l = 0; l < k; ++l) {
            if (l != dropped_key) {
                parent.push_key(key_at(l));
            }
        }
    } else {
        // The left neighbour, or child 1 when child 0 is the one that shrank; a branch always has
        // at least two children.
        const size_t m = i > 0 ? i - 1 : 1;
        auto partner = mem_.get_page(child_at(m));
        if (!partner) {
            return std::unexpected(partner.error());
        }
        const PageNumber partner_number = partner->get_page_number();
        auto partner_type = checked_type(*partner, depth + 1);
        if (!partner_type) {
            return std::unexpected(partner_type.error());
        }
        // The neighbour has to be the same kind of page as the child that shrank.
        const uint8_t want = result.kind == Outcome::LeafUnderfull ? LEAF : BRANCH;
        if (*partner_type != want) {
            return corrupt(partner_number, "is not of the same kind as its sibling");
        }

        // Owners of bytes that the builders borrow.
        std::optional<SharedPage> q_page;
        std::optional<SharedPage> leaf_bytes;

        if (result.kind == Outcome::LeafUnderfull) {
            leaf_bytes = result.leaf;
            LeafReader old_leaf(leaf_bytes->memory(), format_.key_width, format_.value_width);
            LeafReader other(partner->memory(), format_.key_width, format_.value_width);
            auto other_total = other.total_length();
            auto other_first = other.num_pairs() == 1 ? other.entry(0) : std::nullopt;
            // A neighbour filled by one large value is left alone. The underfull leaf is rebuilt
            // without its entry in the same place, and the parent is finished from that.
            if (other.num_pairs() == 1 && other_first && other_total &&
                *other_total >= mem_.page_size()) {
                // Never merge with a leaf that one large value fills.
                LeafBuilder alone(old_leaf.num_pairs(), format_.key_width, format_.value_width);
                if (!alone.push_all_except(old_leaf, result.position)) {
                    return corrupt(leaf_bytes->get_page_number(), "has entries outside the page");
                }
                auto q = build_leaf(alone, 0, alone.size());
                if (!q) {
                    return std::unexpected(q.error());
                }
                (void)parent.push_all(branch);
                parent.replace_child(i, q->get_page_number(), DEFERRED_CHECKSUM);
                auto done = finish_branch(parent);
                if (!done) {
                    return std::unexpected(done.error());
                }
                {
                    SharedPage release = std::move(page);
                }
                free_page(number);
                return DeleteResult{std::move(*done), std::move(guard)};
            }
            LeafBuilder builder(old_leaf.num_pairs() + other.num_pairs(), format_.key_width,
                                format_.value_width);
            // Entries go in key order: the shrunk leaf first when its neighbour lies to its right.
            const bool old_first = i < m;
            bool ok = old_first ? builder.push_all_except(old_leaf, result.position) &&
                                      builder.push_all_except(other, std::nullopt)
                                : builder.push_all_except(other, std::nullopt) &&
                                      builder.push_all_except(old_leaf, result.position);
            if (!ok) {
                return corrupt(partner_number, "has entries outside the page");
            }
            // The merged entries may still need two pages, in which case they come back split with
            // a new separator.
            auto built = build_one_or_two(builder);
            if (!built) {
                return std::unexpected(built.error());
            }
            merged = merged_of(*built);
            // Only the neighbour is released here; the shrunk leaf was already released at the
            // level below.
            to_release.push_back(partner_number);
        } else {
            BranchReader other(partner->memory(), format_.key_width);
            // The neighbour is read whole before it is merged, just as the branches on the path
            // were.
            if (other.num_keys() == 0 || !branch_is_readable(other)) {
                return corrupt(partner_number, "has keys or children outside the page");
            }
            BranchBuilder builder(other.num_keys() + 3, format_.key_width);
            // The underfull child was already built as a new branch, and its contents are merged
            // with the neighbour. The parent key that separated them goes between them: key i when
            // the child lies left of its neighbour, key m when it lies right.
            if (result.kind == Outcome::BranchUnderfull) {
                auto q = mem_.get_page(result.page);
                if (!q) {
                    return std::unexpected(q.error());
                }
                q_page = std::move(*q);
                BranchReader qr(q_page->memory(), format_.key_width);
                if (i < m) {
                    (void)builder.push_all(qr);
                    builder.push_key(key_at(i));
                    (void)builder.push_all(other);
                } else {
                    (void)builder.push_all(other);
                    builder.push_key(key_at(m));
                    (void)builder.push_all(qr);
                }
            } else {  // BranchCollapsed
                if (i < m) {
                    builder.push_child(result.page, result.checksum);
                    builder.push_key(key_at(i));
                    (void)builder.push_all(other);
                } else {
                    (void)builder.push_all(other);
                    builder.push_key(key_at(m));
                    builder.push_child(result.page, result.checksum);
                }
            }
            auto built = build_one_or_two(builder);
            if (!built) {
                return std::unexpected(built.error());
            }
            merged = merged_of(*built);
            to_release.push_back(partner_number);
            if (result.kind == Outcome::BranchUnderfull) {
                // The underfull branch was built during this change, and the merged copy replaces
                // it.
                to_release.push_back(result.page);
            }
        }

        // The parent without child i, with the merged node in place of m.
        for (size_t l = 0; l <= k; ++l) {
            if (l == i) {
                continue;
            }
            if (l == m) {
                parent.push_child(merged->left, DEFERRED_CHECKSUM);
                if (merged->right) {
                    parent.push_key(merged->right->first);
                    parent.push_child(merged->right->second, DEFERRED_CHECKSUM);
                }
                // The key after the pair of children i and m still separates the merged node from
                // the next child, unless that pair was last.
                if (std::max(i, m) < k) {
                    parent.push_key(key_at(std::max(i, m)));
                }
            } else {
                parent.push_child(child_at(l), checksum_at(l));
                if (l < k) {
                    parent.push_key(key_at(l));
                }
            }
        }
    }

    // The rebuilt parent may itself be underfull or collapse, and its own parent handles that.
    auto done = finish_branch(parent);
    if (!done) {
        return std::unexpected(done.error());
    }
    // The pages are freed only once the new parent exists; an error before this point frees none
    // of them.
    for (PageNumber p : to_release) {
        free_page(p);
    }
    {
        SharedPage release = std::move(page);
    }
    free_page(number);
    return DeleteResult{std::move(*done), std::move(guard)};
}

// ---------------------------------------------------------------------------
// In-place overwrite

Result<void> TreeMutator::insert_inplace(Bytes key, Bytes value) {
    // Overwrites the value of a key already present without copying any page. Every page on the
    // path has to be uncommitted, and the new value must fit the old value's length.
    SLV_ASSERT(modify_uncommitted_, "in-place overwrite by a mutator that may not edit pages");
    SLV_ASSERT(root_.has_value(), "Key not found (tree is empty)");
    const TreeRoot old = *root_;
    auto page = mem_.get_page_mut(old.root);
    if (!page) {
        return std::unexpected(page.error());
    }
    auto r = insert_inplace_helper(std::move(*page), key, value, 0);
    if (!r) {
        return r;
    }
    // The root keeps its page number, but its bytes changed, so its checksum is left for later.
    root_ = TreeRoot{old.root, DEFERRED_CHECKSUM, old.length};
    return {};
}

// The path is made of pages this transaction wrote, but their bytes may have
// come back from the file (a page written out early and read again), and a
// damaged file's allocator state can hand out a page twice: what does not
// hold is damage, returned as such.
Result<void> TreeMutator::insert_inplace_helper(MutablePage page, Bytes key, Bytes value,
                                                size_t depth) {
    const PageNumber number = page.get_page_number();
    // A committed page must never be edited in place, so reaching one is reported as damage.
    if (!mem_.uncommitted(number)) {
        return corrupt(number, "is reached by an in-place overwrite but belongs to an earlier commit");
    }
    if (depth >= MAX_TREE_DEPTH) {
        return corrupt(number, "lies deeper than the depth limit");
    }
    Bytes mem = page.memory();
    if (mem.size() < 4 || (mem[0] != LEAF && mem[0] != BRANCH)) {
        return corrupt(number, "is neither a leaf nor a branch");
    }
    if (mem[0] == LEAF) {
        LeafReader leaf(mem, format_.key_width, format_.value_width);
        auto pos = leaf.locate(key, format_.key_order);
        if (!pos || !pos->found) {
            return corrupt(number, "lacks the key an in-place overwrite was given");
        }
        auto range = leaf.value_range(pos->index);
        if (!range) {
            return corrupt(number, "has a value outside the page");
        }
        // The new value has to fit the old value's space. For example, 12 bytes over 20 fits, but
        // 24 bytes is reported as corrupted.
        if (value.size() > range->second - range->first) {
            return corrupt(number, "holds a shorter value than the in-place overwrite expects");
        }
        // An insert with `found` set overwrites the entry at that index.
        LeafEditor(page.memory_mut(), format_.key_width, format_.value_width)
            .insert(pos->index, true, key, value);
        return {};
    }
    BranchReader branch(mem, format_.key_width);
    auto child = branch.child_for_key(key, format_.key_order);
    if (!child) {
        return corrupt(number, "has keys or children outside the page");
    }
    // The child is taken writable as well, because the descent edits the pages it reaches.
    auto child_page = mem_.get_page_mut(child->page);
    if (!child_page) {
        return std::unexpected(child_page.error());
    }
    auto r = insert_inplace_helper(std::move(*child_page), key, value, depth + 1);
    if (!r) {
        return r;
    }
    // The child keeps its page number; the slot is rewritten only to mark its checksum for
    // recomputation.
    BranchEditor(page.memory_mut()).write_child_page(child->index, child->page, DEFERRED_CHECKSUM);
    return {};
}

}  // namespace tulm
