#include "tarnel_api/tarnel/tarnel.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "page_api/secure_vec.h"
#include "tarnel_api/keys/content_key.h"
#include "tarnel_api/keys/key_slot.h"
#include "tarnel_api/keys/key_slot_ops.h"
#include "tarnel_api/keys/owner_signing_key.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/model/tarnel_id.h"
#include "tarnel_api/storage/cache_options.h"
#include "tarnel_api/tarnel/unlock.h"

namespace tarnel::engine {

namespace {

enum class Where : uint8_t { LockedFile, UnlockedFile, UnpublishedFile, Memory };

constexpr uint64_t kFirstSlotId = 1;

// What the new tarnel holds, all made before any storage exists: a refused input (a short key,
// a bad access name, a contact key that cannot be wrapped for) then leaves nothing behind.
struct Prepared {
  page_api::SecureVec key;
  TarnelId id;
  std::optional<KeySlot> slot;
  OwnerSigningKeyPair owner;
};

Result<page_api::SecureVec> content_key_for(TarnelProtection& protection) {
  if (auto* key = protection.as_key()) {
    if (auto r = keys::check_content_key_length(key->len()); !r) {
      return std::unexpected(r.error());
    }
    return std::move(*key);
  }
  return keys::random_content_key();
}

Result<std::optional<KeySlot>> first_slot(const TarnelProtection& protection,
                                          const page_api::SecureVec& content_key) {
  const auto* password = protection.as_password();
  const auto* contact = protection.as_contact();
  if (password == nullptr && contact == nullptr) return std::optional<KeySlot>();
  std::vector<uint8_t> salt;
  if (password != nullptr) {
    auto drawn = keys::random_salt();
    if (!drawn) return std::unexpected(drawn.error());
    salt = std::move(*drawn);
  }
  auto made = content_key.with_bytes([&](std::span<const uint8_t> key) -> Result<KeySlot> {
    if (contact != nullptr)
      return keys::make_hybrid_contact_slot(kFirstSlotId, contact->public_key, key);
    auto inner = password->bytes().with_bytes([&](std::span<const uint8_t> pw) {
      return keys::make_password_slot(kFirstSlotId, pw, std::move(salt), key);
    });
    if (!inner) return std::unexpected(Error(inner.error()));
    return std::move(*inner);
  });
  if (!made) return std::unexpected(Error(made.error()));
  if (!*made) return std::unexpected(made->error());
  return std::optional<KeySlot>(std::move(**made));
}

Result<Prepared> prepare(TarnelProtection& protection, const OwnerSigningKeyPair& signing_key) {
  if (const auto* contact = protection.as_contact(); contact && contact->access_name) {
    // The name is only checked; it is stored nowhere.
    if (auto r = keys::validate_key_slot_name(*contact->access_name); !r) {
      return std::unexpected(r.error());
    }
  }
  auto key = content_key_for(protection);
  if (!key) return std::unexpected(key.error());
  auto id = TarnelId::new_random();
  if (!id) return std::unexpected(Error::io("system random source failed"));
  auto slot = first_slot(protection, *key);
  if (!slot) return std::unexpected(slot.error());
  auto record = signing_key.private_key_record();
  if (!record) return std::unexpected(record.error());
  auto owner = OwnerSigningKeyPair::from_private_key_record(std::move(*record));
  if (!owner) return std::unexpected(owner.error());
  return Prepared{std::move(*key), *id, std::move(*slot), std::move(*owner)};
}

Result<Tarnel> create(Where where, const std::string& path, TarnelProtection protection,
                      const OwnerSigningKeyPair& signing_key) {
  auto p = prepare(protection, signing_key);
  if (!p) return std::unexpected(p.error());
  Result<Tarnel> t = std::unexpected(Error::invalid_key());
  // A file is built whole under a temporary name and put in place only after its first
  // commit: a creation that fails or dies midway leaves nothing at the path to block the next
  // one, and never a file that no password opens.
  switch (where) {
    case Where::LockedFile:
      t = Tarnel::create_path_unpublished(path, std::move(p->key), p->id, TarnelOptions{}, true);
      break;
    case Where::UnlockedFile:
    case Where::UnpublishedFile:
      t = Tarnel::create_path_unpublished(path, std::move(p->key), p->id, TarnelOptions{}, false);
      break;
    case Where::Memory:
      t = Tarnel::create_with_secret_key_and_options(std::move(p->key), p->id, TarnelOptions{});
      break;
  }
  if (!t) return t;
  if (p->slot) {
    std::vector<KeySlot> slots;
    slots.push_back(std::move(*p->slot));
    t->replace_key_slots(std::move(slots), 1);
  }
  t->install_owner_signing_key(std::move(p->owner));
  if (auto r = t->commit(); !r) return std::unexpected(r.error());
  if (where == Where::UnpublishedFile) return t;
  if (auto r = t->publish_created_file(); !r) return std::unexpected(r.error());
  return t;
}

}  // namespace

Result<Tarnel> Tarnel::create_file(const std::string& path, TarnelProtection protection,
                                   const OwnerSigningKeyPair& signing_key) {
  return create(Where::LockedFile, path, std::move(protection), signing_key);
}

Result<Tarnel> Tarnel::create_file_assuming_locked(const std::string& path,
                                                   TarnelProtection protection,
                                                   const OwnerSigningKeyPair& signing_key) {
  return create(Where::UnlockedFile, path, std::move(protection), signing_key);
}

Result<Tarnel> Tarnel::create_file_unpublished_assuming_locked(
    const std::string& path, TarnelProtection protection, const OwnerSigningKeyPair& signing_key) {
  return create(Where::UnpublishedFile, path, std::move(protection), signing_key);
}

Result<Tarnel> Tarnel::create_in_memory(TarnelProtection protection,
                                        const OwnerSigningKeyPair& signing_key) {
  return create(Where::Memory, std::string(), std::move(protection), signing_key);
}

}  // namespace tarnel::engine
