/*
 * Reads a slot's id from whichever alternative the variant holds.
 */
#include "tarnel_api/keys/key_slot.h"

namespace tarnel::keys {

uint64_t KeySlot::id() const noexcept {
  if (const PasswordSlot* p = as_password()) return p->id;
  return std::get<HybridContactSlot>(value_).id;
}

}  // namespace tarnel::keys
