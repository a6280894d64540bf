/*
 * Reports on a container at three levels of access. The static path opens a file by name and needs
 * no key: it reads the header and the key directories, and lets the directories stand in when the
 * header cannot be decoded. On an open handle, the owner check follows the commit state to its
 * signature record, verifies it and reduces the signers' keys to a fingerprint. The inspector
 * borrows the same handle and gives out its stored bytes and content key.
 */
#include "tarnel_api/tarnel/inspection.h"

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "page_api/secure_vec.h"
#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/file_format/commit_auth.h"
#include "tarnel_api/file_format/header.h"
#include "tarnel_api/file_format/object_kind.h"
#include "tarnel_api/file_format/page.h"
#include "tarnel_api/file_format/page_seal.h"
#include "tarnel_api/keys/owner_signing_key.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/storage/storage.h"
#include "tarnel_api/tarnel/commit_state.h"
#include "tarnel_api/tarnel/tarnel.h"
#include "tarnel_api/tarnel/unlock.h"

namespace tarnel::engine {

namespace {

constexpr size_t kFingerprintBytes = 16;

// Writes the lowest byte first: v = 0x0102 with bytes = 2 appends 02, then 01. Higher bytes are
// dropped silently, so callers must make sure the value fits; bytes may not exceed 8, the width of
// v.
void append_le(std::vector<uint8_t>& out, uint64_t v, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i)
    out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::vector<KeySlotInfo> infos_of(const file_format::DecodedKeyDirectory& dir) {
  std::vector<KeySlotInfo> out;
  out.reserve(dir.slots.size());
  for (const auto& slot : dir.slots)
    out.push_back(key_slot_info(slot));
  return out;
}

// The whole stored image and a wiped copy of the content key.
struct ImageAndKey {
  std::vector<uint8_t> image;
  page_api::ZeroizingBuffer key;
};

}  // namespace

// Hashes the label, then the algorithm, key length and key of each signature in the order given.
// The same signers in another order therefore give another fingerprint, and any change to this
// layout alters those already shown.
Result<std::string> owner_signature_fingerprint(std::span<const keys::CommitSignature> signatures) {
  std::vector<uint8_t> buffer(kOwnerFingerprintLabel.begin(), kOwnerFingerprintLabel.end());
  for (const auto& s : signatures) {
    // The length is stored in four bytes, so a larger one would be cut short and no longer
    // describe the key that follows.
    if (s.public_key.size() > std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(Error::security_limit("owner signing key is too large"));
    }
    append_le(buffer, s.algorithm, 2);
    append_le(buffer, s.public_key.size(), 4);
    buffer.insert(buffer.end(), s.public_key.begin(), s.public_key.end());
  }
  const file_format::Checksum sum = file_format::strong_checksum(buffer);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * kFingerprintBytes);
  for (size_t i = 0; i < kFingerprintBytes; ++i) {
    // High half first: the byte 0xa7 becomes "a7".
    text.push_back(kHex[sum[i] >> 4]);
    text.push_back(kHex[sum[i] & 0xf]);
  }
  return text;
}

Result<TarnelFileInspection> Tarnel::inspect_file(const std::string& path) {
  auto storage = StorageBackend::file(path);
  if (!storage) return std::unexpected(storage.error());
  auto header_bytes = storage->read_at(0, file_format::kFileHeaderSize);
  if (!header_bytes) return std::unexpected(header_bytes.error());
  auto header = file_format::read_header(*header_bytes);
  // Scanned before the header is judged, because both branches use it. Its failure is fatal only
  // without a header; otherwise the header's facts are returned with no slots and a count of zero.
  auto listed = key_directories_from_storage(*storage);

  TarnelFileInspection out;
  if (header) {
    out.tarnel_id = header->id;
    out.header_intact = true;
    out.signed_commit_recorded = header->commit_auth_offset != 0;
    if (!listed) return out;
    for (const auto& dir : *listed) {
      if (dir.tarnel_id != header->id) continue;
      // A zero count marks the first directory with the header's id, which supplies the slots and
      // generation; later matches only raise the count.
      if (out.key_directory_count == 0) {
        out.key_slots = infos_of(dir);
        out.key_directory_generation = dir.generation;
      }
      ++out.key_directory_count;
    }
    return out;
  }
  if (!listed) return std::unexpected(listed.error());
  if (listed->empty()) return std::unexpected(Error::corrupt_header());
  // The first directory's id replaces the unreadable header's. signed_commit_recorded stays false
  // here, which means unknown rather than unsigned.
  const auto& best = listed->front();
  out.tarnel_id = best.tarnel_id;
  out.key_slots = infos_of(best);
  out.key_directory_generation = best.generation;
  for (const auto& dir : *listed) {
    if (dir.tarnel_id == best.tarnel_id) ++out.key_directory_count;
  }
  return out;
}

// An offset of zero means no signature record, which is a normal result with the defaults. A
// record that is present but unreadable or fails verification is an error, not signatures_valid =
// false.
Result<OwnerInspection> Tarnel::owner_inspection() const {
  OwnerInspection out;
  if (commit_.commit_auth_offset == 0) return out;
  auto page = read_page(commit_.commit_auth_offset);
  if (!page) return std::unexpected(page.error());
  const PageObject* object = nullptr;
  for (const auto& o : page->objects) {
    if (o.kind == static_cast<uint8_t>(file_format::ObjectKind::CommitAuth)) {
      object = &o;
      break;
    }
  }
  if (object == nullptr || object->payload.plain_bytes() == nullptr) {
    return std::unexpected(Error::corrupt_record());
  }
  auto auth = file_format::decode_commit_auth(object->payload.plain_bytes()->span());
  if (!auth) return std::unexpected(auth.error());
  // Ties the record to this container, so one belonging to another container is refused before its
  // signatures are checked.
  if (auth->tarnel_id != tarnel_id_) return std::unexpected(Error::corrupt_record());
  auto message = file_format::commit_auth_message(*auth);
  if (!message) return std::unexpected(message.error());
  if (auto r = keys::verify_commit_signatures(*message, auth->signatures); !r) {
    return std::unexpected(r.error());
  }
  if (auth->signatures.empty()) return out;
  auto fingerprint = owner_signature_fingerprint(auth->signatures);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  out.owner_fingerprint = std::move(*fingerprint);
  out.signatures_valid = true;
  return out;
}

namespace {

Result<ImageAndKey> image_and_key(StorageBackend& storage, const page_api::SecureVec& key) {
  auto len = storage.len();
  if (!len) return std::unexpected(len.error());
  auto image = storage.read_at(0, *len);
  if (!image) return std::unexpected(image.error());
  ImageAndKey out{std::move(*image), {}};
  // Copied inside the callback because the key is needed after with_bytes returns.
  auto copied = key.with_bytes([&](std::span<const uint8_t> bytes) { out.key.append(bytes); });
  if (!copied) return std::unexpected(Error(copied.error()));
  return out;
}

}  // namespace

// Holds the whole stored image in memory at once, so the cost grows with the container's size.
Result<std::vector<file_format::PageInspection>> TarnelInspector::inspect_pages() const {
  auto got = image_and_key(tarnel_.storage_, tarnel_.content_key_);
  if (!got) return std::unexpected(got.error());
  return file_format::inspect_pages(got->image, tarnel_.tarnel_id_, got->key.span());
}

Result<storage::StorageImage> TarnelInspector::stored_image() const {
  return storage::StorageImage::open(tarnel_.storage_);
}

Result<page_api::SecureVec> TarnelInspector::content_key() const {
  auto copy = tarnel_.content_key_.try_clone();
  if (!copy) return std::unexpected(Error(copy.error()));
  return std::move(*copy);
}

}  // namespace tarnel::engine
