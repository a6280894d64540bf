#pragma once

// The namespace of files, directories and symlinks, and the contents tree it was read from or
// last written to.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "tarnel_api/model/error.h"
#include "tarnel_api/model/tarnel_path.h"
#include "tarnel_api/tarnel/entry_table.h"
#include "tarnel_api/toc/toc_btree.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::engine {

// A contents leaf as last written; unchanged leaves are shared by successive commits.
using LeafRef = std::shared_ptr<const toc::TocLeaf>;

// The namespace of files, directories and symlinks, and the contents tree last read or written.
// The tree and the leaf list keep of each leaf only its offset, first entry and entry count:
// the entries are held once, in the map. Every change to an entry marks its path dirty, and a
// commit rewrites exactly the leaves that a dirty path falls in.
struct NamespaceState {
  EntryTable entries;
  std::optional<toc::TocTreeNode> toc_tree;
  std::vector<LeafRef> toc_leaves;
  std::set<model::TarnelPath> dirty_toc_paths;
};

// The path and every ancestor below the root, outermost first; the namespace is not consulted.
[[nodiscard]] Result<std::vector<model::TarnelPath>> missing_directory_chain(
    const model::TarnelPath& path);

// The page offset of a contents-tree node.
uint64_t toc_node_offset(const toc::TocTreeNode& node) noexcept;

}  // namespace tarnel::engine
