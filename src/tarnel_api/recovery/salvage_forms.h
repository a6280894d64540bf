#pragma once

// Putting recovered forms into a salvaged tarnel.

#include "tarnel_api/model/error.h"
#include "tarnel_api/recovery/recovery_chain.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::recovery {

// Every definition under its tree key, in key order, then every record, in path order, under
// the missing parent directories made for it; values are kept as they are (secrets stay in
// secure memory). A refusal of the target is returned.
[[nodiscard]] Status restore_forms(engine::Tarnel& target, RecoveredForms forms);

}  // namespace tarnel::recovery
