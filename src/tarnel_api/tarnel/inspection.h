#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "page_api/secure_vec.h"
#include "tarnel_api/file_format/page_inspection.h"
#include "tarnel_api/keys/commit_signature.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/model/tarnel_id.h"
#include "tarnel_api/storage/storage_image.h"
#include "tarnel_api/tarnel/unlock.h"

// Read-only views of a tarnel for diagnosis.
namespace tarnel::engine {

class Tarnel;

// What a container file tells without any key.
struct TarnelFileInspection {
  std::vector<KeySlotInfo> key_slots;  // of the preferred key directory, in stored order
  model::TarnelId tarnel_id;
  uint64_t key_directory_generation = 0;
  uint64_t key_directory_count = 0;
  bool header_intact = false;
  bool signed_commit_recorded = false;
};

// Whether the latest commit carries valid owner signatures, and whose. Both are empty or
// false together.
struct OwnerInspection {
  std::optional<std::string> owner_fingerprint;
  bool signatures_valid = false;
};

// Fixed forever once fingerprints are shown to users.
inline constexpr std::string_view kOwnerFingerprintLabel = "tarnel-v1-owner-fingerprint/";
static_assert(kOwnerFingerprintLabel.size() == 28);

// 32 lower-case hex digits naming the signers' public keys (not their signatures).
[[nodiscard]] Result<std::string> owner_signature_fingerprint(
    std::span<const keys::CommitSignature> signatures);

// A view over an open handle; it borrows the handle for its life.
class TarnelInspector {
 public:
  explicit TarnelInspector(const Tarnel& tarnel) noexcept : tarnel_(tarnel) {}

  // Every page of what is on disk (staged pages are not), described.
  [[nodiscard]] Result<std::vector<file_format::PageInspection>> inspect_pages() const;
  // What is on disk, read in windows straight from the handle's storage (staged pages are
  // not), for analyses of the stored image; the handle must outlive it.
  [[nodiscard]] Result<storage::StorageImage> stored_image() const;
  // A copy of the content key, for the same analyses.
  [[nodiscard]] Result<page_api::SecureVec> content_key() const;

 private:
  const Tarnel& tarnel_;
};

}  // namespace tarnel::engine
