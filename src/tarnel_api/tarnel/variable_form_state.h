#pragma once

// The variables and forms of a handle: loaded from their trees on first use, written at commit.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tarnel_api/model/form.h"
#include "tarnel_api/model/tarnel_path.h"
#include "tarnel_api/model/variable_name.h"
#include "tarnel_api/toc/form_btree.h"
#include "tarnel_api/toc/variable_btree.h"

namespace tarnel::engine {

// Variables and forms: loaded from their trees on first use, written at commit.
struct VariableFormState {
  using VariableMap = std::map<model::VariableName, toc::VariableValue>;
  using DefinitionMap = std::map<std::string, model::FormDefinition>;
  using RecordMap = std::map<model::TarnelPath, model::FormRecord>;
  std::optional<VariableMap> variables;
  std::optional<toc::VariableTreeNode> variable_tree;
  std::vector<toc::VariableLeaf> variable_leaves;
  std::optional<DefinitionMap> form_definitions;
  std::optional<RecordMap> form_records;
  std::optional<toc::FormTreeNode> form_tree;
  std::vector<toc::FormLeaf> form_leaves;
  std::set<std::string> dirty_form_keys;
  bool variables_dirty = false;
  bool forms_dirty = false;
};

}  // namespace tarnel::engine
