#pragma once

// The object behind a tarnel handle of the C interface. Every family that takes a tarnel
// handle uses this definition.

#include "bindings/last_error.h"
#include "tarnel/tarnel.h"
#include "tarnel_api/tarnel/tarnel.h"

struct TarnelHandle {
  tarnel::engine::Tarnel value;
};

namespace tarnel::bindings {

inline constexpr const char* kTarnelHandleNull = "tarnel handle is null";

// The refusal of a NULL tarnel handle by an export that returns bool.
inline bool null_tarnel_handle() {
  set_error(kTarnelHandleNull);
  return false;
}

}  // namespace tarnel::bindings
