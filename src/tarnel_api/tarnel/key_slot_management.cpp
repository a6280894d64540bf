// Adding, listing, removing and replacing the key slots of a writable handle.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarnel_api/keys/key_derivation.h"
#include "tarnel_api/keys/key_slot.h"
#include "tarnel_api/keys/key_slot_ops.h"
#include "tarnel_api/tarnel/commit_state.h"
#include "tarnel_api/tarnel/tarnel.h"
#include "tarnel_api/tarnel/unlock.h"

namespace tarnel::engine {

namespace {

// Runs make(key bytes, secret bytes) inside one secure read access.
template <class Make>
Result<KeySlot> make_slot_with(const page_api::SecureVec& content_key,
                               const page_api::SecureVec* secret, Make&& make) {
  auto made = content_key.with_bytes([&](std::span<const uint8_t> key) -> Result<KeySlot> {
    if (secret == nullptr) return make(key, std::span<const uint8_t>());
    auto inner = secret->with_bytes(
        [&](std::span<const uint8_t> bytes) -> Result<KeySlot> { return make(key, bytes); });
    if (!inner) return std::unexpected(Error(inner.error()));
    return std::move(*inner);
  });
  if (!made) return std::unexpected(Error(made.error()));
  return std::move(*made);
}

// One past the highest id in slots; the ids are never reused.
Result<uint64_t> next_key_slot_id(std::span<const KeySlot> slots) {
  uint64_t highest = 0;
  for (const auto& slot : slots)
    highest = std::max(highest, slot.id());
  if (highest == std::numeric_limits<uint64_t>::max()) {
    return std::unexpected(Error::security_limit("key slot ids are exhausted"));
  }
  return highest + 1;
}

// A changed slot list is a new key-directory generation, written by the next commit.
void bump_key_directory_generation(CommitState& commit, bool& key_directory_dirty) noexcept {
  if (commit.key_directory_generation != std::numeric_limits<uint64_t>::max()) {
    ++commit.key_directory_generation;
  }
  key_directory_dirty = true;
}

}  // namespace

Result<uint64_t> Tarnel::add_password(const page_api::SecureString& password) {
  if (auto settled = settle_first_slot(); !settled) return std::unexpected(settled.error());
  auto id = next_key_slot_id(key_slots_);
  if (!id) return std::unexpected(id.error());
  auto salt = keys::random_salt();
  if (!salt) return std::unexpected(salt.error());
  // Derived before the content key is read: the derivation's long part then holds no read
  // access.
  auto password_key = keys::derive_key_from_password(password, *salt);
  if (!password_key) return std::unexpected(password_key.error());
  auto slot = make_slot_with(
      content_key_, nullptr, [&](std::span<const uint8_t> key, std::span<const uint8_t>) {
        return keys::make_password_slot_with_key(*id, std::move(*salt), *password_key, key);
      });
  if (!slot) return std::unexpected(slot.error());
  key_slots_.push_back(std::move(*slot));
  bump_key_directory_generation(commit_, key_directory_dirty_);
  return *id;
}

Result<uint64_t> Tarnel::add_contact(const keys::ContactPublicKey& public_key) {
  if (auto settled = settle_first_slot(); !settled) return std::unexpected(settled.error());
  auto id = next_key_slot_id(key_slots_);
  if (!id) return std::unexpected(id.error());
  auto slot = make_slot_with(content_key_, nullptr,
                             [&](std::span<const uint8_t> key, std::span<const uint8_t>) {
                               return keys::make_hybrid_contact_slot(*id, public_key, key);
                             });
  if (!slot) return std::unexpected(slot.error());
  key_slots_.push_back(std::move(*slot));
  bump_key_directory_generation(commit_, key_directory_dirty_);
  return *id;
}

Result<uint64_t> Tarnel::add_contact_named(std::string access_name,
                                           const keys::ContactPublicKey& public_key) {
  // The name is checked only; slots are known by their ids.
  if (auto r = keys::validate_key_slot_name(access_name); !r) return std::unexpected(r.error());
  return add_contact(public_key);
}

std::vector<KeySlotInfo> Tarnel::list_key_slots() const {
  std::vector<KeySlotInfo> out;
  out.reserve(key_slots_.size() + 1);
  // A staged creation's slot once derived; one whose derivation failed is not listed, and the
  // commit reports why.
  if (first_slot_) {
    if (const KeySlot* made = first_slot_made(*first_slot_)) out.push_back(key_slot_info(*made));
  }
  for (const auto& slot : key_slots_)
    out.push_back(key_slot_info(slot));
  return out;
}

Status Tarnel::compact_or_fail() {
  // Memory running out fails the rewrite as any failure does, so that the caller puts its
  // slots back.
  try {
    return compact();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::out_of_memory());
  }
}

Status Tarnel::delete_key(uint64_t slot_id) {
  if (auto settled = settle_first_slot(); !settled) return settled;
  auto it = std::find_if(key_slots_.begin(), key_slots_.end(),
                         [&](const KeySlot& s) { return s.id() == slot_id; });
  if (it == key_slots_.end()) {
    return std::unexpected(Error::not_found("key slot " + std::to_string(slot_id)));
  }
  if (key_slots_.size() == 1) {
    return std::unexpected(Error::security_limit("refusing to remove the last key slot"));
  }
  auto place = static_cast<size_t>(it - key_slots_.begin());
  KeySlot removed = std::move(*it);
  key_slots_.erase(it);
  bump_key_directory_generation(commit_, key_directory_dirty_);
  // The container is rewritten whole: no earlier key directory, commit or wiped page of the
  // old one survives in it, so nothing in the file carries the removed slot any more.
  if (auto r = compact_or_fail(); !r) {
    // Back in its place without allocating: the list keeps its room.
    key_slots_.insert(key_slots_.begin() + static_cast<std::ptrdiff_t>(place), std::move(removed));
    bump_key_directory_generation(commit_, key_directory_dirty_);
    return r;
  }
  return {};
}

Result<uint64_t> Tarnel::replace_password(const page_api::SecureString& old_password,
                                          const page_api::SecureString& new_password) {
  if (auto settled = settle_first_slot(); !settled) return std::unexpected(settled.error());
  std::optional<size_t> replaced;
  for (size_t i = 0; i < key_slots_.size(); ++i) {
    // The key the trial yields is not needed; it is zeroed when dropped here.
    if (auto key = keys::try_password(key_slots_[i], old_password)) {
      replaced = i;
      break;
    }
  }
  if (!replaced) return std::unexpected(Error::invalid_key());
  const std::vector<KeySlot> before = key_slots_;
  auto new_id = add_password(new_password);
  if (!new_id) return std::unexpected(new_id.error());
  key_slots_.erase(key_slots_.begin() + static_cast<std::ptrdiff_t>(*replaced));
  bump_key_directory_generation(commit_, key_directory_dirty_);
  // The container is rewritten whole: no earlier key directory, commit or wiped page of the
  // old one survives in it, so nothing in the file carries the removed slot any more.
  if (auto r = compact_or_fail(); !r) {
    // The list as it was, as a failed removal leaves it; the generation keeps moving forward.
    key_slots_ = before;
    bump_key_directory_generation(commit_, key_directory_dirty_);
    return std::unexpected(r.error());
  }
  return *new_id;
}

}  // namespace tarnel::engine
