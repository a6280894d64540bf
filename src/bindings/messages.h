#pragma once

// The shared conversions from the system's values into the result messages of the C
// interface. Every family that sends one of these messages builds it here.

#include "proto/bindings.pb.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::bindings {

// A namespace entry; its kind travels one up, since kind 0 is the proto default and would
// vanish from the wire.
bindings_proto::TarnelEntry entry_proto(const toc::TarnelEntry& entry);

}  // namespace tarnel::bindings
