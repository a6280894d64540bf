// The commit steps of the variable and form trees.
#include <utility>

#include "tarnel_api/tarnel/commit_writer.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {

Status CommitWriter::redact_superseded_variable_pages() {
  return t_.variables_.free_superseded_leaves(t_);
}

Status CommitWriter::redact_superseded_form_pages() {
  return t_.forms_.free_superseded_pages(t_);
}

// finish_commit takes written by move, so the root offset is read out of it first. It runs only
// once write_tree has succeeded.
Status CommitWriter::write_variable_tree() {
  auto written = t_.variables_.write_tree(t_, commit_);
  if (!written) return std::unexpected(written.error());
  commit_.variable_root = written->root;
  t_.variables_.finish_commit(std::move(*written));
  return {};
}

Status CommitWriter::write_form_tree() {
  auto written = t_.forms_.write_tree(t_, commit_);
  if (!written) return std::unexpected(written.error());
  // write_commit_root copies this offset into the root record, so the form tree has to be written
  // before that step.
  commit_.form_root = written->root;
  t_.forms_.finish_commit(std::move(*written));
  return {};
}

}  // namespace tarnel::engine
