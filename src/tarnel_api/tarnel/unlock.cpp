/*
 * Turns a password or a contact key pair into the content key held in a key directory's slots, for
 * a storage, an image in memory or a saved directory. Candidate directories are collected first,
 * from the place the header names or by scanning the bytes, and put best first. One shared loop
 * then tries their slots and returns the first key whose directory the admit step accepts. For a
 * storage or an image that step reads pages with a key derived from the one just recovered, so a
 * directory is judged only after one of its slots has opened. Keys opened by password are marked
 * writable, keys opened by contact read-only.
 */
#include "tarnel_api/tarnel/unlock.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "page_api/secure_string.h"
#include "page_api/secure_vec.h"
#include "tarnel_api/file_format/header.h"
#include "tarnel_api/keys/key_slot.h"
#include "tarnel_api/keys/key_slot_ops.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/model/stable_order.h"
#include "tarnel_api/model/tarnel_id.h"
#include "tarnel_api/storage/page_cache.h"
#include "tarnel_api/storage/storage.h"
#include "tarnel_api/tarnel/open_steps.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {

namespace {

using file_format::DecodedKeyDirectory;
using Directories = std::vector<DecodedKeyDirectory>;

// Key-directory pages are public: no content key is needed to decode them.
Result<DecodedKeyDirectory> read_key_directory_via_page_cache(StorageBackend& storage,
                                                              uint64_t offset,
                                                              const TarnelId& expected_id) {
  storage::PageCache cache(storage::CacheMode::disabled());
  auto page =
      cache.read_page(storage, offset, expected_id, false, storage::PageReadKey::content_key({}));
  if (!page) return std::unexpected(page.error());
  // Decoding alone does not tie the page to its place, so it is also checked against the offset it
  // was read from before its directory is used.
  if (auto at = file_format::check_page_offset(*page, offset); !at) {
    return std::unexpected(at.error());
  }
  return file_format::decode_key_directory_decoded_page(*page, offset, expected_id);
}

// Best first: directories of the preferred directory's id, then higher generation, then
// mirror 0; otherwise in the order they were collected.
Result<Directories> ordered(Directories found) {
  // This must come before the next line, which dereferences the best directory without a check of
  // its own.
  if (found.empty()) return std::unexpected(Error::corrupt_header());
  // The id is copied out because the sort moves the elements, and a reference into the vector
  // would then name another directory.
  const TarnelId preferred = file_format::best_key_directory(found)->tarnel_id;
  // With A preferred, the directories B generation 9, A generation 3 mirror 1, A generation 4
  // mirror 1 and A generation 3 mirror 0 come out as A4 mirror 1, A3 mirror 0, A3 mirror 1, B9.
  // The id outranks the generation, and the generation outranks the mirror.
  model::stable_sort_by(found, [&](const DecodedKeyDirectory& a, const DecodedKeyDirectory& b) {
    bool pa = a.tarnel_id == preferred;
    bool pb = b.tarnel_id == preferred;
    if (pa != pb) return pa;
    if (a.generation != b.generation) return a.generation > b.generation;
    return a.mirror < b.mirror;
  });
  return found;
}

// A newer format must never be taken for a damaged header and scanned (and later written).
bool is_newer_format(const Error& e) {
  return e.kind() == model::ErrorKind::UnsupportedFormatVersion;
}

Result<std::vector<uint8_t>> read_whole(StorageBackend& storage) {
  auto len = storage.len();
  if (!len) return std::unexpected(len.error());
  return storage.read_at(0, *len);
}

// Tries every slot of every candidate in order; identical slots (a directory and its mirror,
// or the header's directory found again by the scan) that did not open are tried once, since
// they can only give the same answer. try_slot returns the key, or nullopt when the slot did
// not open; admit tells whether the directory may unlock with the key it gave.
template <class TrySlot, class Admit>
Result<OpenedContentKey> trial(const Directories& candidates, bool read_only, TrySlot&& try_slot,
                               Admit&& admit) {
  // Points into the candidates, which the caller keeps alive and unchanged for the whole search.
  std::vector<const keys::KeySlot*> tried;
  for (const auto& dir : candidates) {
    for (const auto& slot : dir.slots) {
      // Slots are compared by value, so a copy in another directory counts as seen although its
      // address differs.
      bool seen = std::any_of(tried.begin(), tried.end(),
                              [&](const keys::KeySlot* t) { return *t == slot; });
      if (seen) continue;
      Result<std::optional<page_api::SecureVec>> key = try_slot(slot);
      // An error here ends the whole search, unlike an empty result, which only moves on to the
      // next slot.
      if (!key) return std::unexpected(key.error());
      if (!*key) {
        // Only slots that stayed shut are remembered. A slot that opened in a refused directory is
        // tried again when another directory holds it too: if generation 5 is refused, the same
        // slot under generation 4 can still yield the key.
        tried.push_back(&slot);
        continue;
      }
      Result<bool> admitted = admit(dir, **key);
      if (!admitted) return std::unexpected(admitted.error());
      if (*admitted) return OpenedContentKey{std::move(**key), dir.tarnel_id, read_only};
    }
  }
  // The answer is the same whether no slot opened, each key found was refused, or the directories
  // held no slots at all.
  return std::unexpected(Error::invalid_key());
}

// A saved directory stands on its own: there is no file whose commits could vouch for it.
struct AdmitAll {
  Result<bool> operator()(const DecodedKeyDirectory&, const page_api::SecureVec&) const {
    return true;
  }
};

// An image in memory as a store that can only be read, for the check that reads its commits.
class ImageStore final : public storage::Storage {
 public:
  explicit ImageStore(std::span<const uint8_t> bytes) noexcept : bytes_(bytes) {}
  Status read_at_into(uint64_t offset, std::span<uint8_t> buffer) override {
    // The offset is tested first so that the subtraction cannot wrap. With 100 bytes, a read of 20
    // at offset 90 fails because only 10 remain, while an empty read at offset 100 passes.
    if (offset > bytes_.size() || buffer.size() > bytes_.size() - offset) {
      return std::unexpected(Error::truncated());
    }
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), buffer.size(),
                buffer.begin());
    return {};
  }
  Status write_at(uint64_t, std::span<const uint8_t>) override { return read_only(); }
  Result<uint64_t> append(std::span<const uint8_t>) override { return read_only(); }
  Result<uint64_t> len() override { return bytes_.size(); }
  Status set_len(uint64_t) override { return read_only(); }
  Status sync() override { return {}; }

 private:
  static std::unexpected<Error> read_only() {
    return std::unexpected(Error::invalid_operation("tarnel image is read-only here"));
  }
  // Borrowed, not copied: the image must outlive this store and whatever reads through it.
  std::span<const uint8_t> bytes_;
};

// Admits a directory only when the store's signed commits vouch for it (open_steps.h): a
// directory that a failed commit left behind never unlocks, whatever its slots hold.
class AdmitCommitted {
 public:
  explicit AdmitCommitted(storage::Storage& store) noexcept : store_(store) {}
  Result<bool> operator()(const DecodedKeyDirectory& dir, const page_api::SecureVec& key) {
    // Where the commits start is looked up when the first slot opens, not before, and kept for
    // later directories, so a search in which no slot opens never pays for it.
    if (!start_) {
      auto start = read_header_or_scan(store_);
      if (!start) {
        if (start.error().kind() == model::ErrorKind::Io) return std::unexpected(start.error());
        return true;
      }
      start_ = std::move(*start);
    }
    file_format::PageKey page_key;
    // Pages are read with a key derived from the content key, not with the content key itself,
    // whose bytes are reached only inside this callback.
    auto derived = key.with_bytes([&](std::span<const uint8_t> bytes) {
      file_format::derive_content_key(bytes, page_key.span());
    });
    if (!derived) return std::unexpected(Error(derived.error()));
    storage::PageCache cache(storage::CacheMode::disabled());
    // The reader holds references to the cache and the page key, both locals here, so it must not
    // be used after this call returns.
    const OpenPages pages{start_->header.id, [&](uint64_t at) -> Result<DecodedPage> {
                            auto page = cache.read_page(
                                store_, at, start_->header.id, false,
                                storage::PageReadKey::derived(std::as_const(page_key).span()));
                            if (!page) return page;
                            if (auto on = file_format::check_page_offset(*page, at); !on) {
                              return std::unexpected(on.error());
                            }
                            return page;
                          }};
    // Only the generation is asked about, so a directory and its mirror of the same generation get
    // the same answer for the same key.
    return key_directory_committed(pages, *start_, dir.generation);
  }

 private:
  storage::Storage& store_;
  std::optional<OpenStart> start_;
};

// The false passed on marks the opened key as not read-only. The admit object goes on as an
// lvalue, so one object, with the start it remembers, serves the whole search.
template <class Admit>
Result<OpenedContentKey> trial_password(const Directories& candidates,
                                        const page_api::SecureString& password, Admit&& admit) {
  return trial(
      candidates, false,
      [&](const keys::KeySlot& slot) -> Result<std::optional<page_api::SecureVec>> {
        // Every failure of a slot, whatever its cause, only means it did not open.
        auto key = keys::try_password(slot, password);
        if (!key) return std::optional<page_api::SecureVec>();
        return std::optional<page_api::SecureVec>(std::move(*key));
      },
      admit);
}

// The true passed on marks a key opened through a contact slot as read-only.
template <class Admit>
Result<OpenedContentKey> trial_contact(const Directories& candidates,
                                       const keys::ContactKeyPair& pair, Admit&& admit) {
  return trial(
      candidates, true,
      [&](const keys::KeySlot& slot) -> Result<std::optional<page_api::SecureVec>> {
        // A slot of another kind counts as one that did not open, so directories that mix
        // passwords and contacts are searched without error.
        const auto* contact = slot.as_hybrid_contact();
        if (contact == nullptr) return std::optional<page_api::SecureVec>();
        auto plain = pair.decrypt(contact->wrapped_key);
        if (!plain) return std::optional<page_api::SecureVec>();
        auto key = page_api::SecureVec::try_from_slice(plain->span());
        // By now the slot has opened, so failing to hold its key in secure memory is reported as
        // an error rather than passed off as a wrong key pair.
        if (!key) return std::unexpected(Error(key.error()));
        return std::optional<page_api::SecureVec>(std::move(*key));
      },
      admit);
}

Result<Directories> backup_directory(std::span<const uint8_t> backup) {
  // The length is tested before the magic, so a short or empty backup is refused without the
  // comparison reading past its end.
  if (backup.size() < file_format::kKeyDirectoryHeaderSize ||
      !std::equal(file_format::kKeyDirectoryMagic.begin(), file_format::kKeyDirectoryMagic.end(),
                  backup.begin())) {
    return std::unexpected(Error::corrupt_header());
  }
  // No tarnel id is expected, since a backup comes without a header to take one from.
  auto dir = file_format::decode_key_directory_payload(backup, 0, std::nullopt);
  if (!dir) return std::unexpected(dir.error());
  Directories out;
  out.push_back(std::move(*dir));
  return out;
}

// The storage is a local that the admit object refers to, so the trial has to finish before this
// returns. The result owns its key and needs the file no longer.
template <class Trial>
Result<OpenedContentKey> unlock_path(const std::string& path, Trial&& trial_with) {
  auto storage = StorageBackend::file(path);
  if (!storage) return std::unexpected(storage.error());
  auto candidates = key_directories_from_storage(*storage);
  if (!candidates) return std::unexpected(candidates.error());
  return trial_with(*candidates, AdmitCommitted(*storage));
}

template <class Trial>
Result<OpenedContentKey> unlock_image(std::span<const uint8_t> image, Trial&& trial_with) {
  auto candidates = key_directories_from_bytes(image);
  if (!candidates) return std::unexpected(candidates.error());
  ImageStore store(image);
  return trial_with(*candidates, AdmitCommitted(store));
}

}  // namespace

// Whatever is not a password slot is reported as a contact slot, so a further kind of slot would
// need a branch of its own here.
KeySlotInfo key_slot_info(const keys::KeySlot& slot) noexcept {
  if (slot.is_password()) {
    return {slot.id(), kKeySlotKindPassword, kKeySlotAlgorithmArgon2idChaCha20Poly1305};
  }
  return {slot.id(), kKeySlotKindContact, kKeySlotAlgorithmX25519MlKem768ChaCha20Poly1305};
}

// When the directory named by the header can be read, it is the sole candidate and the rest of the
// storage is not touched. Otherwise the whole storage is loaded into memory and scanned, which for
// a large file costs its full size.
Result<Directories> key_directories_from_storage(StorageBackend& storage) {
  auto header_bytes = storage.read_at(0, file_format::kFileHeaderSize);
  if (!header_bytes) return std::unexpected(header_bytes.error());
  auto header = file_format::read_header(*header_bytes);
  std::optional<TarnelId> expected;
  if (header) {
    auto dir = read_key_directory_via_page_cache(storage, header->key_directory_offset, header->id);
    if (dir) {
      Directories one;
      one.push_back(std::move(*dir));
      return one;
    }
    // The header was sound although its directory was not, so its id still narrows the scan. With
    // an unreadable header the id stays empty, and the ordering picks the preferred one from what
    // is found.
    expected = header->id;
  } else if (is_newer_format(header.error())) {
    return std::unexpected(header.error());
  }
  auto image = read_whole(storage);
  if (!image) return std::unexpected(image.error());
  return ordered(file_format::scan_key_directories(*image, expected));
}

// The bytes are already in memory, so the scan runs even when the header's directory was read.
// That directory may then appear twice, which the trial tolerates by skipping slots that already
// failed.
Result<Directories> key_directories_from_bytes(std::span<const uint8_t> image) {
  auto header = file_format::read_header(image);
  Directories found;
  std::optional<TarnelId> expected;
  if (header) {
    expected = header->id;
    if (auto dir = file_format::read_key_directory(image, header->key_directory_offset, expected)) {
      found.push_back(std::move(*dir));
    }
  } else if (is_newer_format(header.error())) {
    return std::unexpected(header.error());
  }
  auto scanned = file_format::scan_key_directories(image, expected);
  // The scanned directories go after the header's one, and the stable sort keeps that order among
  // directories equal in rank.
  found.insert(found.end(), std::make_move_iterator(scanned.begin()),
               std::make_move_iterator(scanned.end()));
  return ordered(std::move(found));
}

// The storage stays the caller's and is only borrowed for the call, unlike the variant that takes
// a path and opens the file itself.
Result<OpenedContentKey> unlock_storage_with_password(StorageBackend& storage,
                                                      const page_api::SecureString& password) {
  auto candidates = key_directories_from_storage(storage);
  if (!candidates) return std::unexpected(candidates.error());
  return trial_password(*candidates, password, AdmitCommitted(storage));
}

Result<OpenedContentKey> unlock_storage_with_contact(StorageBackend& storage,
                                                     const keys::ContactKeyPair& pair) {
  auto candidates = key_directories_from_storage(storage);
  if (!candidates) return std::unexpected(candidates.error());
  return trial_contact(*candidates, pair, AdmitCommitted(storage));
}

// The admit object arrives by value and is handed on by name, so the trial works on this one copy
// and what it learns from the first opened slot lasts for the later ones.
Result<OpenedContentKey> Tarnel::open_path_with_password(const std::string& path,
                                                         const page_api::SecureString& password) {
  return unlock_path(path, [&](const Directories& candidates, AdmitCommitted admit) {
    return trial_password(candidates, password, admit);
  });
}

// The image is read in place and need only stay valid during the call.
Result<OpenedContentKey> Tarnel::open_bytes_with_password(std::span<const uint8_t> image,
                                                          const page_api::SecureString& password) {
  return unlock_image(image, [&](const Directories& candidates, AdmitCommitted admit) {
    return trial_password(candidates, password, admit);
  });
}

Result<OpenedContentKey> Tarnel::open_path_with_contact(const std::string& path,
                                                        const keys::ContactKeyPair& pair) {
  return unlock_path(path, [&](const Directories& candidates, AdmitCommitted admit) {
    return trial_contact(candidates, pair, admit);
  });
}

Result<OpenedContentKey> Tarnel::open_bytes_with_contact(std::span<const uint8_t> image,
                                                         const keys::ContactKeyPair& pair) {
  return unlock_image(image, [&](const Directories& candidates, AdmitCommitted admit) {
    return trial_contact(candidates, pair, admit);
  });
}

// There is a single candidate and no commit check, so the first slot the password opens decides
// the result.
Result<OpenedContentKey> Tarnel::open_key_directory_backup_with_password(
    std::span<const uint8_t> backup, const page_api::SecureString& password) {
  auto candidates = backup_directory(backup);
  if (!candidates) return std::unexpected(candidates.error());
  return trial_password(*candidates, password, AdmitAll{});
}

Result<OpenedContentKey> Tarnel::open_key_directory_backup_with_contact(
    std::span<const uint8_t> backup, const keys::ContactKeyPair& pair) {
  auto candidates = backup_directory(backup);
  if (!candidates) return std::unexpected(candidates.error());
  return trial_contact(*candidates, pair, AdmitAll{});
}

// Copying can fail, so the failure is returned as an error, and the key held here is left as it
// was.
Result<page_api::SecureVec> OpenedContentKey::try_clone_key() const {
  auto copy = key.try_clone();
  if (!copy) return std::unexpected(Error(copy.error()));
  return std::move(*copy);
}

}  // namespace tarnel::engine
