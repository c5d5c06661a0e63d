/*
 * Checks requested chunk ranges of a blob against its root hash with a depth-first walk over the
 * group-level tree, kept as a stack of tasks. A node task waits for its node's hash pair, and a
 * test task waits for a byte range of data to hash. ValidRangesWalk does no I/O: next() returns
 * what it needs. The caller must answer each NeedPair with provide_pair, and each NeedData with
 * provide_data or skip_data, before calling next() again; waiting_ asserts this. ValidRanges
 * drives the walk from an Outboard and an optional DataReader. A missing or wrong pair or
 * mismatched data drops only that part, while an I/O error ends the walk.
 */
#include "lattin-tree/validate.hpp"

#include "platform/panic.hpp"

namespace lattin {

ValidRangesWalk::ValidRangesWalk(const Hash& root, LattinTree tree, ChunkRangesRef ranges,
                                 bool with_data)
    : tree_(tree), filled_(tree.shifted().filled_size), with_data_(with_data) {
    // Task fields in order: is_test, is_root, expected hash, group-level node, ranges, then the
    // byte start and end that a test task hashes.
    if (tree.chunk_groups() == 1) {
        // Nothing to walk: the one group is checked against the root hash
        // itself, whatever the ranges ask for.
        tasks_.push(Task{true, true, root, {}, {}, 0, tree.size()});
        return;
    }
    // The first task is the group-level root, with the requested ranges cut to the blob's size.
    tasks_.push(Task{false, true, root, tree.shifted().root, truncate_ranges(ranges, tree.size())});
}

ValidRangesWalk::Step ValidRangesWalk::next() {
    SLV_ASSERT(waiting_ == Waiting::Nothing, "validation walk advanced before its answer came");
    while (!tasks_.empty()) {
        // The top task stays on the stack while its request is out; the matching provide call pops
        // it.
        Task& task = tasks_.top();
        if (task.is_test) {
            if (with_data_) {
                waiting_ = Waiting::Data;
                return NeedData{task.start, task.end - task.start};
            }
            // Without data there is nothing to hash, so a test task is reported as its chunk range
            // at once, with a partial last chunk rounded up.
            const Task done = tasks_.pop();
            return ChunkRange{ChunkNum::full_chunks(done.start), ChunkNum::chunks(done.end)};
        }
        // No requested chunks lie below this node, so its pair is never loaded.
        if (task.ranges.empty()) {
            tasks_.pop();
            continue;
        }
        const TreeNode n = tree_.to_chunk_level(task.node);
        // task.node is always a group-level node below the filled size here, so a missing offset
        // can only mean the half leaf.
        if (!tree_.pre_order_offset(n)) {
            // The half leaf: its one group hangs directly below its parent.
            const auto bytes = tree_.leaf_byte_ranges(n);
            // The task becomes a test task in place and keeps its expected hash, so the next loop
            // pass handles it as data.
            task = Task{true, task.is_root, task.expected, {}, {}, bytes.start, bytes.end};
            continue;
        }
        waiting_ = Waiting::Pair;
        return NeedPair{n};
    }
    return Done{};
}

void ValidRangesWalk::provide_pair(const std::optional<HashPair>& pair) {
    SLV_ASSERT(waiting_ == Waiting::Pair, "validation walk was given a pair it did not ask for");
    waiting_ = Waiting::Nothing;
    const Task task = tasks_.pop();
    // The pair must hash to the value its parent vouched for, with the root flag set only for the
    // tree root.
    if (!pair || parent_hash(pair->left, pair->right, task.is_root) != task.expected) {
        return;  // nothing below an absent or wrong pair can be vouched for
    }
    const TreeNode n = tree_.to_chunk_level(task.node);
    const auto [left, right] = split_ranges(task.ranges, n);
    // A branch pushes node tasks for both children. A group-level leaf covers two groups, so it
    // instead pushes a test task for each group that has requested chunks.
    if (!task.node.is_leaf()) {
        // Pushed right first so the left subtree is examined first.
        tasks_.push(Task{false, false, pair->right, task.node.right_descendant(filled_), right});
        tasks_.push(Task{false, false, pair->left, *task.node.left_child(), left});
        return;
    }
    const auto bytes = tree_.leaf_byte_ranges(n);
    // The right group goes onto the stack first, so the left group's data is asked for first.
    if (!right.empty()) {
        tasks_.push(Task{true, false, pair->right, {}, {}, bytes.mid, bytes.end});
    }
    if (!left.empty()) {
        tasks_.push(Task{true, false, pair->left, {}, {}, bytes.start, bytes.mid});
    }
}

std::optional<ChunkRange> ValidRangesWalk::provide_data(std::span<const uint8_t> data) {
    SLV_ASSERT(waiting_ == Waiting::Data, "validation walk was given data it did not ask for");
    waiting_ = Waiting::Nothing;
    const Task task = tasks_.pop();
    SLV_ASSERT(data.size() == task.end - task.start,
               "validation walk was given data of the wrong size");
    const ChunkNum start = ChunkNum::full_chunks(task.start);
    // The bytes are hashed as the subtree starting at their first chunk. On a mismatch no range is
    // reported, and the walk goes on with the next task.
    if (hash_subtree(start, data, task.is_root) != task.expected) {
        return std::nullopt;
    }
    return ChunkRange{start, ChunkNum::chunks(task.end)};
}

void ValidRangesWalk::skip_data() {
    // The test task is dropped, so its range is never reported.
    SLV_ASSERT(waiting_ == Waiting::Data, "validation walk skipped data it did not ask for");
    waiting_ = Waiting::Nothing;
    (void)tasks_.pop();
}

// Keeps the address of data, so the reader must outlive this object. A null reader means the walk
// never asks for data.
ValidRanges::ValidRanges(Outboard& outboard, DataReader* data, ChunkRangesRef ranges)
    : outboard_(outboard),
      data_(data),
      walk_(outboard.root(), outboard.tree(), ranges, data != nullptr) {}

std::optional<std::expected<ChunkRange, IoError>> ValidRanges::next() {
    while (!done_) {
        auto step = walk_.next();
        if (auto* range = std::get_if<ChunkRange>(&step)) {
            return *range;
        }
        if (auto* need = std::get_if<ValidRangesWalk::NeedPair>(&step)) {
            auto pair = outboard_.load(need->node);
            if (!pair) {
                // With done_ set, every later call returns none.
                done_ = true;
                return std::unexpected(std::move(pair.error()));
            }
            walk_.provide_pair(*pair);
            continue;
        }
        if (auto* need = std::get_if<ValidRangesWalk::NeedData>(&step)) {
            // buffer_ is reused across reads and resized to each request.
            buffer_.resize(need->size);
            auto read = data_->read_at(need->offset, buffer_);
            // A short read means the data ends before the tree's size says it should, which is
            // reported as an unexpected EOF.
            if (!read || *read < need->size) {
                done_ = true;
                return std::unexpected(read ? IoError::unexpected_eof() : std::move(read.error()));
            }
            // Data that does not match gives no range and no error; the loop goes on.
            if (auto range = walk_.provide_data(buffer_)) {
                return *range;
            }
            continue;
        }
        // Only Done is left.
        done_ = true;
    }
    return std::nullopt;
}

ValidRanges valid_ranges(Outboard& outboard, DataReader& data, ChunkRangesRef ranges) {
    return ValidRanges(outboard, &data, ranges);
}

// Checks only the outboard: ranges are reported from verified pairs alone, and no data is hashed.
ValidRanges valid_outboard_ranges(Outboard& outboard, ChunkRangesRef ranges) {
    return ValidRanges(outboard, nullptr, ranges);
}

}  // namespace lattin
