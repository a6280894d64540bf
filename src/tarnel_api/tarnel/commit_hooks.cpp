// The commit steps of the variable and form trees. Until the forms module exists nothing
// creates form work, so its steps refuse work they cannot do rather than drop it.
#include "tarnel_api/tarnel/commit_writer.h"

#include <string>
#include <utility>

#include "tarnel_api/tarnel/tarnel.h"
#include "tarnel_api/tarnel/variable_form_state.h"

namespace tarnel::engine {

namespace {

Status unsupported(const char* what) {
  return std::unexpected(Error::invalid_operation(std::string(what) + " are not supported yet"));
}

}  // namespace

Status CommitWriter::redact_superseded_variable_pages() {
  return t_.variables_.free_superseded_leaves(t_);
}

Status CommitWriter::redact_superseded_form_pages() {
  return unsupported("form trees");
}

Status CommitWriter::write_variable_tree() {
  auto written = t_.variables_.write_tree(t_, commit_);
  if (!written) return std::unexpected(written.error());
  commit_.variable_root = written->root;
  t_.variables_.finish_commit(std::move(*written));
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

Status TarnelCore::ensure_forms_loaded() {
  if (vars_.form_definitions && vars_.form_records) return {};
  if (commit_.form_root != 0) return unsupported("form trees");
  vars_.form_definitions.emplace();
  vars_.form_records.emplace();
  return {};
}

}  // namespace tarnel::engine
