#pragma once

// The shared conversions from the system's values into the result messages of the C
// interface. Every family that sends one of these messages builds it here.

#include <string>
#include <string_view>
#include <vector>

#include "proto/bindings.pb.h"
#include "tarnel_api/model/variable_name.h"
#include "tarnel_api/model/variable_sensitivity.h"
#include "tarnel_api/tarnel/handle_stats.h"
#include "tarnel_api/tarnel/unlock.h"
#include "tarnel_api/toc/toc_entry.h"
#include "vault_api/access_slot_label_record.h"
#include "vault_api/known_tarnel_record.h"
#include "vault_api/profile_history_record.h"

namespace tarnel::bindings {

// A namespace entry; its kind travels one up, since kind 0 is the proto default and would
// vanish from the wire.
bindings_proto::TarnelEntry entry_proto(const toc::TarnelEntry& entry);

// An access slot: its id, and its kind and algorithm named each from its own field.
bindings_proto::KeySlot key_slot_proto(const engine::KeySlotInfo& slot);

// A name the system writes in CamelCase ("Secret", "Normal"), as messages carry it: every ASCII
// capital lowered.
std::string lowered_name(std::string_view name);

// A variable and its sensitivity ("normal" or "secret").
bindings_proto::Variable variable_proto(const model::VariableName& name,
                                        model::VariableSensitivity sensitivity);

// The four import time counters in their order, each in decimal.
bindings_proto::ImportStats import_stats_proto(const engine::ImportStats& stats);

// A profile's history: its generations in stored order, each status by its lower-case name,
// a missing retirement time as 0 with the flag clear.
bindings_proto::ProfileHistory profile_history_proto(const vault::ProfileHistory& history);

// The vault's records of tarnels, each tarnel id as its 16 raw bytes.
bindings_proto::KnownTarnel known_tarnel_proto(const vault::KnownTarnel& known);
bindings_proto::KnownTarnelList known_tarnel_list_proto(
    const std::vector<vault::KnownTarnel>& known);
bindings_proto::AccessSlotLabel access_slot_label_proto(const vault::AccessSlotLabel& label);

// An unsigned 128-bit count in decimal: no sign, no separators, "0" for zero.
std::string decimal_text(engine::u128 value);

}  // namespace tarnel::bindings
