#pragma once

// The forms of a handle: the revisions of each form type and the records that follow them,
// read from their tree on first use and written back at commit, only the leaves that changed
// and the nodes above them.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "page_api/secure_string.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/model/form.h"
#include "tarnel_api/model/tarnel_path.h"
#include "tarnel_api/toc/form_btree.h"

namespace tarnel::engine {

class TarnelCore;
struct CommitState;

// The definition built from the caller's parts after the checks of fields, name and
// description; the type id, alias and revision are taken as given.
[[nodiscard]] Result<model::FormDefinition> validated_definition(
    model::FormTypeId type_id, std::string alias, uint32_t revision, std::string_view name,
    std::string_view description, std::vector<model::FormFieldDefinition> fields);

// Paths in the byte order of their texts, also against a text alone: the order of the record
// keys in the tree.
struct PathTextOrder {
  using is_transparent = void;
  bool operator()(const model::TarnelPath& a, const model::TarnelPath& b) const noexcept {
    return a.view() < b.view();
  }
  bool operator()(const model::TarnelPath& a, std::string_view b) const noexcept {
    return a.view() < b;
  }
  bool operator()(std::string_view a, const model::TarnelPath& b) const noexcept {
    return a < b.view();
  }
};

class Forms {
 public:
  // Definitions by tree key ("d/" + type id + "/" + ten-digit revision), records by path.
  using DefinitionMap = std::map<std::string, model::FormDefinition, std::less<>>;
  using RecordMap = std::map<model::TarnelPath, model::FormRecord, PathTextOrder>;
  using Move = std::pair<model::TarnelPath, model::TarnelPath>;
  // A copy of both maps; secret values are shared with the handle's, not duplicated.
  struct State {
    DefinitionMap definitions;
    RecordMap records;
  };

  // --- loading: both maps are read on first use, also through a const handle ---
  [[nodiscard]] Status ensure_loaded(const TarnelCore& core) const;

  // --- definitions ---
  // A new type under a random id, or the next revision of the type the alias names.
  [[nodiscard]] Result<model::FormDefinition> define(
      const TarnelCore& core, std::string_view alias, std::string_view name,
      std::string_view description, std::vector<model::FormFieldDefinition> fields);
  // Revision 1 under the given id; for a type that exists, its next revision under its alias.
  [[nodiscard]] Result<model::FormDefinition> define_with_type_id(
      const TarnelCore& core, const model::FormTypeId& type_id, std::string_view alias,
      std::string_view name, std::string_view description,
      std::vector<model::FormFieldDefinition> fields);
  [[nodiscard]] Result<model::FormDefinition> revise(
      const TarnelCore& core, const model::FormTypeId& type_id, std::string_view name,
      std::string_view description, std::vector<model::FormFieldDefinition> fields);
  // The latest revision for a type id text (any case) or an alias (exact bytes).
  [[nodiscard]] Result<model::FormDefinition> resolve(const TarnelCore& core,
                                                      std::string_view text) const;
  [[nodiscard]] Result<std::optional<model::FormDefinition>> latest_by_type(
      const TarnelCore& core, const model::FormTypeId& type_id) const;
  // One per type, in type id order.
  [[nodiscard]] Result<std::vector<model::FormDefinition>> latest_definitions(
      const TarnelCore& core) const;
  // Every revision of the type, oldest first; none is not an error.
  [[nodiscard]] Result<std::vector<model::FormDefinition>> revisions(
      const TarnelCore& core, const model::FormTypeId& type_id) const;
  // Stores a definition under key as it is (salvage and compaction use it).
  [[nodiscard]] Status set_definition_value(const TarnelCore& core, std::string key,
                                            model::FormDefinition definition);

  // --- records: their paths are a namespace of their own beside the entries ---
  [[nodiscard]] Result<model::FormRecord> create_record(const TarnelCore& core,
                                                        const model::TarnelPath& path,
                                                        std::string_view form,
                                                        std::string_view name);
  // The field must be in the latest definition of the record's type, and a secret value goes
  // only into a Secret field.
  [[nodiscard]] Status set_field(const TarnelCore& core, const model::TarnelPath& path,
                                 std::string_view field_id, model::FormValue value);
  // Keeps a secure copy of value; the caller keeps its own.
  [[nodiscard]] Status set_field_secret(const TarnelCore& core, const model::TarnelPath& path,
                                        std::string_view field_id,
                                        const page_api::SecureString& value);
  // None when the record or the field is absent.
  [[nodiscard]] Result<std::optional<model::FormFieldValue>> get_field(
      const TarnelCore& core, const model::TarnelPath& path, std::string_view field_id) const;
  [[nodiscard]] Result<std::optional<model::FormRecord>> get_record(
      const TarnelCore& core, const model::TarnelPath& path) const;
  // In path byte order.
  [[nodiscard]] Result<std::vector<model::FormRecord>> list_records(const TarnelCore& core) const;
  [[nodiscard]] Status delete_record(const TarnelCore& core, const model::TarnelPath& path);
  // All pairs or none; every source leaves before any target is filled, so swaps and chains
  // work. The targets' missing parent directories are made, and removed again on a refusal.
  [[nodiscard]] Status move_records(TarnelCore& core, std::span<const Move> moves);
  // Stores a record at path as it is (salvage and compaction use it); the parent must exist.
  [[nodiscard]] Status set_record_value(const TarnelCore& core, model::TarnelPath path,
                                        model::FormRecord record);

  // --- the whole state, for compaction ---
  [[nodiscard]] Result<State> clone_all(const TarnelCore& core) const;
  // Every definition and record at once, for a fresh container; the next commit writes the
  // whole tree.
  void replace_all(State state);

  bool dirty() const noexcept { return dirty_; }
  bool loaded() const noexcept { return definitions_.has_value() && records_.has_value(); }
  // The maps once loaded (null before).
  const DefinitionMap* definitions() const noexcept {
    return definitions_ ? &*definitions_ : nullptr;
  }
  const RecordMap* records() const noexcept { return records_ ? &*records_ : nullptr; }
  // The tree the maps were read from or last written as (none before loading, or without
  // forms on disk).
  const std::optional<toc::FormTreeNode>& tree() const noexcept { return tree_; }

  // --- the commit's steps (form_tree_writer.cpp); they run only when dirty ---
  // Frees the nodes this commit replaces; their slots are wiped once the new header is durable.
  [[nodiscard]] Status free_superseded_pages(TarnelCore& core) const;
  // Writes the changed leaves and the internal nodes above them; returns the new root (0: no
  // forms). The handle's tree is replaced only by finish_commit.
  struct Written {
    std::optional<toc::FormTreeNode> tree;
    uint64_t root = 0;
  };
  [[nodiscard]] Result<Written> write_tree(TarnelCore& core, CommitState& commit) const;
  void finish_commit(Written written);

  // What a commit changes of the forms, for its rollback: nothing when they are clean.
  struct Saved {
    std::optional<toc::FormTreeNode> tree;
    bool reusable = true;
    std::set<std::string> dirty_keys;
  };
  std::optional<Saved> save_for_commit() const;
  void restore(std::optional<Saved> saved);

 private:
  // Marks a tree key for the next commit.
  void touch(std::string key);
  // The leaves of the tree in key order.
  std::vector<const toc::FormLeaf*> leaves() const;
  // Of each leaf in key order, whether a change of this commit falls in its key range (from
  // its first key to the next leaf's; the first and last reach to either end).
  std::vector<bool> changed_leaves(std::span<const toc::FormLeaf* const> leaves) const;

  mutable std::optional<DefinitionMap> definitions_;
  mutable std::optional<RecordMap> records_;
  // The tree the maps were read from or last written as; none without forms on disk.
  mutable std::optional<toc::FormTreeNode> tree_;
  // False when the tree on disk is not in the shape this writer keeps: the next commit writes
  // it anew.
  mutable bool reusable_ = true;
  bool dirty_ = false;
  // Keys added, changed or removed since the last commit; one in neither map is a removal.
  std::set<std::string> dirty_keys_;
};

}  // namespace tarnel::engine
