// What the vault knows of the user's tarnels: the tarnels used, the user's labels for their
// access slots, remembered passwords and copies of their key directories.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

#include "tarnel_api/model/stable_order.h"
#include "vault_api/vault_directory.h"
#include "vault_api/vault_listings.h"

namespace tarnel::vault {

namespace {

// The kind a listing gives a directory.
constexpr uint8_t kListedDirectory = 2;

// Stamps the known-tarnel and label records. It reads the system clock, which can be set back, so
// a later record can carry the smaller time.
uint64_t now_ms() {
  return unix_ms(std::chrono::system_clock::now());
}

// A slot id as its label file names it: canonical decimal that fits 64 bits, so that one
// slot has exactly one file name.
std::optional<uint64_t> slot_id_of_name(std::string_view name) {
  // "0" alone is slot 0, but "07" is refused: it would be a second file name for slot 7.
  if (name.empty() || (name.size() > 1 && name.front() == '0')) return std::nullopt;
  if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  // Digits alone can still be too many. 18446744073709551615 is the largest value that fits; one
  // more makes from_chars report an error, and the name counts as no slot id.
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return value;
}

}  // namespace

// The record's place follows from the path text alone, so remembering a path again replaces its
// record with the new id and time.
Status VaultDirectory::remember_known_tarnel(const model::TarnelId& id,
                                             std::string_view host_path) {
  KnownTarnel record{host_path_text(host_path), id, now_ms()};
  auto bytes = encode_known_tarnel(record);
  if (!bytes) return std::unexpected(bytes.error());
  return put_record_replace(known_tarnel_record_path(record.path), *bytes);
}

// Goes through the same host_path_text as remembering does, since both must arrive at the same
// record path. A path that was not remembered is a success that commits nothing.
Status VaultDirectory::forget_known_tarnel(std::string_view host_path) {
  return delete_record_if_exists(known_tarnel_record_path(host_path_text(host_path)));
}

Result<std::vector<KnownTarnel>> VaultDirectory::list_known_tarnels() {
  if (auto r = refresh_for_reading(); !r) return std::unexpected(r.error());
  return list_known_tarnels_in(tarnel_);
}

// Encoding comes before the change begins, so a label that does not encode fails without taking
// the lock or staging anything. The record path is made of the tarnel id and the slot id, so a
// slot has one label at a time.
Status VaultDirectory::remember_access_slot_label(
    const model::TarnelId& id, uint64_t slot_id, std::string_view label,
    const std::optional<std::array<uint8_t, 32>>& slot_digest) {
  auto bytes = encode_access_slot_label(
      AccessSlotLabel{std::string(label), id, slot_id, now_ms(), slot_digest});
  if (!bytes) return std::unexpected(bytes.error());
  return put_record_replace(access_slot_label_record_path(id, slot_id), *bytes);
}

Status VaultDirectory::forget_access_slot_label(const model::TarnelId& id, uint64_t slot_id) {
  return delete_record_if_exists(access_slot_label_record_path(id, slot_id));
}

// list_record_names refreshes the container, and the loop reads from that same loaded state
// without a further refresh. Names and contents therefore belong to one commit; a reload between
// them could lose a file already listed.
Result<std::vector<AccessSlotLabel>> VaultDirectory::list_access_slot_labels(
    const model::TarnelId& id) {
  auto names = list_record_names(access_slot_label_dir(id), kAccessSlotLabelExtension);
  if (!names) return std::unexpected(names.error());
  std::vector<AccessSlotLabel> labels;
  labels.reserve(names->size());
  for (const std::string& name : *names) {
    const auto slot_id = slot_id_of_name(name);
    // One name that is not a canonical number fails the whole listing instead of being passed
    // over.
    if (!slot_id) {
      return std::unexpected(
          Error::corrupt_vault_record("access slot label id " + name + " is not numeric"));
    }
    // The path is built again from the number. That leads back to the listed file because
    // slot_id_of_name takes one spelling per number.
    auto bytes = tarnel_.get_file(access_slot_label_record_path(id, *slot_id));
    if (!bytes) return std::unexpected(bytes.error());
    auto label = decode_access_slot_label(bytes->span());
    if (!label) return std::unexpected(label.error());
    labels.push_back(std::move(*label));
  }
  // Labels need not be unique, so the slot id settles ties: b/1, a/9, a/2 come out as a/2, a/9,
  // b/1.
  model::stable_sort_by(labels, [](const AccessSlotLabel& a, const AccessSlotLabel& b) {
    if (a.label != b.label) return a.label < b.label;
    return a.slot_id < b.slot_id;
  });
  return labels;
}

// Matches the whole label byte for byte. Several slots may share it, and they stay in slot id
// order; no match gives an empty list, not an error.
Result<std::vector<AccessSlotLabel>> VaultDirectory::find_access_slot_labels(
    const model::TarnelId& id, std::string_view label) {
  auto labels = list_access_slot_labels(id);
  if (!labels) return labels;
  std::erase_if(*labels, [&](const AccessSlotLabel& l) { return l.label != label; });
  return labels;
}

Status VaultDirectory::remember_tarnel_password(const model::TarnelId& id,
                                                const page_api::SecureString& password) {
  return put_secret_variable_record(tarnel_password_variable_name(id), password);
}

Result<std::optional<page_api::SecureString>> VaultDirectory::remembered_tarnel_password(
    const model::TarnelId& id) {
  if (auto r = refresh_for_reading(); !r) return std::unexpected(r.error());
  // The callback sees the stored password by reference, so it hands out a clone that the caller
  // then owns.
  auto copied = tarnel_.with_secret_variable(
      tarnel_password_variable_name(id),
      [](const page_api::SecureString& password) { return password.try_clone(); });
  // Three layers are peeled off in turn: the lookup may fail, the variable may be absent, which is
  // an empty answer and no error, and the clone itself may fail.
  if (!copied) return std::unexpected(copied.error());
  if (!*copied) return std::optional<page_api::SecureString>();
  if (!**copied) return std::unexpected(Error((**copied).error()));
  return std::optional<page_api::SecureString>(std::move(***copied));
}

Status VaultDirectory::store_key_directory_backup(const model::TarnelId& id,
                                                  std::span<const uint8_t> bytes) {
  return put_record_with_replace(key_directory_backup_record_path(id), bytes, true);
}

// Has no stat before the read, unlike read_record_file, so an absent backup is not told apart by
// an empty optional: the caller gets what get_file answers.
Result<page_api::ZeroizingBuffer> VaultDirectory::load_key_directory_backup(
    const model::TarnelId& id) {
  if (auto r = refresh_for_reading(); !r) return std::unexpected(r.error());
  return tarnel_.get_file(key_directory_backup_record_path(id));
}

Result<uint64_t> VaultDirectory::key_directory_backup_count() {
  if (auto r = refresh_for_reading(); !r) return std::unexpected(r.error());
  auto options = recursive_list(kKeyDirectoriesDir);
  if (!options) return std::unexpected(options.error());
  auto listing = tarnel_.list(std::move(*options));
  if (!listing) return std::unexpected(listing.error());
  uint64_t count = 0;
  // The recursive listing can hold directories as well as files. Whatever is not a directory
  // counts, with no look at its name or content.
  while (auto entry = listing->next())
    count += entry->kind != kListedDirectory ? 1 : 0;
  return count;
}

}  // namespace tarnel::vault
