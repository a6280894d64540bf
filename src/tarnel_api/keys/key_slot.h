#pragma once

// Key slots: the password and contact slots that each unlock the content key.

#include <cstdint>
#include <variant>
#include <vector>

#include "tarnel_api/keys/contact_wrapped_key.h"

namespace tarnel::keys {

// A slot that wraps the content key under a password: the Argon2id salt and the AEAD output.
struct PasswordSlot {
  std::vector<uint8_t> salt;
  std::vector<uint8_t> wrapped_key;
  uint64_t id = 0;

  friend bool operator==(const PasswordSlot&, const PasswordSlot&) = default;
};

// A slot that wraps the content key for one contact's hybrid public key.
struct HybridContactSlot {
  ContactWrappedKey wrapped_key;
  uint64_t id = 0;

  friend bool operator==(const HybridContactSlot&, const HybridContactSlot&) = default;
};

// One way into a tarnel. Slots hold nothing secret; the id is the slot's only name.
class KeySlot {
 public:
  KeySlot(PasswordSlot slot) : value_(std::move(slot)) {}       // NOLINT: a slot is either
  KeySlot(HybridContactSlot slot) : value_(std::move(slot)) {}  // NOLINT: variant, as given

  uint64_t id() const noexcept;
  bool is_password() const noexcept { return std::holds_alternative<PasswordSlot>(value_); }
  const PasswordSlot* as_password() const noexcept { return std::get_if<PasswordSlot>(&value_); }
  const HybridContactSlot* as_hybrid_contact() const noexcept {
    return std::get_if<HybridContactSlot>(&value_);
  }

  friend bool operator==(const KeySlot&, const KeySlot&) = default;

 private:
  std::variant<PasswordSlot, HybridContactSlot> value_;
};

}  // namespace tarnel::keys
