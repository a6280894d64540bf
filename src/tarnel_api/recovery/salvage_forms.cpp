/*
 * Writes the recovered definitions and then the records into the target, stopping at the first
 * refusal without undoing what was already set.
 */
#include "tarnel_api/recovery/salvage_forms.h"

#include <utility>

namespace tarnel::recovery {

Status restore_forms(engine::Tarnel& target, RecoveredForms forms) {
  for (auto& [key, definition] : forms.definitions) {
    if (auto r = target.set_form_definition_value(key, std::move(definition)); !r) return r;
  }
  for (auto& [path, record] : forms.records) {
    // Copied, because record itself is moved away in the same call.
    model::TarnelPath at = record.path;
    if (auto r = target.create_parent_dirs_for(at); !r) return r;
    if (auto r = target.set_form_record_value(std::move(at), std::move(record)); !r) return r;
  }
  return {};
}

}  // namespace tarnel::recovery
