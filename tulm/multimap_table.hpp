// The walks into the value subtrees of multimap tables.
//
// A multimap table keeps, per key, a value collection as its leaf value: kind
// byte 1 for values kept inline (no pages of their own), kind 3 for values
// kept in a subtree of their own, whose 32-byte `TreeRoot` follows the kind
// byte. A subtree's keys are the table's values (its key width is the
// table's value width) and its values are empty. This system opens no
// multimap table itself, but a file may hold one: deleting, verifying,
// repairing and finalising go into the subtrees.
//
// Stateless; runs on the thread of the write transaction or the repair.
#pragma once

#include <optional>
#include <vector>

#include "tulm/tree_store/btree.hpp"

namespace tulm {

inline constexpr uint8_t VALUE_COLLECTION_INLINE = 1;
inline constexpr uint8_t VALUE_COLLECTION_SUBTREE = 3;
inline constexpr size_t SUBTREE_COLLECTION_LEN = 1 + TreeRoot::serialized_size;

// The format of a multimap table's own tree and of its value subtrees.
TreeFormat multimap_tree_format(std::optional<uint32_t> key_width);
TreeFormat value_subtree_format(std::optional<uint32_t> value_width);

// The subtree roots referenced from one page of a multimap table's tree, in
// entry order; none for a branch. A collection kind other than 1 or 3, or a
// subtree value shorter than 33 bytes, is damage: `Corrupted`.
Result<std::vector<TreeRoot>> multimap_value_subtrees(const SharedPage& page, std::optional<uint32_t> key_width);

// Verifies the table's tree and every value subtree it references.
Result<bool> verify_tree_and_subtree_checksums(const PageManager& mem, const std::optional<TreeRoot>& root,
                                               std::optional<uint32_t> key_width,
                                               std::optional<uint32_t> value_width);

// Before commit: finalises the value subtrees the running transaction wrote,
// rewrites their references in the leaves in place, then finalises the
// table's own tree. Frees and allocates no page.
Result<std::optional<TreeRoot>> finalize_tree_and_subtree_checksums(PageManager& mem,
                                                                    const std::optional<TreeRoot>& root,
                                                                    std::optional<uint32_t> key_width,
                                                                    std::optional<uint32_t> value_width);

}  // namespace tulm
