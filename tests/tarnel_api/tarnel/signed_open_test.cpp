// What an open trusts: the commit it loads, the key directory it adopts, and the checks of
// every commit authentication record on the way there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/fault_store.h"
#include "tarnel_api/file_format/commit_auth.h"
#include "tarnel_api/file_format/header.h"
#include "tarnel_api/file_format/key_directory.h"
#include "tarnel_api/file_format/object_kind.h"
#include "tarnel_api/file_format/page.h"
#include "tarnel_api/tarnel/tarnel.h"
#include "tarnel_api/tarnel/unlock.h"

namespace tarnel::engine {
namespace {

namespace fs = std::filesystem;
using file_format::CommitAuth;
using file_format::ObjectKind;
using model::ErrorKind;

constexpr std::array<uint8_t, 32> kKey{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3,
                                       2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5};

TarnelPath P(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}

page_api::SecureVec secret_key() {
  return page_api::SecureVec::try_from_slice(kKey).value();
}

std::vector<uint8_t> image_of(const Tarnel& t) {
  return t.try_to_bytes().value();
}

// A failed commit's sequence numbers are never handed out again by the same handle: a retry
// stamps its pages and records with newer ones.
TEST(Commit, ARetryAfterAFailedCommitUsesNewSequenceNumbers) {
  Tarnel base = Tarnel::create_with_options(kKey, {});
  ASSERT_TRUE(base.create_dir(P("/keep"), false));
  ASSERT_TRUE(base.commit());
  const auto old_image = image_of(base);

  uint64_t clean_sequence = 0;
  for (uint64_t n = 0;; ++n) {
    auto store = test_support::FailingStore::over_bytes(old_image, test_support::FaultOp::Write, n);
    auto t = Tarnel::open_storage_with_secret_key(StorageBackend(store), secret_key(), {});
    ASSERT_TRUE(t.has_value());
    t->install_owner_signing_key(OwnerSigningKeyPair::generate().value());
    ASSERT_TRUE(t->create_dir(P("/added"), false));
    auto r = t->commit();
    if (n == 0) {
      ASSERT_TRUE(r);
      clean_sequence = t->commit_state().page_sequence;
      continue;
    }
    if (!store->failed()) break;
    ASSERT_FALSE(r);
    if (t->failed_write()) continue;  // the header write began: the handle must be reopened
    ASSERT_TRUE(t->commit()) << n;
    EXPECT_GT(t->commit_state().page_sequence, clean_sequence) << n;
    auto on_disk = static_cast<storage::MemoryStore&>(store->inner()).bytes();
    auto header = file_format::read_header(on_disk).value();
    EXPECT_EQ(header.page_write_sequence, t->commit_state().page_sequence);
  }
}

}  // namespace
}  // namespace tarnel::engine
