// The commit steps whose work comes from pending content, redaction, the repack and the
// variable and form trees. Until those modules exist nothing creates such work, so each step
// refuses work it cannot do rather than drop it.
#include "tarnel_api/tarnel/commit_writer.h"

#include <string>

#include "tarnel_api/tarnel/tarnel.h"
#include "tarnel_api/tarnel/variable_form_state.h"

namespace tarnel::engine {

namespace {

Status unsupported(const char* what) {
  return std::unexpected(Error::invalid_operation(std::string(what) + " are not supported yet"));
}

}  // namespace

Status CommitWriter::redact_superseded_variable_pages() {
  return unsupported("variable trees");
}

Status CommitWriter::redact_superseded_form_pages() {
  return unsupported("form trees");
}

Status CommitWriter::write_variable_tree() {
  if (auto r = t_.ensure_variables_loaded(); !r) return r;
  if (vars_.variables && !vars_.variables->empty()) return unsupported("variable trees");
  commit_.variable_root = 0;
  vars_.variable_tree.reset();
  vars_.variable_leaves.clear();
  return {};
}

Status CommitWriter::write_form_tree() {
  if (auto r = t_.ensure_forms_loaded(); !r) return r;
  if ((vars_.form_definitions && !vars_.form_definitions->empty()) ||
      (vars_.form_records && !vars_.form_records->empty())) {
    return unsupported("form trees");
  }
  commit_.form_root = 0;
  vars_.form_tree.reset();
  vars_.form_leaves.clear();
  vars_.dirty_form_keys.clear();
  return {};
}

Status TarnelCore::ensure_variables_loaded() {
  if (vars_.variables) return {};
  if (commit_.variable_root != 0) return unsupported("variable trees");
  vars_.variables.emplace();
  return {};
}

Status TarnelCore::ensure_forms_loaded() {
  if (vars_.form_definitions && vars_.form_records) return {};
  if (commit_.form_root != 0) return unsupported("form trees");
  vars_.form_definitions.emplace();
  vars_.form_records.emplace();
  return {};
}

}  // namespace tarnel::engine
