#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "page_api/secure_string.h"
#include "page_api/secure_vec.h"
#include "tarnel_api/file_format/key_directory.h"
#include "tarnel_api/keys/contact_key.h"
#include "tarnel_api/keys/owner_signing_key.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/model/tarnel_id.h"
#include "tarnel_api/storage/storage.h"

// Unlocking a tarnel through its key slots, and the values that say how a tarnel is to be
// opened or protected.
namespace tarnel::engine {

class Tarnel;

// A content key obtained from a key slot. Its holder owns the key; dropping it zeroes it.
struct OpenedContentKey {
  page_api::SecureVec key;
  model::TarnelId tarnel_id;  // named by the key directory whose slot opened
  bool read_only = false;     // a contact slot opened it

  // Opens the file for writing under the tarnel lock with this key and installs a copy of the
  // signing key. A read-only key is refused with InvalidOperation, and the lock is released.
  [[nodiscard]] Result<Tarnel> open_path_for_write(const std::string& path,
                                                   const keys::OwnerSigningKeyPair& signing_key) &&;
  // A copy of the key in new secure memory.
  [[nodiscard]] Result<page_api::SecureVec> try_clone_key() const;
};

// How an existing tarnel is to be unlocked: its content key, a password (borrowed: it must
// outlive the call) or a contact key pair.
class TarnelOpen {
 public:
  static TarnelOpen key(page_api::SecureVec content_key) {
    return TarnelOpen(std::move(content_key));
  }
  static TarnelOpen password(const page_api::SecureString& password) {
    return TarnelOpen(std::cref(password));
  }
  static TarnelOpen contact(keys::ContactKeyPair pair) { return TarnelOpen(std::move(pair)); }

  page_api::SecureVec* as_key() noexcept { return std::get_if<page_api::SecureVec>(&v_); }
  const page_api::SecureString* as_password() const noexcept {
    const auto* p = std::get_if<PasswordRef>(&v_);
    return p == nullptr ? nullptr : &p->get();
  }
  const keys::ContactKeyPair* as_contact() const noexcept {
    return std::get_if<keys::ContactKeyPair>(&v_);
  }

 private:
  using PasswordRef = std::reference_wrapper<const page_api::SecureString>;
  using Variant = std::variant<page_api::SecureVec, PasswordRef, keys::ContactKeyPair>;
  explicit TarnelOpen(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

// How a new tarnel is to be protected: a given content key (no slot), or a random content key
// behind one password slot or one contact slot. The access name of a contact is only checked.
class TarnelProtection {
 public:
  struct Contact {
    std::optional<std::string> access_name;
    keys::ContactPublicKey public_key;
  };

  static TarnelProtection key(page_api::SecureVec content_key) {
    return TarnelProtection(std::move(content_key));
  }
  static TarnelProtection password(const page_api::SecureString& password) {
    return TarnelProtection(std::cref(password));
  }
  static TarnelProtection contact(std::optional<std::string> access_name,
                                  keys::ContactPublicKey public_key) {
    return TarnelProtection(Contact{std::move(access_name), std::move(public_key)});
  }

  page_api::SecureVec* as_key() noexcept { return std::get_if<page_api::SecureVec>(&v_); }
  const page_api::SecureString* as_password() const noexcept {
    const auto* p = std::get_if<PasswordRef>(&v_);
    return p == nullptr ? nullptr : &p->get();
  }
  const Contact* as_contact() const noexcept { return std::get_if<Contact>(&v_); }

 private:
  using PasswordRef = std::reference_wrapper<const page_api::SecureString>;
  using Variant = std::variant<page_api::SecureVec, PasswordRef, Contact>;
  explicit TarnelProtection(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

inline constexpr uint8_t kKeySlotKindPassword = 0;
inline constexpr uint8_t kKeySlotKindContact = 1;
inline constexpr uint8_t kKeySlotAlgorithmArgon2idChaCha20Poly1305 = 0;
inline constexpr uint8_t kKeySlotAlgorithmX25519MlKem768ChaCha20Poly1305 = 1;

// One listed key slot. Ids are handed out again once the highest slot is removed; the digest
// (SHA-256 of the slot's own salt and wrapped key, drawn afresh for every slot) tells two
// slots of one id apart, so that what others remember of a slot is not taken for its
// successor's.
struct KeySlotInfo {
  uint64_t id = 0;
  uint8_t kind = kKeySlotKindPassword;
  uint8_t algorithm = kKeySlotAlgorithmArgon2idChaCha20Poly1305;
  std::array<uint8_t, 32> digest{};
  friend bool operator==(const KeySlotInfo&, const KeySlotInfo&) = default;
};

KeySlotInfo key_slot_info(const keys::KeySlot& slot) noexcept;

// The key directories a stored tarnel may be unlocked from, best first: the one the header
// names alone when it reads, else those a scan of the whole store finds (of the header's id
// when the header decodes). None found is CorruptHeader.
[[nodiscard]] Result<std::vector<file_format::DecodedKeyDirectory>> key_directories_from_storage(
    storage::StorageBackend& storage);
// The same for an image in memory, which is always scanned as well.
[[nodiscard]] Result<std::vector<file_format::DecodedKeyDirectory>> key_directories_from_bytes(
    std::span<const uint8_t> image);

// Unlocks an open store from the candidates of key_directories_from_storage: the store is read
// page by page, never copied whole into memory.
[[nodiscard]] Result<OpenedContentKey> unlock_storage_with_password(
    storage::StorageBackend& storage, const page_api::SecureString& password);
[[nodiscard]] Result<OpenedContentKey> unlock_storage_with_contact(
    storage::StorageBackend& storage, const keys::ContactKeyPair& pair);

}  // namespace tarnel::engine
