// Crash and I/O-error sweeps of the commit: every write and sync of a commit is cut short or
// failed in turn, and the image must then reopen at exactly the old or exactly the new commit.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fault_store.h"
#include "tarnel_api/file_format/header.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {
namespace {

using test_support::CrashingStore;
using test_support::FailingStore;
using test_support::FaultOp;

constexpr std::array<uint8_t, 32> kKey{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3,
                                       2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5};

TarnelPath P(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}

page_api::SecureVec secret_key() {
  return page_api::SecureVec::try_from_slice(kKey).value();
}

// One owner key for the whole file: generating one per sweep point would dominate the run.
const OwnerSigningKeyPair& owner_key() {
  static const OwnerSigningKeyPair key = OwnerSigningKeyPair::generate().value();
  return key;
}

keys::KeySlot fake_password_slot(uint64_t id) {
  return keys::PasswordSlot{std::vector<uint8_t>(32, uint8_t(id)),
                            std::vector<uint8_t>(48, uint8_t(id + 1)), id};
}

std::string dir_name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "/d-%04d", i);
  return name;
}

// What a reopen shows of a commit.
struct Observed {
  std::map<TarnelPath, TocEntry> entries;
  std::vector<KeySlot> key_slots;
  CommitState state;
  friend bool operator==(const Observed&, const Observed&) = default;
};

Observed observe(const Tarnel& t) {
  return {t.entries(), t.key_slots(), t.commit_state()};
}

std::string describe(const Observed& o) {
  return "{" + std::to_string(o.entries.size()) + " entries, " +
         std::to_string(o.key_slots.size()) + " key slots, sequence " +
         std::to_string(o.state.page_sequence) + ", root at " +
         std::to_string(o.state.commit_root_offset) + ", auth at " +
         std::to_string(o.state.commit_auth_offset) + "}";
}

std::optional<Observed> reopen(std::vector<uint8_t> image) {
  auto t = Tarnel::open_bytes_with_key_options(std::move(image), kKey, {});
  if (!t) {
    ADD_FAILURE() << "reopen failed: " << t.error().message();
    return std::nullopt;
  }
  return observe(*t);
}

// A handle over a caller's store, signing with the shared owner key.
Tarnel open_over(std::shared_ptr<storage::Storage> store) {
  auto t = Tarnel::open_storage_with_secret_key(StorageBackend(std::move(store)), secret_key(), {});
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message());
  t->install_owner_signing_key(owner_key().try_clone().value());
  return std::move(*t);
}

// A memory store that records the index of each write and sync, so that a sweep knows which
// write is the header's and which sync makes it durable.
class RecordingStore final : public storage::Storage {
 public:
  explicit RecordingStore(std::vector<uint8_t> bytes) : inner_(std::move(bytes)) {}
  Status read_at_into(uint64_t offset, std::span<uint8_t> buffer) override {
    return inner_.read_at_into(offset, buffer);
  }
  Result<std::vector<uint8_t>> read_at(uint64_t offset, uint64_t len) override {
    return inner_.read_at(offset, len);
  }
  Status write_at(uint64_t offset, std::span<const uint8_t> bytes) override {
    ++writes;
    if (offset == 0 && bytes.size() == file_format::kFileHeaderSize) {
      header_write = writes;
      header_sync_before = syncs;
    }
    return inner_.write_at(offset, bytes);
  }
  Result<uint64_t> append(std::span<const uint8_t> bytes) override {
    ++writes;
    return inner_.append(bytes);
  }
  Result<uint64_t> len() override { return inner_.len(); }
  Status sync() override {
    ++syncs;
    return {};
  }
  const std::vector<uint8_t>& bytes() const noexcept { return inner_.bytes(); }

  uint64_t writes = 0;
  uint64_t syncs = 0;
  // 1-based index of the header write; the syncs counted before it.
  uint64_t header_write = 0;
  uint64_t header_sync_before = 0;

 private:
  storage::MemoryStore inner_;
};

// A commit to sweep: the image it starts from and the changes it makes durable.
struct Fixture {
  const char* name;
  std::vector<uint8_t> start;
  std::function<void(Tarnel&)> change;
};

// The first commit of a new, empty tarnel.
Fixture empty_first_commit() {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  return {"empty first commit", t.try_to_bytes().value(), [](Tarnel&) {}};
}

// 1,000 directories, then new ones, permission changes and a new set of key slots.
Fixture thousand_directories() {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  for (int i = 0; i < 1000; ++i)
    EXPECT_TRUE(t.create_dir(P(dir_name(i)), false));
  t.replace_key_slots({fake_password_slot(1)}, 1);
  EXPECT_TRUE(t.commit());
  return {"1000 directories", t.try_to_bytes().value(), [](Tarnel& h) {
            for (int i = 0; i < 1000; i += 37) {
              ASSERT_TRUE(h.set_permissions(P(dir_name(i)), 0700));
            }
            for (int i = 0; i < 40; ++i) {
              ASSERT_TRUE(h.create_dir(P(dir_name(i * 25) + "/new-" + std::to_string(i)), false));
            }
            ASSERT_TRUE(h.create_dir(P("/zz/deep/below"), true));
            h.replace_key_slots({fake_password_slot(2), fake_password_slot(3)}, 2);
          }};
}

// A commit that only replaces the key slots. The starting image already had its slots
// replaced once, so the new mirrors go into the wiped slots of the first ones and the current
// mirrors are wiped once the new header is durable.
Fixture key_slot_replacement() {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  EXPECT_TRUE(t.create_dir(P("/a/b"), true));
  t.replace_key_slots({fake_password_slot(1)}, 1);
  EXPECT_TRUE(t.commit());
  t.replace_key_slots({fake_password_slot(2)}, 2);
  EXPECT_TRUE(t.commit());
  EXPECT_FALSE(t.space_state().free_space.slots().empty());
  return {"key slot replacement", t.try_to_bytes().value(), [](Tarnel& h) {
            h.replace_key_slots({fake_password_slot(4), fake_password_slot(5)}, 3);
          }};
}

// The first commit of a new tarnel that has one key slot, as a created tarnel does.
Fixture keyed_first_commit() {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  return {"keyed first commit", t.try_to_bytes().value(),
          [](Tarnel& h) { h.replace_key_slots({fake_password_slot(9)}, 1); }};
}

// A clean run of the fixture's commit: the old and the new state, and where its header is.
struct CleanRun {
  Observed old_state;
  Observed new_state;
  uint64_t writes = 0;
  uint64_t syncs = 0;
  uint64_t header_write = 0;
  uint64_t header_sync_before = 0;
};

CleanRun clean_run(const Fixture& f) {
  CleanRun run;
  run.old_state = reopen(f.start).value();
  auto store = std::make_shared<RecordingStore>(f.start);
  Tarnel t = open_over(store);
  f.change(t);
  EXPECT_TRUE(t.commit());
  run.writes = store->writes;
  run.syncs = store->syncs;
  run.header_write = store->header_write;
  run.header_sync_before = store->header_sync_before;
  run.new_state = reopen(store->bytes()).value();
  EXPECT_TRUE(observe(t) == run.new_state) << f.name;
  EXPECT_FALSE(run.old_state == run.new_state) << f.name;
  return run;
}

// The content a commit leaves, without where it was placed.
bool same_content(const Observed& a, const Observed& b) {
  return a.entries == b.entries && a.key_slots == b.key_slots;
}

// After a crash or failure that kept the old commit, the same change committed over what the
// store holds now must succeed and reopen with the new content.
void expect_recommit_succeeds(const Fixture& f, std::vector<uint8_t> bytes, const Observed& want,
                              const std::string& where) {
  auto store = std::make_shared<storage::MemoryStore>(std::move(bytes));
  Tarnel t = open_over(store);
  f.change(t);
  auto r = t.commit();
  ASSERT_TRUE(r) << where << ": " << r.error().message();
  auto back = reopen(store->bytes());
  ASSERT_TRUE(back) << where;
  EXPECT_TRUE(same_content(*back, want)) << where << ": recommit lost content";
}

void crash_sweep(const Fixture& f) {
  CleanRun run = clean_run(f);
  ASSERT_GT(run.header_write, 0u) << f.name;
  {
    // A crashing store that never crashes sees the same writes.
    auto store = std::make_shared<CrashingStore>(f.start, 0);
    Tarnel t = open_over(store);
    f.change(t);
    ASSERT_TRUE(t.commit());
    EXPECT_EQ(store->writes(), run.writes) << f.name;
    EXPECT_TRUE(reopen(store->disk()) == run.new_state) << f.name;
  }
  for (uint64_t cut : {uint64_t{0}, uint64_t{512}, uint64_t{4096}}) {
    for (uint64_t n = 1; n <= run.writes; ++n) {
      std::string where = std::string(f.name) + ", write " + std::to_string(n) + " of " +
                          std::to_string(run.writes) + ", cut " + std::to_string(cut);
      auto store = std::make_shared<CrashingStore>(f.start, n, cut);
      Tarnel t = open_over(store);
      f.change(t);
      ASSERT_TRUE(t.commit()) << where;
      ASSERT_TRUE(store->crashed()) << where;
      auto back = reopen(store->disk());
      ASSERT_TRUE(back) << where;
      // The header is too short to be cut, so it lands whole or not at all: up to and
      // including its write the old commit stands, after it the new one.
      const Observed& want = n <= run.header_write ? run.old_state : run.new_state;
      EXPECT_TRUE(*back == want) << where << ": found " << describe(*back) << ", old "
                                 << describe(run.old_state) << ", new " << describe(run.new_state);
      if (n <= run.header_write && *back == run.old_state) {
        expect_recommit_succeeds(f, store->disk(), run.new_state, where);
      }
    }
  }
}

// The handle's state a failed commit must give back.
struct HandleState {
  CommitState state;
  std::map<TarnelPath, TocEntry> entries;
  std::set<TarnelPath> dirty;
  std::vector<KeySlot> key_slots;
  friend bool operator==(const HandleState&, const HandleState&) = default;
};

HandleState handle_state(const Tarnel& t) {
  return {t.commit_state(), t.entries(), t.namespace_state().dirty_toc_paths, t.key_slots()};
}

void sweep_failures(const Fixture& f, const CleanRun& run, FaultOp op) {
  const bool writes = op == FaultOp::Write;
  const uint64_t count = writes ? run.writes : run.syncs;
  // The first failing call at which the header may have reached the store.
  const uint64_t header_at = writes ? run.header_write : run.header_sync_before + 1;
  for (uint64_t n = 1; n <= count; ++n) {
    std::string where = std::string(f.name) + (writes ? ", write " : ", sync ") +
                        std::to_string(n) + " of " + std::to_string(count);
    auto store = FailingStore::over_bytes(f.start, op, n);
    Tarnel t = open_over(store);
    f.change(t);
    const HandleState before = handle_state(t);
    auto r = t.commit();
    ASSERT_TRUE(store->failed()) << where;
    ASSERT_FALSE(r) << where;
    EXPECT_NE(r.error().message().find(FailingStore::kFailureText), std::string::npos)
        << where << ": " << r.error().message();
    const auto bytes = static_cast<storage::MemoryStore&>(store->inner()).bytes();
    auto back = reopen(bytes);
    ASSERT_TRUE(back) << where;

    if (n < header_at) {
      EXPECT_FALSE(t.failed_write()) << where;
      EXPECT_TRUE(handle_state(t) == before) << where << ": handle not restored";
      EXPECT_TRUE(*back == run.old_state) << where << ": store no longer at the old commit: found "
                                          << describe(*back) << ", old " << describe(run.old_state);
      expect_recommit_succeeds(f, bytes, run.new_state, where + ", fresh handle");
      // The restored handle itself commits the same content once the store works again.
      auto again = t.commit();
      ASSERT_TRUE(again) << where << ": " << again.error().message();
      auto after = reopen(static_cast<storage::MemoryStore&>(store->inner()).bytes());
      ASSERT_TRUE(after) << where;
      EXPECT_TRUE(same_content(*after, run.new_state)) << where << ": retry lost content";
      continue;
    }

    ASSERT_TRUE(t.failed_write()) << where << ": failure at or after the header left no mark";
    EXPECT_TRUE(*back == run.old_state || *back == run.new_state)
        << where << ": neither the old nor the new commit";
    // Past the header's sync the new commit is durable and the handle stays at it.
    const bool durable = writes ? n > run.header_write : n > run.header_sync_before + 1;
    if (durable) {
      EXPECT_TRUE(*back == run.new_state) << where;
      EXPECT_EQ(t.commit_state(), run.new_state.state) << where;
    }
    auto refused = t.commit();
    ASSERT_FALSE(refused) << where;
    EXPECT_EQ(refused.error().kind(), model::ErrorKind::InvalidOperation) << where;
    EXPECT_EQ(refused.error().message(),
              "invalid operation: tarnel has an unresolved failed write: " + *t.failed_write())
        << where;
  }
}

void failure_sweep(const Fixture& f) {
  CleanRun run = clean_run(f);
  ASSERT_GT(run.header_write, 0u) << f.name;
  ASSERT_GT(run.syncs, run.header_sync_before) << f.name << ": no sync after the header";
  sweep_failures(f, run, FaultOp::Write);
  sweep_failures(f, run, FaultOp::Sync);
}

TEST(CrashSweep, DirectoriesPermissionsAndKeySlots) {
  crash_sweep(thousand_directories());
}

// A crash before the header must leave the old key directory readable.
TEST(CrashSweep, KeySlotReplacementKeepsOldMirrorsUntilTheHeader) {
  crash_sweep(key_slot_replacement());
}

// A first commit cut after its root landed must not open at that root: unsigned, it is
// neither the empty tarnel nor the commit that was made.
TEST(CrashSweep, FirstCommit) {
  crash_sweep(empty_first_commit());
  crash_sweep(keyed_first_commit());
}

TEST(IoErrorSweep, DirectoriesPermissionsAndKeySlots) {
  failure_sweep(thousand_directories());
}

TEST(IoErrorSweep, KeySlotReplacement) {
  failure_sweep(key_slot_replacement());
}

TEST(IoErrorSweep, FirstCommit) {
  failure_sweep(empty_first_commit());
  failure_sweep(keyed_first_commit());
}

}  // namespace
}  // namespace tarnel::engine

namespace tarnel::engine {
namespace {

// A read that fails while opening must fail the open: falling back to an older commit would
// let the next commit build on it and drop the newer one. Swept over every read, with the
// header intact and with the header damaged (the open then scans the whole file).
TEST(IoErrorSweep, ReadFailuresWhileOpeningNeverSelectAnOlderCommit) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  t.install_owner_signing_key(owner_key().try_clone().value());
  // A key directory lets the open recover the tarnel id when the header is damaged.
  t.replace_key_slots({fake_password_slot(1)}, 1);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(t.create_dir(P(dir_name(i)), false));
    ASSERT_TRUE(t.commit());
  }
  const Observed newest = observe(t);
  auto intact = t.try_to_bytes().value();
  auto damaged = intact;
  damaged[20] ^= 0x40;

  for (const auto* image : {&intact, &damaged}) {
    SCOPED_TRACE(image == &intact ? "intact header" : "damaged header");
    int failed_opens = 0;
    for (uint64_t n = 1;; ++n) {
      auto store = FailingStore::over_bytes(*image, FaultOp::Read, n);
      auto opened = Tarnel::open_storage_with_secret_key(StorageBackend(store), secret_key(), {});
      if (!store->failed()) {
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(observe(*opened), newest);
        break;
      }
      if (opened) {
        EXPECT_EQ(observe(*opened), newest) << "read " << n << ": " << describe(observe(*opened));
      } else {
        EXPECT_EQ(opened.error().kind(), model::ErrorKind::Io) << "read " << n;
        ++failed_opens;
      }
    }
    EXPECT_GT(failed_opens, 0);
  }
}

}  // namespace
}  // namespace tarnel::engine
