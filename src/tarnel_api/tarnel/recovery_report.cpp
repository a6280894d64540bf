#include "tarnel_api/tarnel/recovery_report.h"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "page_api/secure_vec.h"
#include "tarnel_api/keys/content_key.h"
#include "tarnel_api/storage/cache_options.h"
#include "tarnel_api/storage/storage.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {

// For now the report is what an ordinary open of the latest commit lists; the salvage of
// damaged images fills in the other counts.
RecoveryReport recover_bytes(std::vector<uint8_t> image, std::span<const uint8_t> content_key) {
  RecoveryReport report;
  if (!keys::check_content_key_length(content_key.size())) return report;
  auto key = page_api::SecureVec::try_from_slice(content_key);
  if (!key) return report;
  auto t = Tarnel::open_storage_with_secret_key(
      StorageBackend(storage::MemoryStore(std::move(image))), std::move(*key), TarnelOptions{});
  if (!t) return report;
  for (const auto& [path, entry] : t->entries()) {
    if (entry.tombstone) continue;
    report.entries.push_back(entry.to_public_entry());
  }
  report.intact_count = report.entries.size();
  report.latest_contents_tree_intact = true;
  return report;
}

}  // namespace tarnel::engine
