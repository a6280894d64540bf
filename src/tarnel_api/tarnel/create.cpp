#include "tarnel_api/tarnel/tarnel.h"

#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "page_api/secure_vec.h"
#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/keys/content_key.h"
#include "tarnel_api/keys/key_derivation.h"
#include "tarnel_api/keys/key_slot.h"
#include "tarnel_api/keys/key_slot_ops.h"
#include "tarnel_api/keys/owner_signing_key.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/model/tarnel_id.h"
#include "tarnel_api/storage/cache_options.h"
#include "tarnel_api/tarnel/unlock.h"

namespace tarnel::engine {

namespace {

enum class Where : uint8_t { LockedFile, UnlockedFile, UnpublishedFile, Staged, Memory };

constexpr uint64_t kFirstSlotId = 1;

Result<page_api::SecureVec> content_key_for(TarnelProtection& protection) {
  if (auto* key = protection.as_key()) {
    if (auto r = keys::check_content_key_length(key->len()); !r) {
      return std::unexpected(r.error());
    }
    return std::move(*key);
  }
  return keys::random_content_key();
}

// The password key of the first slot, derived on a thread of its own while the calling thread
// makes the file and copies the owner key: the derivation is nearly all of a creation, and
// nothing else the creation does needs its result. A thread that cannot start leaves the
// derivation to the calling thread, at the first take().
class PasswordKeyDerivation {
 public:
  PasswordKeyDerivation(const page_api::SecureString& password, std::span<const uint8_t> salt)
      : password_(password), salt_(salt) {
    try {
      thread_ = std::jthread([this] { derive(); });
    } catch (const std::system_error&) {
      // Derived by take() on the calling thread.
    }
  }
  PasswordKeyDerivation(const PasswordKeyDerivation&) = delete;
  PasswordKeyDerivation& operator=(const PasswordKeyDerivation&) = delete;

  Result<page_api::ZeroizingBuffer> take() {
    if (thread_.joinable()) {
      thread_.join();
    } else if (!result_) {
      derive();
    }
    return std::move(*result_);
  }

 private:
  void derive() noexcept {
    try {
      result_.emplace(keys::derive_key_from_password(password_, salt_));
    } catch (const std::bad_alloc&) {
      result_.emplace(
          std::unexpected(Error::security_limit("out of memory deriving the password key")));
    }
  }

  const page_api::SecureString& password_;
  std::span<const uint8_t> salt_;
  std::optional<Result<page_api::ZeroizingBuffer>> result_;
  std::jthread thread_;  // last: joined before the rest goes
};

Result<KeySlot> contact_slot(const TarnelProtection::Contact& contact,
                             const page_api::SecureVec& content_key) {
  auto made = content_key.with_bytes([&](std::span<const uint8_t> key) {
    return keys::make_hybrid_contact_slot(kFirstSlotId, contact.public_key, key);
  });
  if (!made) return std::unexpected(Error(made.error()));
  return std::move(*made);
}

Result<KeySlot> password_slot(std::vector<uint8_t> salt,
                              const page_api::ZeroizingBuffer& password_key,
                              const page_api::SecureVec& content_key) {
  auto made = content_key.with_bytes([&](std::span<const uint8_t> key) {
    return keys::make_password_slot_with_key(kFirstSlotId, std::move(salt), password_key, key);
  });
  if (!made) return std::unexpected(Error(made.error()));
  return std::move(*made);
}

}  // namespace

// The first password slot of a staged creation: the derivation runs on, with copies of its own,
// beside whatever the caller adds, and only the first commit waits for it.
class FirstPasswordSlot {
 public:
  FirstPasswordSlot(page_api::SecureString password, std::vector<uint8_t> salt,
                    page_api::SecureVec content_key)
      : password_(std::move(password)),
        salt_(std::move(salt)),
        content_key_(std::move(content_key)),
        derivation_(password_, salt_) {}

  // The slot, made once, when its derivation is done; a failure is kept.
  const Result<KeySlot>& result() {
    if (!made_) {
      auto password_key = derivation_.take();
      if (password_key) {
        made_.emplace(password_slot(salt_, *password_key, content_key_));
      } else {
        made_.emplace(std::unexpected(password_key.error()));
      }
    }
    return *made_;
  }

 private:
  page_api::SecureString password_;
  std::vector<uint8_t> salt_;
  page_api::SecureVec content_key_;
  std::optional<Result<KeySlot>> made_;
  PasswordKeyDerivation derivation_;  // last: started once the rest is in place, joined first
};

const KeySlot* first_slot_made(FirstPasswordSlot& slot) {
  const Result<KeySlot>& made = slot.result();
  return made ? &*made : nullptr;
}

void FirstPasswordSlotDeleter::operator()(FirstPasswordSlot* slot) const noexcept {
  delete slot;
}

struct StagedCreation {
  static void begin(Tarnel& t, FirstPasswordSlotPtr first_slot);
};

void StagedCreation::begin(Tarnel& t, FirstPasswordSlotPtr first_slot) {
  t.first_slot_ = std::move(first_slot);
  t.creation_uncommitted_ = true;
}

Status Tarnel::settle_first_slot() {
  if (!first_slot_) return {};
  const Result<KeySlot>& slot = first_slot_->result();
  if (!slot) return std::unexpected(slot.error());
  std::vector<KeySlot> slots;
  slots.push_back(*slot);
  replace_key_slots(std::move(slots), 1);
  first_slot_.reset();
  return {};
}

namespace {

Result<Tarnel> create(Where where, const std::string& path, TarnelProtection protection,
                      const OwnerSigningKeyPair& signing_key) {
  // Every input is checked before any storage exists: a refused one (a short key, a bad
  // access name, a contact key that cannot be wrapped for) leaves nothing behind.
  const auto* contact = protection.as_contact();
  if (contact != nullptr && contact->access_name) {
    // The name is only checked; it is stored nowhere.
    if (auto r = keys::validate_key_slot_name(*contact->access_name); !r) {
      return std::unexpected(r.error());
    }
  }
  auto key = content_key_for(protection);
  if (!key) return std::unexpected(key.error());
  auto id = TarnelId::new_random();
  if (!id) return std::unexpected(Error::io("system random source failed"));
  std::optional<KeySlot> slot;
  if (contact != nullptr) {
    auto made = contact_slot(*contact, *key);
    if (!made) return std::unexpected(made.error());
    slot.emplace(std::move(*made));
  }
  std::vector<uint8_t> salt;
  std::optional<PasswordKeyDerivation> derivation;
  FirstPasswordSlotPtr first_slot;
  if (const auto* password = protection.as_password()) {
    auto drawn = keys::random_salt();
    if (!drawn) return std::unexpected(drawn.error());
    salt = std::move(*drawn);
    if (where == Where::Staged) {
      // The derivation outlives this call: it gets copies of what it reads.
      auto password_copy = password->try_clone();
      if (!password_copy) return std::unexpected(Error(password_copy.error()));
      auto key_copy = key->try_clone();
      if (!key_copy) return std::unexpected(Error(key_copy.error()));
      first_slot.reset(
          new FirstPasswordSlot(std::move(*password_copy), std::move(salt), std::move(*key_copy)));
    } else {
      derivation.emplace(*password, salt);
    }
  }
  // From here on the derivation runs beside the calling thread's work, and every return
  // joins it first (derivation is destroyed before salt).
  auto content_key_copy =
      derivation ? key->try_clone() : page_api::PageResult<page_api::SecureVec>();
  if (derivation && !content_key_copy) return std::unexpected(Error(content_key_copy.error()));
  auto record = signing_key.private_key_record();
  if (!record) return std::unexpected(record.error());
  auto owner = OwnerSigningKeyPair::from_private_key_record(std::move(*record));
  if (!owner) return std::unexpected(owner.error());
  Result<Tarnel> t = std::unexpected(Error::invalid_key());
  // A file is built whole under a temporary name and put in place only after its first
  // commit: a creation that fails or dies midway leaves nothing at the path to block the next
  // one, and never a file that no password opens.
  switch (where) {
    case Where::LockedFile:
      t = Tarnel::create_path_unpublished(path, std::move(*key), *id, TarnelOptions{}, true);
      break;
    case Where::UnlockedFile:
    case Where::UnpublishedFile:
      t = Tarnel::create_path_unpublished(path, std::move(*key), *id, TarnelOptions{}, false);
      break;
    case Where::Staged:
      t = Tarnel::create_path_unpublished(path, std::move(*key), *id, TarnelOptions{}, true);
      break;
    case Where::Memory:
      t = Tarnel::create_with_secret_key_and_options(std::move(*key), *id, TarnelOptions{});
      break;
  }
  if (derivation) {
    auto password_key = derivation->take();
    if (!t) return t;
    if (!password_key) return std::unexpected(password_key.error());
    auto made = password_slot(std::move(salt), *password_key, *content_key_copy);
    if (!made) return std::unexpected(made.error());
    slot.emplace(std::move(*made));
  }
  if (!t) return t;
  if (slot) {
    std::vector<KeySlot> slots;
    slots.push_back(std::move(*slot));
    t->replace_key_slots(std::move(slots), 1);
  }
  t->install_owner_signing_key(std::move(*owner));
  if (where == Where::Staged) {
    StagedCreation::begin(*t, std::move(first_slot));
    return t;
  }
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

Result<Tarnel> Tarnel::create_file_staged(const std::string& path, TarnelProtection protection,
                                          const OwnerSigningKeyPair& signing_key) {
  return create(Where::Staged, path, std::move(protection), signing_key);
}

Result<Tarnel> Tarnel::create_in_memory(TarnelProtection protection,
                                        const OwnerSigningKeyPair& signing_key) {
  return create(Where::Memory, std::string(), std::move(protection), signing_key);
}

}  // namespace tarnel::engine
