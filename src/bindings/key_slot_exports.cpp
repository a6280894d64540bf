// The key slot exports: adding password and contact slots to an open tarnel, removing a
// slot, and listing them.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "bindings/arguments.h"
#include "bindings/buffers.h"
#include "bindings/envelope.h"
#include "bindings/key_handles.h"
#include "bindings/last_error.h"
#include "bindings/messages.h"
#include "bindings/results.h"
#include "bindings/tarnel_handle.h"
#include "tarnel_api/keys/key_slot_ops.h"

namespace {

using tarnel::Result;
using tarnel::bindings::kTarnelHandleNull;
using tarnel::bindings::set_error;

// 0 is never a failure signal here: the failure value of a new slot id is the largest id.
constexpr uint64_t kNoSlotId = std::numeric_limits<uint64_t>::max();

uint64_t slot_id_result(const Result<uint64_t>& id) {
  if (!id) {
    set_error(id.error());
    return kNoSlotId;
  }
  tarnel::bindings::clear_error();
  return *id;
}

}  // namespace

extern "C" {

TARNEL_API uint64_t tarnel_add_password(TarnelHandle* tarnel, const uint8_t* password_ptr,
                                        size_t password_len) noexcept {
  if (tarnel == nullptr) {
    set_error(kTarnelHandleNull);
    return kNoSlotId;
  }
  auto bytes = tarnel::bindings::byte_argument(password_ptr, password_len);
  if (!bytes) {
    set_error("password pointer is null");
    return kNoSlotId;
  }
  auto password = tarnel::bindings::password_copy(*bytes);
  if (!password) return kNoSlotId;
  return slot_id_result(tarnel->value.add_password(*password));
}

TARNEL_API uint64_t tarnel_add_contact(TarnelHandle* tarnel,
                                       const ContactPublicKeyHandle* public_key,
                                       const uint8_t* name_ptr, size_t name_len) noexcept {
  if (tarnel == nullptr) {
    set_error(kTarnelHandleNull);
    return kNoSlotId;
  }
  if (public_key == nullptr) {
    set_error("contact public key handle is null");
    return kNoSlotId;
  }
  // A NULL name pointer means no name, whatever the length. A name is only checked: slots
  // are known by their ids.
  if (name_ptr != nullptr) {
    auto name = tarnel::bindings::text_argument(name_ptr, name_len);
    if (!name) {
      set_error("invalid contact name");
      return kNoSlotId;
    }
    if (auto valid = tarnel::keys::validate_key_slot_name(*name); !valid) {
      set_error(valid.error());
      return kNoSlotId;
    }
  }
  return slot_id_result(tarnel->value.add_contact(public_key->value));
}

TARNEL_API bool tarnel_delete_key(TarnelHandle* tarnel, uint64_t slot_id) noexcept {
  if (tarnel == nullptr) {
    set_error(kTarnelHandleNull);
    return false;
  }
  return tarnel::bindings::bool_result(tarnel->value.delete_key(slot_id));
}

TARNEL_API TarnelBuffer tarnel_list_key_slots(const TarnelHandle* tarnel) noexcept {
  if (tarnel == nullptr) return tarnel::bindings::failed_buffer(kTarnelHandleNull);
  tarnel::bindings_proto::KeySlotList list;
  for (const auto& slot : tarnel->value.list_key_slots())
    *list.add_slots() = tarnel::bindings::key_slot_proto(slot);
  return tarnel::bindings::protobuf_buffer(list);
}

}  // extern "C"
