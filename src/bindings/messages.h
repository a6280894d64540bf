#pragma once

// The shared conversions from the system's values into the result messages of the C
// interface. Every family that sends one of these messages builds it here.

#include <string>

#include "proto/bindings.pb.h"
#include "tarnel_api/tarnel/handle_stats.h"
#include "tarnel_api/tarnel/unlock.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::bindings {

// A namespace entry; its kind travels one up, since kind 0 is the proto default and would
// vanish from the wire.
bindings_proto::TarnelEntry entry_proto(const toc::TarnelEntry& entry);

// An access slot: its id, and its kind and algorithm named each from its own field.
bindings_proto::KeySlot key_slot_proto(const engine::KeySlotInfo& slot);

// The four import time counters in their order, each in decimal.
bindings_proto::ImportStats import_stats_proto(const engine::ImportStats& stats);

// An unsigned 128-bit count in decimal: no sign, no separators, "0" for zero.
std::string decimal_text(engine::u128 value);

}  // namespace tarnel::bindings
