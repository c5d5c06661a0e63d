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

#include "tulm/btree/btree_walks.hpp"

namespace tulm {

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
