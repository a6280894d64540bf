#pragma once

// The variables of a handle: plain and secret values by name, read from their tree on first
// use and written back at commit, only the leaves that changed and the nodes above them.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "page_api/secure_string.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/model/variable_name.h"
#include "tarnel_api/model/variable_sensitivity.h"
#include "tarnel_api/toc/variable_btree.h"

namespace tarnel::engine {

class TarnelCore;
struct CommitState;

// A variable's place in the tree: every plain variable sorts before every secret one, then by
// name, as the tree's keys (".plain/" or ".secret/" and the name) do.
struct VariableKey {
  bool secret = false;
  model::VariableName name;

  // The key as the tree stores it.
  std::string text() const {
    std::string out(secret ? toc::kSecretPrefix : toc::kPlainPrefix);
    out += name.text();
    return out;
  }

  friend bool operator==(const VariableKey&, const VariableKey&) = default;
  friend std::strong_ordering operator<=>(const VariableKey& a, const VariableKey& b) noexcept {
    if (a.secret != b.secret) return a.secret <=> b.secret;
    return a.name <=> b.name;
  }
};

// A node of the tree as last written or read: where it lies and the first key below it. The
// values themselves live in the map only.
struct VariableNodeRef {
  uint64_t offset = 0;
  std::optional<VariableKey> first;  // none only for an empty node read from disk
  bool leaf = true;
  std::vector<VariableNodeRef> children;  // of an internal node, in key order
};

class Variables {
 public:
  Variables() = default;
  Variables(const Variables&) = default;
  Variables(Variables&&) noexcept = default;
  Variables& operator=(const Variables&) = default;
  Variables& operator=(Variables&&) noexcept = default;
  // Drops the secrets together: one by one each would cost its own protection changes.
  ~Variables();

  using Map = std::map<model::VariableName, toc::VariableValue>;
  using Listing = std::vector<std::pair<model::VariableName, model::VariableSensitivity>>;
  using Move = std::pair<model::VariableName, model::VariableName>;

  // --- reading: the map is loaded on first use, also through a const handle ---
  [[nodiscard]] Status ensure_loaded(const TarnelCore& core) const;
  // The text of a Normal variable; none when absent; a secret is refused.
  [[nodiscard]] Result<std::optional<std::string>> get(const TarnelCore& core,
                                                       const model::VariableName& name) const;
  [[nodiscard]] Result<std::optional<model::VariableSensitivity>> sensitivity(
      const TarnelCore& core, const model::VariableName& name) const;
  [[nodiscard]] Result<Listing> list(const TarnelCore& core) const;
  // Calls op with the secret's text in secure memory and returns what op returns; none when
  // absent (op is not called). op must not use the variables of the same handle.
  template <class F>
  [[nodiscard]] auto with_secret(const TarnelCore& core, const model::VariableName& name,
                                 F&& op) const
      -> Result<std::optional<std::invoke_result_t<F, const page_api::SecureString&>>> {
    if (auto loaded = ensure_loaded(core); !loaded) return std::unexpected(loaded.error());
    auto it = map_->find(name);
    if (it == map_->end()) return std::nullopt;
    const auto* secret = it->second.secret_value();
    if (secret == nullptr)
      return std::unexpected(Error::invalid_operation("variable is not secret"));
    // Held for the call: a value replaced meanwhile is released only afterwards.
    const toc::VariableValue::SharedSecret held = *secret;
    return std::optional(std::invoke(std::forward<F>(op), *held));
  }

  // --- changing: every change waits in memory for the next commit ---
  [[nodiscard]] Status set(const TarnelCore& core, const model::VariableName& name,
                           std::string_view value);
  // Keeps a secure copy of value; the caller keeps its own.
  [[nodiscard]] Status set_secret(const TarnelCore& core, const model::VariableName& name,
                                  const page_api::SecureString& value);
  // Replaces whatever the name held, whatever its sensitivity (salvage and copies use it).
  [[nodiscard]] Status set_value(const TarnelCore& core, model::VariableName name,
                                 toc::VariableValue value);
  // An absent name is not an error.
  [[nodiscard]] Status remove(const TarnelCore& core, const model::VariableName& name);
  // All pairs or none; every source leaves before any target is filled, so swaps and
  // rotations work.
  [[nodiscard]] Status move(const TarnelCore& core, std::span<const Move> moves);
  // Every variable at once, for a fresh container; the next commit writes the whole tree.
  void replace_all(Map map);

  bool dirty() const noexcept { return dirty_; }
  bool loaded() const noexcept { return map_.has_value(); }
  // The map once loaded (null before).
  const Map* map() const noexcept { return map_ ? &*map_ : nullptr; }
  // The tree as last read or written; none without variables on disk.
  const std::optional<VariableNodeRef>& tree() const noexcept { return tree_; }

  // --- the commit's steps (variable_tree_writer.cpp); they run only when dirty ---
  // Frees the leaves this commit rewrites; their slots are wiped once the new header is durable.
  [[nodiscard]] Status free_superseded_leaves(TarnelCore& core) const;
  // Writes the changed leaves and the internal nodes above them and frees the old nodes that
  // those replace; returns the new root (0: no variables). The handle's tree is replaced only
  // by finish_commit.
  struct Written {
    std::optional<VariableNodeRef> tree;
    uint64_t root = 0;
  };
  [[nodiscard]] Result<Written> write_tree(TarnelCore& core, CommitState& commit) const;
  void finish_commit(Written written);

  // What a commit changes of the variables, for its rollback: nothing when they are clean.
  struct Saved {
    std::optional<VariableNodeRef> tree;
    bool reusable = true;
    std::set<VariableKey> dirty_keys;
  };
  std::optional<Saved> save_for_commit() const;
  void restore(std::optional<Saved> saved);

 private:
  // Of each leaf in key order, whether a change of this commit falls in its key range (from
  // its first key to the next leaf's; the first and last reach to either end).
  std::vector<bool> changed_leaves(std::span<const VariableNodeRef* const> leaves) const;
  // Marks the tree key of a change for the next commit.
  void touch(bool secret, const model::VariableName& name);
  // The leaves of the tree in key order.
  std::vector<const VariableNodeRef*> leaves() const;

  mutable std::optional<Map> map_;
  // The tree the map was read from or last written as; none without variables on disk.
  mutable std::optional<VariableNodeRef> tree_;
  // False when the tree on disk is not in the shape this writer keeps (keys out of order, or a
  // node whose key is not its subtree's first): the next commit writes it anew.
  mutable bool reusable_ = true;
  bool dirty_ = false;
  std::set<VariableKey> dirty_keys_;
};

}  // namespace tarnel::engine
