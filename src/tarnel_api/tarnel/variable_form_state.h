#pragma once

// The forms of a handle: loaded from their tree on first use, written at commit (the
// variables have a class of their own, variables.h).

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tarnel_api/model/form.h"
#include "tarnel_api/model/tarnel_path.h"
#include "tarnel_api/toc/form_btree.h"

namespace tarnel::engine {

// Form definitions and records: loaded from their tree on first use, written at commit.
struct VariableFormState {
  using DefinitionMap = std::map<std::string, model::FormDefinition>;
  using RecordMap = std::map<model::TarnelPath, model::FormRecord>;
  std::optional<DefinitionMap> form_definitions;
  std::optional<RecordMap> form_records;
  std::optional<toc::FormTreeNode> form_tree;
  std::vector<toc::FormLeaf> form_leaves;
  std::set<std::string> dirty_form_keys;
  bool forms_dirty = false;
};

}  // namespace tarnel::engine
