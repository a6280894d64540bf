// A change costs what it changes: what a commit writes and how far the file grows depend on
// what the commit changed, not on the size of the tarnel; and a commit or an add that fails
// leaves nothing behind that opens the file or that a retry would pay for.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "support/fault_store.h"
#include "tarnel_api/storage/storage.h"
#include "tarnel_api/tarnel/tarnel.h"
#include "tarnel_api/tarnel/unlock.h"

namespace tarnel::engine {
namespace {

using storage::WorkloadProfile;
using test_support::FailingStore;
using test_support::FaultOp;

constexpr std::array<uint8_t, 32> kKey{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3,
                                       2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5};
constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kKiB = 1024;

TarnelPath P(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}

page_api::SecureVec raw_key() {
  return page_api::SecureVec::try_from_slice(kKey).value();
}

// Bytes no compressor shrinks, so that stored sizes are content sizes.
std::vector<uint8_t> noise(size_t n, uint64_t seed) {
  std::vector<uint8_t> v(n);
  uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

std::string name_of(size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "/d/f%05zu", i);
  return name;
}

// A memory store that counts the bytes written to it.
class CountingStore final : public storage::Storage {
 public:
  explicit CountingStore(std::vector<uint8_t> bytes) : inner_(std::move(bytes)) {}
  Status read_at_into(uint64_t offset, std::span<uint8_t> buffer) override {
    return inner_.read_at_into(offset, buffer);
  }
  Result<std::vector<uint8_t>> read_at(uint64_t offset, uint64_t len) override {
    return inner_.read_at(offset, len);
  }
  Status write_at(uint64_t offset, std::span<const uint8_t> bytes) override {
    written += bytes.size();
    return inner_.write_at(offset, bytes);
  }
  Result<uint64_t> append(std::span<const uint8_t> bytes) override {
    written += bytes.size();
    return inner_.append(bytes);
  }
  Result<uint64_t> len() override { return inner_.len(); }
  Status set_len(uint64_t len) override { return inner_.set_len(len); }
  Status sync() override { return {}; }

  uint64_t written = 0;

 private:
  storage::MemoryStore inner_;
};

// A committed image opened over a counting store, with an owner key to commit.
struct Counted {
  std::shared_ptr<CountingStore> store;
  Tarnel t;
};

Counted open_counted(std::vector<uint8_t> image, WorkloadProfile profile) {
  auto store = std::make_shared<CountingStore>(std::move(image));
  auto t = Tarnel::open_storage_with_secret_key(StorageBackend(store), raw_key(), {}).value();
  t.install_owner_signing_key(OwnerSigningKeyPair::generate().value());
  t.set_workload_profile(profile);
  return Counted{store, std::move(t)};
}

// n committed files of size bytes each under /d, added under the given profile.
std::vector<uint8_t> image_with_files(size_t n, size_t size, WorkloadProfile profile) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  t.set_workload_profile(profile);
  EXPECT_TRUE(t.create_dir(P("/d"), false));
  for (size_t i = 0; i < n; ++i) {
    EXPECT_TRUE(t.add_file_with_permissions(P(name_of(i)), noise(size, i), 0600, false));
  }
  EXPECT_TRUE(t.commit());
  return t.try_to_bytes().value();
}

struct Cost {
  uint64_t written = 0;
  uint64_t growth = 0;
};

template <class Change>
Cost cost_of(Counted& c, Change change) {
  const uint64_t len = c.t.storage_len().value();
  const uint64_t written = c.store->written;
  change(c.t);
  auto committed = c.t.commit();
  EXPECT_TRUE(committed) << committed.error().message();
  const uint64_t now = c.t.storage_len().value();
  return Cost{c.store->written - written, now > len ? now - len : 0};
}

void expect_files(const TarnelCore& t, size_t n, size_t size, uint64_t seed_base) {
  for (size_t i = 0; i < n; ++i) {
    auto got = t.get_file(P(name_of(i)));
    ASSERT_TRUE(got) << name_of(i) << ": " << got.error().message();
    auto want = noise(size, seed_base + i);
    ASSERT_TRUE(std::equal(got->span().begin(), got->span().end(), want.begin(), want.end()))
        << name_of(i);
  }
}

// The repack after a large file moves a bounded share of the committed small files, those
// that gain from moving; small files that fill a frame of their own gain nothing.
TEST(CommitCost, LargeFileAfterCommittedSmallFilesCostsWhatTheFileCosts) {
  struct Case {
    const char* what;
    size_t files;
    size_t size;
  } cases[] = {
      // Each file fills a frame of its own: moving one gains nothing.
      {"files larger than a frame's share", 120, 100 * kKiB},
      // One file per frame, each far below what a frame holds: worth gathering, but only
      // about 4 MiB of them per commit.
      {"scattered small files", 3000, 3 * kKiB},
  };
  for (const auto& c : cases) {
    Counted counted = open_counted(image_with_files(c.files, c.size, WorkloadProfile::Interactive),
                                   WorkloadProfile::Interactive);
    const uint64_t large = 2 * kMiB + kMiB / 2;
    Cost cost = cost_of(counted, [&](Tarnel& t) {
      ASSERT_TRUE(t.add_file_with_permissions(P("/large"), noise(large, 777), 0600, false));
    });
    EXPECT_LE(cost.written, 3 * large + 4 * kMiB) << c.what;
    EXPECT_LE(cost.growth, 3 * large + 4 * kMiB) << c.what;
    expect_files(counted.t, c.files, c.size, 0);
    auto back =
        Tarnel::open_bytes_with_key_options(counted.t.try_to_bytes().value(), kKey, {}).value();
    expect_files(back, c.files, c.size, 0);
  }
}

// Replacing every file of a shared frame in one commit rewrites no frame: the old frame is
// wiped once no live file is left in it. A second round reuses what the first one freed.
TEST(CommitCost, ReplacingEveryFileOfASharedFrameCostsTheNewContent) {
  struct Case {
    const char* what;
    WorkloadProfile profile;
    size_t files;
    size_t size;
  } cases[] = {
      {"bulk import, one frame of many files", WorkloadProfile::BulkImport, 100, 8 * kKiB},
      {"interactive, frames of four files", WorkloadProfile::Interactive, 400, 1000},
  };
  for (const auto& c : cases) {
    Counted counted = open_counted(image_with_files(c.files, c.size, c.profile), c.profile);
    const uint64_t content = c.files * c.size;
    auto replace_all = [&](uint64_t seed_base) {
      return [&, seed_base](Tarnel& t) {
        for (size_t i = 0; i < c.files; ++i) {
          ASSERT_TRUE(
              t.add_file_with_permissions(P(name_of(i)), noise(c.size, seed_base + i), 0600, true));
        }
      };
    };
    Cost first = cost_of(counted, replace_all(10000));
    // The new content, once, and the contents tree that names it.
    EXPECT_LE(first.growth, content + content / 5 + 128 * kKiB) << c.what;
    EXPECT_LE(first.written, 2 * content + content / 2 + 128 * kKiB) << c.what;
    Cost second = cost_of(counted, replace_all(20000));
    EXPECT_LE(second.growth, content / 10 + 128 * kKiB) << c.what;
    expect_files(counted.t, c.files, c.size, 20000);
    auto back =
        Tarnel::open_bytes_with_key_options(counted.t.try_to_bytes().value(), kKey, {}).value();
    expect_files(back, c.files, c.size, 20000);
  }
}

// Changing one small file of a big shared frame rewrites that frame once (its other files move
// to a new frame, the old one is wiped) and the tree path, whatever else the tarnel holds.
TEST(CommitCost, OneSmallFileChangedInABigSharedFrameCostsOneFrame) {
  const size_t files = 1000;
  const size_t size = 2000;
  Counted counted = open_counted(image_with_files(files, size, WorkloadProfile::BulkImport),
                                 WorkloadProfile::Interactive);
  uint64_t frame = 0;
  const TocEntry& entry = counted.t.entries().at(P(name_of(500)));
  for (const auto& chunk : entry.chunks)
    frame = chunk.stored_length;
  ASSERT_GT(frame, kMiB);
  Cost cost = cost_of(counted, [&](Tarnel& t) {
    ASSERT_TRUE(t.add_file_with_permissions(P(name_of(500)), noise(size, 50500), 0600, true));
  });
  // The survivors' new frame, the wipe of the old one, the new file and the tree path.
  EXPECT_LE(cost.written, 2 * frame + 256 * kKiB);
  EXPECT_LE(cost.growth, frame + 128 * kKiB);
}

// --- a failed commit leaves nothing that opens ---

page_api::SecureString secret(const char* text) {
  return page_api::SecureString::try_from_slice(text).value();
}

// A store whose first sync fails and after which nothing reaches the disk any more: the
// failed commit cannot take back what it wrote into reused slots.
class DiskGoneStore final : public storage::Storage {
 public:
  explicit DiskGoneStore(std::vector<uint8_t> bytes) : inner_(std::move(bytes)) {}
  Status read_at_into(uint64_t offset, std::span<uint8_t> buffer) override {
    return inner_.read_at_into(offset, buffer);
  }
  Result<std::vector<uint8_t>> read_at(uint64_t offset, uint64_t len) override {
    return inner_.read_at(offset, len);
  }
  Status write_at(uint64_t offset, std::span<const uint8_t> bytes) override {
    if (gone) return std::unexpected(Error(model::ErrorKind::Io, "disk gone"));
    return inner_.write_at(offset, bytes);
  }
  Result<uint64_t> append(std::span<const uint8_t> bytes) override {
    if (gone) return std::unexpected(Error(model::ErrorKind::Io, "disk gone"));
    return inner_.append(bytes);
  }
  Result<uint64_t> len() override { return inner_.len(); }
  Status set_len(uint64_t len) override {
    if (gone) return std::unexpected(Error(model::ErrorKind::Io, "disk gone"));
    return inner_.set_len(len);
  }
  Status sync() override {
    gone = true;
    return std::unexpected(Error(model::ErrorKind::Io, "disk gone"));
  }
  const std::vector<uint8_t>& bytes() const { return inner_.bytes(); }
  bool gone = false;

 private:
  storage::MemoryStore inner_;
};

// A committed tarnel opened by password P0 whose free space holds a slot a key directory fits
// in: a file that was committed and then removed.
struct FreeSlotImage {
  std::vector<uint8_t> image;
  page_api::SecureVec key;
};

FreeSlotImage image_with_free_slot(const OwnerSigningKeyPair& owner) {
  auto pw = secret("first password");
  Tarnel t = Tarnel::create_in_memory(TarnelProtection::password(pw), owner).value();
  EXPECT_TRUE(t.add_file_with_permissions(P("/gone"), noise(300 * kKiB, 1), 0600, false));
  EXPECT_TRUE(t.commit());
  EXPECT_TRUE(t.delete_entry(P("/gone")));
  EXPECT_TRUE(t.commit());
  EXPECT_FALSE(t.space_state().free_space().slots().empty());
  return FreeSlotImage{t.try_to_bytes().value(), t.try_clone_content_key().value()};
}

enum class Slot { Password, Contact };

class RefusedSlot : public ::testing::TestWithParam<std::tuple<Slot, bool>> {};

// After a failed commit of a new slot, neither the refused password nor the refused contact
// opens the image, whether or not the failed commit could take back what it wrote.
TEST_P(RefusedSlot, NeverOpensTheFile) {
  const auto [kind, disk_gone] = GetParam();
  const auto owner = OwnerSigningKeyPair::generate().value();
  const auto contact = keys::ContactKeyPair::generate().value();
  auto refused = secret("refused password");
  auto [image, key] = image_with_free_slot(owner);

  std::shared_ptr<storage::Storage> store;
  std::shared_ptr<FailingStore> failing;
  std::shared_ptr<DiskGoneStore> gone;
  if (disk_gone) {
    gone = std::make_shared<DiskGoneStore>(image);
    store = gone;
  } else {
    failing = FailingStore::over_bytes(image, FaultOp::Sync, 1);
    store = failing;
  }
  auto t = Tarnel::open_storage_with_secret_key(StorageBackend(store), std::move(key), {});
  ASSERT_TRUE(t) << t.error().message();
  t->install_owner_signing_key(owner.try_clone().value());
  if (kind == Slot::Password) {
    ASSERT_TRUE(t->add_password(refused));
  } else {
    ASSERT_TRUE(t->add_contact(contact.public_key()));
  }
  ASSERT_FALSE(t->commit());

  std::vector<uint8_t> after =
      disk_gone ? gone->bytes() : static_cast<storage::MemoryStore&>(failing->inner()).bytes();
  if (kind == Slot::Password) {
    auto opened = Tarnel::open_bytes_with_password(after, refused);
    EXPECT_FALSE(opened) << "the refused password unlocks the image";
    EXPECT_FALSE(Tarnel::open_with_password(after, refused)) << "the refused password opens it";
  } else {
    EXPECT_FALSE(Tarnel::open_bytes_with_contact(after, contact))
        << "the refused contact unlocks the image";
    EXPECT_FALSE(Tarnel::open_with_contact(after, contact)) << "the refused contact opens it";
  }
  // The password that stands still opens it.
  auto first = secret("first password");
  EXPECT_TRUE(Tarnel::open_with_password(after, first));
}

INSTANTIATE_TEST_SUITE_P(Slots, RefusedSlot,
                         ::testing::Combine(::testing::Values(Slot::Password, Slot::Contact),
                                            ::testing::Bool()),
                         [](const auto& test) {
                           std::string name =
                               std::get<0>(test.param) == Slot::Password ? "password" : "contact";
                           return name + (std::get<1>(test.param) ? "_disk_gone" : "_sync_failed");
                         });

// What a failed commit wrote into reused slots is zeroed: the free space holds zeros again.
TEST(FailedCommit, ZeroesWhatItWroteIntoReusedSlots) {
  const auto owner = OwnerSigningKeyPair::generate().value();
  auto [image, key] = image_with_free_slot(owner);
  auto failing = FailingStore::over_bytes(image, FaultOp::Sync, 1);
  auto t =
      Tarnel::open_storage_with_secret_key(StorageBackend(failing), std::move(key), {}).value();
  t.install_owner_signing_key(owner.try_clone().value());
  const auto free_before = t.space_state().free_space().slots();
  ASSERT_TRUE(t.add_file_with_permissions(P("/new"), noise(40 * kKiB, 2), 0600, false));
  ASSERT_TRUE(t.add_password(secret("refused password")));
  ASSERT_FALSE(t.commit());
  const auto& after = static_cast<storage::MemoryStore&>(failing->inner()).bytes();
  EXPECT_EQ(after.size(), image.size());
  for (const auto& slot : free_before) {
    for (uint64_t i = slot.start; i < slot.start + slot.length && i < after.size(); ++i) {
      if (image[i] != after[i]) {
        ASSERT_EQ(after[i], 0) << "byte " << i << " of a free slot keeps what the commit wrote";
      }
    }
  }
  EXPECT_EQ(t.space_state().free_space().slots(), free_before);
}

// An add that fails on a full store gives back what it wrote: the file is as long as before,
// the free space as it was, and the retry writes what a first success would have.
TEST(FailedAdd, OnAFullStoreGivesEverythingBack) {
  std::vector<uint8_t> image = image_with_files(20, 3000, WorkloadProfile::BulkImport);
  const auto big = noise(5 * kMiB, 42);
  uint64_t reference_len = 0;
  {
    auto store = std::make_shared<storage::MemoryStore>(image);
    auto t = Tarnel::open_storage_with_secret_key(
                 StorageBackend(std::static_pointer_cast<storage::Storage>(store)), raw_key(), {})
                 .value();
    t.install_owner_signing_key(OwnerSigningKeyPair::generate().value());
    t.set_workload_profile(WorkloadProfile::BulkImport);
    ASSERT_TRUE(t.add_file_with_permissions(P("/big"), big, 0600, false));
    ASSERT_TRUE(t.commit());
    reference_len = store->bytes().size();
  }
  // Every write the add makes, cut short in turn.
  uint64_t failed_adds = 0;
  for (uint64_t n = 1;; ++n) {
    auto failing = FailingStore::over_bytes(image, FaultOp::ShortWrite, n);
    auto t = Tarnel::open_storage_with_secret_key(StorageBackend(failing), raw_key(), {}).value();
    t.install_owner_signing_key(OwnerSigningKeyPair::generate().value());
    t.set_workload_profile(WorkloadProfile::BulkImport);
    const auto free_before = t.space_state().free_space().slots();
    auto added = t.add_file_with_permissions(P("/big"), big, 0600, false);
    if (added) break;
    ++failed_adds;
    const auto& inner = static_cast<storage::MemoryStore&>(failing->inner()).bytes();
    EXPECT_EQ(inner.size(), image.size()) << "write " << n;
    EXPECT_EQ(t.space_state().free_space().slots(), free_before) << "write " << n;
    EXPECT_FALSE(t.exists(P("/big")));
    ASSERT_TRUE(t.add_file_with_permissions(P("/big"), big, 0600, false));
    ASSERT_TRUE(t.commit());
    EXPECT_EQ(inner.size(), reference_len) << "write " << n;
  }
  EXPECT_GE(failed_adds, 1u);
}

// Small files flushed as they pile up under bulk import: a flush cut short by a full store
// gives back what it wrote, so that once the adds and the commit are made again the file is
// as long as when nothing failed.
TEST(FailedAdd, SmallFileFlushesOnAFullStoreLeaveNothingForTheRetry) {
  const std::vector<uint8_t> image = image_with_files(3, 3000, WorkloadProfile::BulkImport);
  const size_t files = 80;
  const size_t size = 128 * kKiB;
  auto add_all = [&](Tarnel& t) {
    for (size_t i = 0; i < files; ++i) {
      const TarnelPath path = P("/n/f" + std::to_string(i));
      if (t.exists(path)) continue;
      if (!t.exists(P("/n"))) {
        if (!t.create_dir(P("/n"), false)) return false;
      }
      if (!t.add_file_with_permissions(path, noise(size, 500 + i), 0600, false)) return false;
    }
    return true;
  };
  auto open_over = [&](std::shared_ptr<storage::Storage> store) {
    auto t = Tarnel::open_storage_with_secret_key(StorageBackend(std::move(store)), raw_key(), {})
                 .value();
    t.install_owner_signing_key(OwnerSigningKeyPair::generate().value());
    t.set_workload_profile(WorkloadProfile::BulkImport);
    t.set_worker_policy(storage::WorkerPolicy::with_threads(2));
    return t;
  };
  uint64_t reference_len = 0;
  {
    auto store = std::make_shared<storage::MemoryStore>(image);
    Tarnel t = open_over(store);
    ASSERT_TRUE(add_all(t));
    ASSERT_TRUE(t.commit());
    reference_len = store->bytes().size();
  }
  uint64_t failures = 0;
  for (uint64_t n = 1;; ++n) {
    auto failing = FailingStore::over_bytes(image, FaultOp::ShortWrite, n);
    Tarnel t = open_over(failing);
    bool ok = add_all(t);
    if (ok) ok = t.commit().has_value();
    if (!failing->failed()) break;
    ++failures;
    // A header write cut short leaves the handle refusing and the file in doubt: the crash
    // and I/O sweeps cover that; here only failures before it count.
    const bool in_doubt = t.failed_write().has_value();
    if (in_doubt) continue;
    // Made again once there is room.
    if (!ok) {
      ASSERT_TRUE(add_all(t)) << "write " << n;
      auto again = t.commit();
      ASSERT_TRUE(again) << "write " << n << ": " << again.error().message();
    }
    const auto& inner = static_cast<storage::MemoryStore&>(failing->inner()).bytes();
    EXPECT_EQ(inner.size(), reference_len) << "write " << n;
    auto back = Tarnel::open_bytes_with_key_options(inner, kKey, {});
    ASSERT_TRUE(back) << back.error().message();
    auto got = back->get_file(P("/n/f7"));
    ASSERT_TRUE(got) << got.error().message();
    const auto want = noise(size, 507);
    EXPECT_TRUE(std::equal(got->span().begin(), got->span().end(), want.begin(), want.end()))
        << "write " << n;
    if (n > 40) break;
  }
  EXPECT_GE(failures, 1u);
}

}  // namespace
}  // namespace tarnel::engine
