/*
 * Copies engine, model and vault values into the protobuf messages that the C interface hands to
 * the host. Each conversion builds a new message from a const source and keeps no state, so calls
 * need no order, and none of them reports an error. Enums become lowercase text or shifted
 * numbers, digests and ids become raw byte fields, and 128-bit counts become decimal text, as
 * protobuf has no integer type that wide. The list conversion reuses the one for a single item.
 */
#include "bindings/messages.h"

#include <algorithm>
#include <cstdint>

namespace tarnel::bindings {

bindings_proto::TarnelEntry entry_proto(const toc::TarnelEntry& entry) {
  bindings_proto::TarnelEntry out;
  out.set_path(entry.path.text());
  // Shifted by one, so kind 0 is sent as 1 and 0, protobuf's default for an integer field, stays
  // free to mean that no kind was set.
  out.set_kind(static_cast<int32_t>(entry.kind) + 1);
  out.set_size(entry.size);
  out.set_permissions(entry.permissions);
  return out;
}

bindings_proto::KeySlot key_slot_proto(const engine::KeySlotInfo& slot) {
  bindings_proto::KeySlot out;
  out.set_id(slot.id);
  // Two-way choices: whatever is not the contact kind is written as "password", and the algorithm
  // below works alike. A new kind or algorithm needs its own branch here.
  out.set_kind(slot.kind == engine::kKeySlotKindContact ? "contact" : "password");
  out.set_algorithm(slot.algorithm == engine::kKeySlotAlgorithmX25519MlKem768ChaCha20Poly1305
                        ? "x25519+ml-kem-768+chacha20-poly1305"
                        : "argon2id+chacha20-poly1305");
  out.set_digest(slot.digest.data(), slot.digest.size());
  return out;
}

std::string lowered_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // Only ASCII A to Z change, whatever the locale, so the bytes of multi-byte UTF-8 characters
    // pass through untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bindings_proto::Variable variable_proto(const model::VariableName& name,
                                        model::VariableSensitivity sensitivity) {
  bindings_proto::Variable out;
  out.set_name(name.text());
  out.set_sensitivity(lowered_name(model::sensitivity_name(sensitivity)));
  return out;
}

bindings_proto::ImportStats import_stats_proto(const engine::ImportStats& stats) {
  bindings_proto::ImportStats out;
  out.set_total_nanos(decimal_text(stats.unused_nanos));
  out.set_source_read_nanos(decimal_text(stats.source_read_nanos));
  out.set_compression_nanos(decimal_text(stats.compression_nanos));
  out.set_page_flush_nanos(decimal_text(stats.page_write_nanos));
  return out;
}

bindings_proto::ProfileHistory profile_history_proto(const vault::ProfileHistory& history) {
  bindings_proto::ProfileHistory out;
  out.set_profile(history.profile_name);
  out.set_current_generation(history.current_generation);
  for (const vault::ProfileGeneration& g : history.generations) {
    bindings_proto::ProfileGeneration* p = out.add_generations();
    std::string status(vault::status_name(g.status));
    std::transform(status.begin(), status.end(), status.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    p->set_generation(g.generation);
    p->set_status(std::move(status));
    p->set_fingerprint(g.fingerprint.data(), g.fingerprint.size());
    p->set_created_at_ms(g.created_at_unix_ms);
    // A generation that is not retired sends time 0 and retired false; the flag tells it apart
    // from a real time of 0.
    p->set_retired_at_ms(g.retired_at_unix_ms.value_or(0));
    p->set_retired(g.retired_at_unix_ms.has_value());
  }
  return out;
}

bindings_proto::KnownTarnel known_tarnel_proto(const vault::KnownTarnel& known) {
  bindings_proto::KnownTarnel out;
  out.set_tarnel_id(known.tarnel_id.bytes().data(), known.tarnel_id.bytes().size());
  out.set_path(known.path);
  out.set_remembered_at_ms(known.remembered_at_unix_ms);
  return out;
}

bindings_proto::KnownTarnelList known_tarnel_list_proto(
    const std::vector<vault::KnownTarnel>& known) {
  bindings_proto::KnownTarnelList list;
  list.mutable_tarnels()->Reserve(static_cast<int>(known.size()));
  for (const vault::KnownTarnel& k : known)
    *list.add_tarnels() = known_tarnel_proto(k);
  return list;
}

bindings_proto::AccessSlotLabel access_slot_label_proto(const vault::AccessSlotLabel& label) {
  bindings_proto::AccessSlotLabel out;
  out.set_tarnel_id(label.tarnel_id.bytes().data(), label.tarnel_id.bytes().size());
  out.set_slot_id(label.slot_id);
  out.set_label(label.label);
  out.set_updated_at_ms(label.updated_at_unix_ms);
  // Without a digest the field is left unset, not filled with zero bytes.
  if (label.slot_digest) out.set_slot_digest(label.slot_digest->data(), label.slot_digest->size());
  return out;
}

std::string decimal_text(engine::u128 value) {
  std::string out;
  // Digits come out lowest first and are reversed at the end: 305 gives '5', '0', '3', then "305".
  // The test stands after the body so that 0 yields "0" and not an empty text.
  do {
    out.push_back(static_cast<char>('0' + static_cast<unsigned>(value % 10)));
    value /= 10;
  } while (value != 0);
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace tarnel::bindings
