#pragma once

// The object behind a tarnel handle of the C interface. Every family that takes a tarnel
// handle uses this definition.

#include "tarnel/tarnel.h"
#include "tarnel_api/tarnel/tarnel.h"

struct TarnelHandle {
  tarnel::engine::Tarnel value;
};

namespace tarnel::bindings {

inline constexpr const char* kTarnelHandleNull = "tarnel handle is null";

}  // namespace tarnel::bindings
