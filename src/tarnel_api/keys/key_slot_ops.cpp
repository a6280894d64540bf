/*
 * Makes password and contact slots around a content key and opens password slots again. The salt
 * given for a password slot is stored in it beside the wrapped key, because try_password needs it
 * to derive the same password key. Ids are taken as given, with no test that they are unique. The
 * access name check stands apart: slots carry no name.
 */
#include "tarnel_api/keys/key_slot_ops.h"

#include <string>

#include "crypto/random.h"
#include "tarnel_api/keys/key_derivation.h"

namespace tarnel::keys {

namespace {

// Explicit ranges keep the answer independent of the locale, unlike isalnum, and refuse bytes from
// 0x80 up whether char is signed or not.
bool is_access_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

Result<std::vector<uint8_t>> random_salt() {
  std::vector<uint8_t> salt(kSaltSize);
  if (auto drawn = crypto::fill_random(salt); !drawn) {
    return std::unexpected(Error::io(std::string(crypto::message(drawn.error()))));
  }
  return salt;
}

Status validate_key_slot_name(std::string_view name) {
  if (name.empty()) return std::unexpected(Error::invalid_input("access name must not be empty"));
  if (name.size() > kMaxAccessNameSize) {
    return std::unexpected(Error::invalid_input("access name exceeds " +
                                                std::to_string(kMaxAccessNameSize) + " bytes"));
  }
  for (char c : name) {
    if (!is_access_name_byte(c)) {
      return std::unexpected(
          Error::invalid_input("access name must contain only ASCII letters, digits, '-' or '_'"));
    }
  }
  return {};
}

Result<KeySlot> make_password_slot(uint64_t id, std::span<const uint8_t> password,
                                   std::vector<uint8_t> salt,
                                   std::span<const uint8_t> content_key) {
  auto wrapped = password_wrap(password, salt, content_key);
  if (!wrapped) return std::unexpected(wrapped.error());
  // The salt can be moved only now, as the wrap above reads it through a span.
  return KeySlot(PasswordSlot{std::move(salt), std::move(*wrapped), id});
}

Result<KeySlot> make_password_slot_with_key(uint64_t id, std::vector<uint8_t> salt,
                                            const page_api::ZeroizingBuffer& password_key,
                                            std::span<const uint8_t> content_key) {
  // Nothing here can tell whether password_key was derived from this salt. If it was not, a slot
  // is still made, but try_password will derive another key and fail with InvalidKey.
  auto wrapped = password_wrap_with_key(password_key, content_key);
  if (!wrapped) return std::unexpected(wrapped.error());
  return KeySlot(PasswordSlot{std::move(salt), std::move(*wrapped), id});
}

Result<KeySlot> make_hybrid_contact_slot(uint64_t id, const ContactPublicKey& contact,
                                         std::span<const uint8_t> content_key) {
  auto wrapped = contact.encrypt(content_key);
  if (!wrapped) return std::unexpected(wrapped.error());
  return KeySlot(HybridContactSlot{std::move(*wrapped), id});
}

Result<page_api::SecureVec> try_password(const KeySlot& slot,
                                         const page_api::SecureString& password) {
  const PasswordSlot* p = slot.as_password();
  if (p == nullptr) return std::unexpected(Error::invalid_key());
  return password_unwrap(password, p->salt, p->wrapped_key);
}

}  // namespace tarnel::keys
