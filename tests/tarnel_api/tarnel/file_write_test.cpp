// Adding files: the pending road and the framed road, shared frames of small files, parallel
// compression, and what a failed write leaves behind.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/fault_store.h"
#include "support/worker_faults.h"
#include "tarnel_api/file_format/compression_frame.h"
#include "tarnel_api/file_format/object_kind.h"
#include "tarnel_api/file_format/segment_payload.h"
#include "tarnel_api/model/limits.h"
#include "tarnel_api/tarnel/add_file.h"
#include "tarnel_api/tarnel/file_page_writer.h"
#include "tarnel_api/toc/toc_codec.h"

namespace tarnel::engine {
namespace {

using storage::WorkerPolicy;
using storage::WorkloadProfile;
using toc::FileChunk;

constexpr std::array<uint8_t, 32> kKey{7,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                       11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                       22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
constexpr uint64_t kMi = 1048576;

TarnelPath P(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}

Tarnel fresh(WorkerPolicy policy = WorkerPolicy::single(),
             WorkloadProfile profile = WorkloadProfile::Interactive) {
  storage::TarnelOptions options;
  options.worker_policy = policy.kind;
  options.worker_threads = policy.threads;
  options.workload = profile;
  return Tarnel::create_with_options(kKey, options);
}

// A bulk-import handle over a store that fails as it was told to.
Tarnel open_bulk_over(std::shared_ptr<test_support::FailingStore> store, WorkerPolicy policy) {
  storage::TarnelOptions options;
  options.workload = WorkloadProfile::BulkImport;
  options.worker_policy = policy.kind;
  options.worker_threads = policy.threads;
  return Tarnel::open_storage_with_secret_key(StorageBackend(std::move(store)),
                                              page_api::SecureVec::try_from_slice(kKey).value(),
                                              options)
      .value();
}

// Deterministic content: random bytes do not compress, text-like bytes do.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v)
    b = static_cast<uint8_t>(gen());
  return v;
}

std::vector<uint8_t> text_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>('a' + (i * 7 + i / 13) % 26);
  return v;
}

std::vector<uint8_t> read_back(const TarnelCore& t, const std::string& path) {
  auto bytes = t.get_file(P(path));
  EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().message());
  if (!bytes) return {};
  return {bytes->span().begin(), bytes->span().end()};
}

const TocEntry& entry(const TarnelCore& t, const std::string& path) {
  return t.entries().at(P(path));
}

std::set<uint64_t> frame_ids(const TarnelCore& t) {
  std::set<uint64_t> ids;
  for (const auto& [p, e] : t.entries()) {
    for (const auto& c : e.chunks)
      ids.insert(c.frame_id);
  }
  return ids;
}

class VectorSource final : public TarnelCore::ByteSource {
 public:
  explicit VectorSource(std::span<const uint8_t> data, size_t step = SIZE_MAX)
      : data_(data), step_(step) {}
  Result<size_t> read(std::span<uint8_t> out) override {
    size_t n = std::min({out.size(), data_.size() - at_, step_});
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(at_), n, out.begin());
    at_ += n;
    return n;
  }

 private:
  std::span<const uint8_t> data_;
  size_t step_;
  size_t at_ = 0;
};

TEST(FileWrite, SmallFileLimitDecidesTheRoad) {
  Tarnel t = fresh();
  auto limit = text_bytes(kMi);
  auto over = text_bytes(kMi + 1);
  ASSERT_TRUE(t.add_file_with_permissions(P("/limit"), limit, 0640, false));
  ASSERT_TRUE(t.add_file_with_permissions(P("/empty"), {}, 0600, false));
  EXPECT_FALSE(t.namespace_state().entries.at(P("/limit")).chunks.size());
  EXPECT_EQ(entry(t, "/limit").size, kMi);
  EXPECT_EQ(entry(t, "/limit").mode, 0640u);
  EXPECT_EQ(t.pending_small_file_count(), 2u);
  EXPECT_EQ(t.pending_small_file_bytes(), kMi);
  EXPECT_FALSE(t.small_files_need_repack());
  // Pending content reads back before any commit.
  EXPECT_EQ(read_back(t, "/limit"), limit);
  EXPECT_TRUE(read_back(t, "/empty").empty());

  ASSERT_TRUE(t.add_file_with_permissions(P("/over"), over, 0600, false));
  const TocEntry& e = entry(t, "/over");
  ASSERT_EQ(e.chunks.size(), 1u);
  EXPECT_EQ(e.chunks[0].length, kMi + 1);
  EXPECT_EQ(e.size, kMi + 1);
  EXPECT_EQ(e.record_page_offset, e.chunks[0].segments.at(0).page_offset);
  EXPECT_EQ(e.record_object_id, e.chunks[0].segments.at(0).object_id);
  EXPECT_EQ(t.pending_small_file_count(), 2u);
  EXPECT_TRUE(t.small_files_need_repack());
  EXPECT_EQ(read_back(t, "/over"), over);
}

TEST(FileWrite, LargeFileIsCutIntoTwoMebibytePieces) {
  Tarnel t = fresh();
  auto data = text_bytes(5 * kMi);
  const uint64_t before = t.commit_state().page_sequence;
  ASSERT_TRUE(t.add_file_with_permissions(P("/big"), data, 0600, false));
  const TocEntry& e = entry(t, "/big");
  ASSERT_EQ(e.chunks.size(), 3u);
  const uint64_t offsets[] = {0, 2 * kMi, 4 * kMi};
  const uint64_t lengths[] = {2 * kMi, 2 * kMi, kMi};
  for (size_t k = 0; k < 3; ++k) {
    const FileChunk& c = e.chunks[k];
    EXPECT_EQ(c.file_offset, offsets[k]);
    EXPECT_EQ(c.length, lengths[k]);
    EXPECT_EQ(c.offset_in_frame, 0u);
    EXPECT_EQ(c.owner_path, P("/big"));
    ASSERT_EQ(c.segments.size(), 1u);
    // Ids in write order: a frame's id, then its segment's object id.
    EXPECT_EQ(c.frame_id, before + 1 + 2 * k);
    EXPECT_EQ(c.segments[0].object_id, c.frame_id + 1);
    auto page = t.read_page(c.segments[0].page_offset);
    ASSERT_TRUE(page.has_value());
    for (const auto& o : page->objects)
      EXPECT_EQ(o.kind, files::kFileDataObjectKind);
  }
  EXPECT_EQ(t.commit_state().page_sequence, before + 6);
  EXPECT_EQ(read_back(t, "/big"), data);
}

TEST(FileWrite, FullPagesHoldThreeIncompressiblePieces) {
  // Four stored pieces of 2 MiB: three fit one 8 MiB page, the fourth starts the next.
  Tarnel t = fresh();
  auto data = random_bytes(8 * kMi, 1);
  ASSERT_TRUE(t.add_file_with_permissions(P("/noise"), data, 0600, false));
  const TocEntry& e = entry(t, "/noise");
  ASSERT_EQ(e.chunks.size(), 4u);
  for (const auto& c : e.chunks)
    EXPECT_EQ(c.codec, 0);
  EXPECT_EQ(e.chunks[0].segments[0].page_offset, e.chunks[1].segments[0].page_offset);
  EXPECT_EQ(e.chunks[0].segments[0].page_offset, e.chunks[2].segments[0].page_offset);
  EXPECT_NE(e.chunks[0].segments[0].page_offset, e.chunks[3].segments[0].page_offset);
  EXPECT_EQ(read_back(t, "/noise"), data);
}

TEST(FileWrite, RefusalsComeInOrderAndChangeNothing) {
  Tarnel t = fresh();
  ASSERT_TRUE(t.create_dir(P("/dir"), false));
  ASSERT_TRUE(t.add_file_with_permissions(P("/f"), text_bytes(10), 0600, false));
  const auto before = t.entries();
  struct Case {
    const char* path;
    uint32_t mode;
    bool replace;
    ErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {"/x", 01000, false, ErrorKind::InvalidInput, "permissions 1000 include unsupported bits"},
      {"/missing/x", 0600, false, ErrorKind::NotFound, nullptr},
      {"/f/x", 0600, false, ErrorKind::InvalidOperation, nullptr},
      {"/f", 0600, false, ErrorKind::AlreadyExists, nullptr},
      {"/dir", 0600, false, ErrorKind::AlreadyExists, nullptr},
      {"/absent", 0600, true, ErrorKind::NotFound, nullptr},
      {"/dir", 0600, true, ErrorKind::InvalidOperation,
       "/dir is a directory; use remove_dir or remove_dir_recursive"},
  };
  for (const Case& c : cases) {
    for (size_t size : {size_t{5}, size_t{kMi + 5}}) {
      auto r = t.add_file_with_permissions(P(c.path), text_bytes(size), c.mode, c.replace);
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().kind(), c.kind) << c.path;
      if (c.message) {
        EXPECT_EQ(r.error().text(), c.message);
      }
    }
  }
  EXPECT_EQ(t.entries(), before);
  EXPECT_EQ(t.pending_small_file_count(), 1u);
  ASSERT_TRUE(t.add_file_with_permissions(P("/f"), text_bytes(3), 0777, true));
  EXPECT_EQ(entry(t, "/f").mode, 0777u);
}

TEST(FileWrite, TombstoneIsReplacedWithoutReleasingItsSlots) {
  Tarnel t = fresh();
  TocEntry dead{P("/gone"), {}, 7, 4096, 1024, 9, 0600, true, toc::TocEntryKind::File};
  t.put_entry(dead);
  ASSERT_TRUE(t.validate_replace_intent(P("/gone"), false));
  ASSERT_TRUE(t.add_file_with_permissions(P("/gone"), text_bytes(7), 0600, false));
  EXPECT_TRUE(t.space_state().pending_redactions().empty());
  EXPECT_FALSE(entry(t, "/gone").tombstone);
}

TEST(FileWrite, LargeFileOverPendingDropsItOutsideBulkImport) {
  Tarnel t = fresh();
  ASSERT_TRUE(t.add_file_with_permissions(P("/a"), text_bytes(100), 0600, false));
  ASSERT_TRUE(t.add_file_with_permissions(P("/b"), text_bytes(200), 0600, false));
  ASSERT_TRUE(t.add_file_with_permissions(P("/a"), text_bytes(3 * kMi), 0600, true));
  EXPECT_EQ(t.pending_small_file_count(), 1u);
  EXPECT_EQ(t.pending_small_file_bytes(), 200u);
  EXPECT_TRUE(entry(t, "/b").chunks.empty());  // nothing was flushed
}

TEST(FileWrite, LargeFileOverPendingFlushesUnderBulkImport) {
  Tarnel t = fresh(WorkerPolicy::single(), WorkloadProfile::BulkImport);
  ASSERT_TRUE(t.add_file_with_permissions(P("/a"), text_bytes(100), 0600, false));
  ASSERT_TRUE(t.add_file_with_permissions(P("/b"), text_bytes(200), 0600, false));
  ASSERT_TRUE(t.add_file_with_permissions(P("/a"), text_bytes(3 * kMi), 0600, true));
  EXPECT_EQ(t.pending_small_file_count(), 0u);
  EXPECT_EQ(entry(t, "/b").chunks.size(), 1u);
  EXPECT_EQ(read_back(t, "/a"), text_bytes(3 * kMi));
  EXPECT_EQ(read_back(t, "/b"), text_bytes(200));
}

// Files added in any order, through background flushes and an incremental second commit,
// all reach the contents tree with their content: none loses its mark as changed.
TEST(FileWrite, BulkImportInAnyOrderCommitsEveryFile) {
  std::vector<std::string> names;
  // Long enough names that the namespace takes several leaves.
  for (int d = 0; d < 6; ++d) {
    for (int f = 0; f < 600; ++f) {
      names.push_back("/d" + std::to_string(d) + "/f" + std::to_string(f) +
                      "-a-name-long-enough-to-fill-a-few-contents-leaves-" + std::string(60, 'x'));
    }
  }
  std::vector<std::string> ascending = names;
  std::sort(ascending.begin(), ascending.end());
  std::vector<std::string> descending(ascending.rbegin(), ascending.rend());
  std::vector<std::string> shuffled = names;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  auto content = [](const std::string& name, int round) {
    std::vector<uint8_t> v = text_bytes(5000);
    std::copy(name.begin(), name.end(), v.begin());
    v.back() = static_cast<uint8_t>(round);
    return v;
  };
  for (const auto& order : {ascending, descending, shuffled}) {
    Tarnel t = fresh(WorkerPolicy::with_threads(4), WorkloadProfile::BulkImport);
    for (int d = 0; d < 6; ++d)
      ASSERT_TRUE(t.create_dir(P("/d" + std::to_string(d)), false));
    // The first round leaves every other file for the second, which also replaces some.
    for (size_t i = 0; i < order.size(); i += 2)
      ASSERT_TRUE(t.add_file_with_permissions(P(order[i]), content(order[i], 0), 0600, false));
    ASSERT_TRUE(t.commit());
    ASSERT_GE(t.namespace_state().toc_leaves.size(), 2u);
    for (size_t i = 0; i < order.size(); ++i) {
      if (i % 2 == 1) {
        ASSERT_TRUE(t.add_file_with_permissions(P(order[i]), content(order[i], 0), 0600, false));
      } else if (i % 6 == 0) {
        ASSERT_TRUE(t.add_file_with_permissions(P(order[i]), content(order[i], 1), 0640, true));
      }
    }
    ASSERT_TRUE(t.commit());
    auto reopened = Tarnel::open_bytes_with_key_options(t.try_to_bytes().value(), kKey, {});
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
    EXPECT_EQ(reopened->entries(), t.entries());
    // Every entry is compared above; the content of a sample is read back.
    for (size_t i = 0; i < order.size(); i += 41) {
      EXPECT_EQ(read_back(*reopened, order[i]), content(order[i], i % 6 == 0 ? 1 : 0)) << order[i];
    }
  }
}

TEST(FileWrite, BulkImportFlushesWhenThePendingTotalReachesTheThreshold) {
  // One worker writes the files at the threshold; with more they compress in the background
  // and stay pending (and readable) until the next flush writes them.
  for (auto policy : {WorkerPolicy::single(), WorkerPolicy::with_threads(4)}) {
    const bool background = policy.effective_jobs() > 1;
    Tarnel t = fresh(policy, WorkloadProfile::BulkImport);
    auto mib = text_bytes(kMi);
    for (int i = 0; i < 7; ++i) {
      ASSERT_TRUE(t.add_file_with_permissions(P("/f" + std::to_string(i)), mib, 0600, false));
    }
    EXPECT_EQ(t.pending_small_file_count(), 7u);
    const uint64_t rest = files::kBulkImportPendingThreshold - 7 * kMi;
    ASSERT_TRUE(t.add_file_with_permissions(P("/f7"), text_bytes(rest - 1), 0600, false));
    EXPECT_EQ(t.pending_small_file_count(), 8u);
    ASSERT_TRUE(t.add_file_with_permissions(P("/f7"), text_bytes(rest), 0600, true));
    EXPECT_EQ(t.pending_small_file_count(), background ? 8u : 0u);
    EXPECT_EQ(t.background_flush_bytes(), background ? files::kBulkImportPendingThreshold : 0u);
    EXPECT_EQ(read_back(t, "/f7"), text_bytes(rest));
    ASSERT_TRUE(t.flush_pending_small_files());
    EXPECT_EQ(t.pending_small_file_count(), 0u);
    EXPECT_EQ(t.pending_small_file_bytes(), 0u);
    EXPECT_EQ(t.background_flush_bytes(), 0u);
    // 2 MiB batches: [f0 f1] [f2 f3] [f4 f5] [f6 f7].
    EXPECT_EQ(frame_ids(t).size(), 4u);
    EXPECT_EQ(read_back(t, "/f7"), text_bytes(rest));
    EXPECT_EQ(read_back(t, "/f0"), mib);
  }
}

TEST(FileWrite, BulkImportFlushesWhenThePendingCountReachesItsLimit) {
  // Tiny files reach the count long before the bytes: without it they would all wait, each
  // costing far more memory than its bytes, until the commit.
  for (auto policy : {WorkerPolicy::single(), WorkerPolicy::with_threads(4)}) {
    const bool background = policy.effective_jobs() > 1;
    Tarnel t = fresh(policy, WorkloadProfile::BulkImport);
    const uint8_t byte = 'x';
    const auto limit = static_cast<int>(files::kBulkImportPendingFiles);
    for (int i = 0; i + 1 < limit; ++i) {
      ASSERT_TRUE(
          t.add_file_with_permissions(P("/f" + std::to_string(i)), {&byte, 1}, 0600, false));
    }
    EXPECT_EQ(t.pending_small_file_count(), files::kBulkImportPendingFiles - 1);
    ASSERT_TRUE(t.add_file_with_permissions(P("/last"), {&byte, 1}, 0600, false));
    EXPECT_EQ(t.pending_small_file_count(), background ? files::kBulkImportPendingFiles : 0u);
    EXPECT_EQ(t.background_flush_files(), background ? files::kBulkImportPendingFiles : 0u);
    // In the background the count of those in flight is added to the limit, as their bytes are.
    if (background) {
      ASSERT_TRUE(t.add_file_with_permissions(P("/more"), {&byte, 1}, 0600, false));
      EXPECT_EQ(t.background_flush_files(), files::kBulkImportPendingFiles);
    }
    ASSERT_TRUE(t.commit());
    EXPECT_EQ(t.pending_small_file_count(), 0u);
    EXPECT_EQ(read_back(t, "/last"), std::vector<uint8_t>{'x'});
    EXPECT_EQ(read_back(t, "/f0"), std::vector<uint8_t>{'x'});
  }
}

// Adds f0..f7 (1 MiB each but the last) up to the bulk-import threshold, which hands them to
// a background compression.
void fill_to_threshold(Tarnel& t) {
  for (int i = 0; i < 8; ++i) {
    const uint64_t n = i < 7 ? kMi : files::kBulkImportPendingThreshold - 7 * kMi;
    ASSERT_TRUE(
        t.add_file_with_permissions(P("/f" + std::to_string(i)), text_bytes(n), 0600, false));
  }
  ASSERT_EQ(t.background_flush_bytes(), files::kBulkImportPendingThreshold);
}

// Adds 1 MiB files stem0, stem1, ... until the pending bytes pass the threshold again.
void add_until_flushed(Tarnel& t, const std::string& stem) {
  const uint64_t in_flight = t.background_flush_bytes();
  for (int i = 0; t.background_flush_bytes() == in_flight; ++i) {
    ASSERT_LT(i, 20);
    ASSERT_TRUE(
        t.add_file_with_permissions(P(stem + std::to_string(i)), text_bytes(kMi), 0600, false));
  }
}

TEST(FileWrite, FilesChangedDuringABackgroundFlushKeepTheirLastState) {
  Tarnel t = fresh(WorkerPolicy::with_threads(4), WorkloadProfile::BulkImport);
  fill_to_threshold(t);
  // Meanwhile f2 gets new bytes and f5 a new mode; the files that pass the threshold again go
  // into a second and a third compression, and nothing is written while three are in flight.
  const auto f2 = random_bytes(4000, 9);
  ASSERT_TRUE(t.add_file_with_permissions(P("/f2"), f2, 0600, true));
  ASSERT_TRUE(t.set_permissions(P("/f5"), 0640));
  add_until_flushed(t, "/g");
  EXPECT_GT(t.background_flush_bytes(), files::kBulkImportPendingThreshold);
  add_until_flushed(t, "/j");
  EXPECT_GT(t.background_flush_bytes(), 2 * files::kBulkImportPendingThreshold);
  EXPECT_TRUE(entry(t, "/f0").chunks.empty());
  // A fourth one writes the first's batches whose files did not change ([f0 f1] and [f6 f7]);
  // [f2 f3] and [f4 f5] stay pending and are compressed anew.
  add_until_flushed(t, "/h");
  EXPECT_FALSE(entry(t, "/f0").chunks.empty());
  EXPECT_FALSE(entry(t, "/f7").chunks.empty());
  for (const char* kept : {"/f2", "/f3", "/f4", "/f5", "/g0"})
    EXPECT_TRUE(entry(t, kept).chunks.empty()) << kept;
  EXPECT_EQ(read_back(t, "/f3"), text_bytes(kMi));
  ASSERT_TRUE(t.commit());
  EXPECT_EQ(t.pending_small_file_count(), 0u);
  auto reopened = Tarnel::open_bytes_with_key_options(t.try_to_bytes().value(), kKey, {});
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(read_back(*reopened, "/f2"), f2);
  EXPECT_EQ(read_back(*reopened, "/f3"), text_bytes(kMi));
  EXPECT_EQ(entry(*reopened, "/f5").mode, 0640u);
  EXPECT_EQ(read_back(*reopened, "/g0"), text_bytes(kMi));
  EXPECT_EQ(read_back(*reopened, "/h0"), text_bytes(kMi));
  EXPECT_EQ(read_back(*reopened, "/f7"), text_bytes(files::kBulkImportPendingThreshold - 7 * kMi));
}

TEST(FileWrite, AWorkerPolicyChangedDuringBackgroundFlushesTakesEffect) {
  Tarnel t = fresh(WorkerPolicy::with_threads(4), WorkloadProfile::BulkImport);
  fill_to_threshold(t);
  // Fewer workers: the compressions in flight finish on the old ones, later ones use two;
  // one worker flushes on the importing thread again.
  t.set_worker_policy(WorkerPolicy::with_threads(2));
  add_until_flushed(t, "/g");
  add_until_flushed(t, "/h");
  t.set_worker_policy(WorkerPolicy::single());
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(
        t.add_file_with_permissions(P("/k" + std::to_string(i)), text_bytes(kMi), 0600, false));
  }
  EXPECT_EQ(t.background_flush_bytes(), 0u);
  ASSERT_TRUE(t.commit());
  for (const char* path : {"/f0", "/g0", "/h3", "/k8"})
    EXPECT_EQ(read_back(t, path), text_bytes(kMi)) << path;
}

TEST(FileWrite, AFailedWriteOfABackgroundFlushKeepsTheFilesPending) {
  Tarnel base = fresh();
  ASSERT_TRUE(base.commit());
  auto store = test_support::FailingStore::over_bytes(base.try_to_bytes().value(),
                                                      test_support::FaultOp::Write, 1);
  Tarnel t = open_bulk_over(store, WorkerPolicy::with_threads(4));
  fill_to_threshold(t);
  const auto free_before = t.space_state().free_space().slots();
  ASSERT_FALSE(t.flush_pending_small_files());
  EXPECT_TRUE(store->failed());
  EXPECT_EQ(t.pending_small_file_count(), 8u);
  EXPECT_EQ(t.pending_small_file_bytes(), files::kBulkImportPendingThreshold);
  EXPECT_TRUE(entry(t, "/f0").chunks.empty());
  EXPECT_EQ(read_back(t, "/f1"), text_bytes(kMi));
  EXPECT_EQ(t.space_state().free_space().slots(), free_before);
  // The store fails only once: the next flush writes them.
  ASSERT_TRUE(t.flush_pending_small_files());
  EXPECT_EQ(t.pending_small_file_count(), 0u);
  EXPECT_EQ(read_back(t, "/f6"), text_bytes(kMi));
}

TEST(FileWrite, AFailedWriteWhileThreeFlushesAreInFlightFailsOnlyTheAddThatWroteThem) {
  Tarnel base = fresh();
  ASSERT_TRUE(base.commit());
  auto store = test_support::FailingStore::over_bytes(base.try_to_bytes().value(),
                                                      test_support::FaultOp::Write, 1);
  Tarnel t = open_bulk_over(store, WorkerPolicy::with_threads(4));
  fill_to_threshold(t);
  add_until_flushed(t, "/g");
  add_until_flushed(t, "/h");
  EXPECT_FALSE(store->failed());  // three in flight, nothing written yet
  const uint64_t pending = t.pending_small_file_count();
  // The add that passes the threshold again writes the oldest compression, and that write
  // fails: the add is refused whole, and every file added before it stays pending.
  std::string refused;
  for (int i = 0; refused.empty(); ++i) {
    ASSERT_LT(i, 20);
    const std::string path = "/k" + std::to_string(i);
    if (!t.add_file_with_permissions(P(path), text_bytes(kMi), 0600, false)) refused = path;
  }
  EXPECT_TRUE(store->failed());
  EXPECT_FALSE(t.exists(P(refused)));
  const auto added_before = static_cast<uint64_t>(std::stoi(refused.substr(2)));
  EXPECT_EQ(t.pending_small_file_count(), pending + added_before);
  for (const char* path : {"/f0", "/f7", "/g0", "/h0"}) {
    EXPECT_TRUE(entry(t, path).chunks.empty()) << path;
  }
  EXPECT_EQ(read_back(t, "/f0"), text_bytes(kMi));
  // The store fails only once: the next flush writes them all, from their frames.
  ASSERT_TRUE(t.flush_pending_small_files());
  EXPECT_EQ(t.pending_small_file_count(), 0u);
  for (const char* path : {"/f0", "/f6", "/g0", "/h0", "/k0"}) {
    EXPECT_FALSE(entry(t, path).chunks.empty()) << path;
    EXPECT_EQ(read_back(t, path), text_bytes(kMi)) << path;
  }
  EXPECT_FALSE(t.exists(P(refused)));
}

TEST(FileWrite, AHandleDroppedDuringABackgroundFlushWaitsForIt) {
  // Nothing outlives the handle: the compression thread is joined and its buffers released.
  std::optional<Tarnel> t(fresh(WorkerPolicy::with_threads(4), WorkloadProfile::BulkImport));
  fill_to_threshold(*t);
  Tarnel moved = std::move(*t);
  t.reset();
  EXPECT_EQ(moved.background_flush_bytes(), files::kBulkImportPendingThreshold);
}

TEST(FileWrite, PermissionsSetOnAPendingFileSurviveItsFlush) {
  for (auto profile : {WorkloadProfile::Interactive, WorkloadProfile::BulkImport}) {
    Tarnel t = fresh(WorkerPolicy::single(), profile);
    ASSERT_TRUE(t.add_file_with_permissions(P("/a"), text_bytes(100), 0600, false));
    ASSERT_TRUE(t.set_permissions(P("/a"), 0644));
    ASSERT_TRUE(t.commit());
    EXPECT_EQ(entry(t, "/a").mode, 0644u);
    auto reopened = Tarnel::open_bytes_with_key_options(t.try_to_bytes().value(), kKey, {});
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(entry(*reopened, "/a").mode, 0644u);
  }
}

// The number of shared frames a flush makes of files of these sizes, in path order.
size_t frames_for(const std::vector<uint64_t>& sizes, WorkloadProfile profile,
                  const std::string& stem = "/f") {
  Tarnel t = fresh(WorkerPolicy::with_threads(3), profile);
  for (size_t i = 0; i < sizes.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%05zu", i);
    auto ok = t.add_file_with_permissions(P(stem + name), text_bytes(sizes[i]), 0600, false);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().message());
  }
  auto flushed = t.flush_pending_small_files();
  EXPECT_TRUE(flushed) << (flushed ? "" : flushed.error().message());
  for (const auto& [p, e] : t.entries())
    EXPECT_EQ(e.chunks.size(), 1u) << p.text();
  return frame_ids(t).size();
}

TEST(FileWrite, SmallFilesAreBatchedByTargetAndSliceCount) {
  EXPECT_EQ(frames_for({100, 5000, 100}, WorkloadProfile::Interactive), 3u);
  EXPECT_EQ(frames_for(std::vector<uint64_t>(4096, 1), WorkloadProfile::Interactive), 1u);
  EXPECT_EQ(frames_for(std::vector<uint64_t>(4097, 0), WorkloadProfile::Interactive), 2u);
  EXPECT_EQ(frames_for({kMi, kMi, 1}, WorkloadProfile::BulkImport), 2u);
  EXPECT_EQ(frames_for({0}, WorkloadProfile::Interactive), 1u);
  // Long paths: 4096 empty files whose manifest would pass 1 MiB get a second frame.
  EXPECT_EQ(frames_for(std::vector<uint64_t>(4096, 0), WorkloadProfile::Interactive,
                       "/" + std::string(249, 'p')),
            2u);
}

TEST(FileWrite, HandedOverBytesAreTakenOnlyWhenTheyWait) {
  Tarnel t = fresh(WorkerPolicy::with_threads(2));
  // A small file takes the buffer over; a refused add leaves it with the caller; a large file
  // is framed from it and leaves it too.
  const auto small_bytes = text_bytes(5000);
  page_api::ZeroizingBuffer small{std::span<const uint8_t>(small_bytes)};
  ASSERT_TRUE(t.add_owned_file_with_permissions(P("/s"), std::move(small), 0600, false));
  EXPECT_TRUE(small.empty());  // NOLINT(bugprone-use-after-move): moved from on purpose
  EXPECT_EQ(t.pending_small_file_count(), 1u);
  EXPECT_EQ(read_back(t, "/s"), small_bytes);
  page_api::ZeroizingBuffer refused(std::span<const uint8_t>(text_bytes(10)));
  EXPECT_FALSE(t.add_owned_file_with_permissions(P("/s"), std::move(refused), 0600, false));
  EXPECT_EQ(refused.size(), 10u);
  const auto big_bytes = random_bytes(3 * kMi, 4);
  page_api::ZeroizingBuffer big{std::span<const uint8_t>(big_bytes)};
  ASSERT_TRUE(t.add_owned_file_with_permissions(P("/b"), std::move(big), 0600, false));
  EXPECT_EQ(big.size(), 3 * kMi);
  ASSERT_TRUE(t.commit());
  EXPECT_EQ(read_back(t, "/s"), text_bytes(5000));
  EXPECT_EQ(read_back(t, "/b"), big_bytes);
}

TEST(FileWrite, SharedFrameSlicesAndEntries) {
  Tarnel t = fresh();
  ASSERT_TRUE(t.add_file_with_permissions(P("/a"), text_bytes(100), 0644, false));
  ASSERT_TRUE(t.add_file_with_permissions(P("/b"), {}, 0600, false));
  ASSERT_TRUE(t.add_file_with_permissions(P("/c"), text_bytes(300), 0600, false));
  ASSERT_TRUE(t.flush_pending_small_files());
  EXPECT_EQ(t.pending_small_file_count(), 0u);
  const FileChunk& a = entry(t, "/a").chunks.at(0);
  const FileChunk& b = entry(t, "/b").chunks.at(0);
  const FileChunk& c = entry(t, "/c").chunks.at(0);
  EXPECT_EQ(a.frame_id, c.frame_id);
  EXPECT_EQ(a.offset_in_frame, 0u);
  EXPECT_EQ(b.offset_in_frame, 100u);
  EXPECT_EQ(c.offset_in_frame, 100u);
  EXPECT_EQ(c.length, 300u);
  EXPECT_EQ(a.plain_length, 400u);
  EXPECT_EQ(a.segments, c.segments);
  EXPECT_EQ(entry(t, "/a").mode, 0644u);
  EXPECT_TRUE(t.namespace_state().dirty_toc_paths.contains(P("/c")));
  // The manifest of the frame names every file with its mode and size.
  auto page = t.read_page(a.segments.at(0).page_offset);
  ASSERT_TRUE(page.has_value());
  bool found = false;
  for (const auto& o : page->objects) {
    if (o.id != a.segments[0].object_id) continue;
    found = true;
    auto view =
        file_format::decode_compression_frame_segment_payload_view(o.payload.plain_bytes()->span());
    ASSERT_TRUE(view.has_value());
    ASSERT_TRUE(view->manifest.has_value());
    ASSERT_EQ(view->manifest->slices.size(), 3u);
    EXPECT_EQ(view->manifest->slices[0].permissions, 0644u);
    EXPECT_EQ(view->manifest->slices[2].file_size, 300u);
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(read_back(t, "/c"), text_bytes(300));
  EXPECT_TRUE(read_back(t, "/b").empty());
  // A second flush with nothing pending changes nothing.
  const auto seq = t.commit_state().page_sequence;
  ASSERT_TRUE(t.flush_pending_small_files());
  EXPECT_EQ(t.commit_state().page_sequence, seq);
}

// Shared frames fill pages only up to the page target: small frames share pages of about that
// size, and a frame larger than it gets a page of its own.
TEST(FileWrite, SharedFramesFillPagesOnlyUpToTheTarget) {
  struct Case {
    WorkloadProfile profile;
    uint32_t files;
    size_t size;
    bool page_per_frame;
  };
  for (const Case& c : {Case{WorkloadProfile::Interactive, 60, 4000, false},
                        Case{WorkloadProfile::BulkImport, 5, kMi, true}}) {
    Tarnel t = fresh(WorkerPolicy::single(), c.profile);
    for (uint32_t i = 0; i < c.files; ++i) {
      const std::string name = "/f" + std::to_string(100 + i);
      ASSERT_TRUE(t.add_file_with_permissions(P(name), random_bytes(c.size, i), 0600, false));
    }
    ASSERT_TRUE(t.flush_pending_small_files());
    std::map<uint64_t, std::set<uint64_t>> frames_by_page;
    for (const auto& [p, e] : t.entries()) {
      const auto& first = e.chunks.at(0);
      for (const auto& s : first.segments) {
        frames_by_page[s.page_offset].insert(e.chunks[0].frame_id);
        if (!c.page_per_frame) {
          // The stream stays within the target; the page adds its header and rounding.
          EXPECT_LE(s.page_length, files::kSharedFramePageTarget + 1024);
        }
      }
    }
    // Under bulk import the flush has written every page of it by the time it returns;
    // otherwise they wait in the cache for the commit.
    uint64_t pages_end = 0;
    for (const auto& [page, ids] : frames_by_page)
      pages_end = std::max(pages_end, page);
    const uint64_t stored = t.storage_len().value();
    if (c.profile == WorkloadProfile::BulkImport) {
      EXPECT_GT(stored, pages_end);
      EXPECT_EQ(stored, t.virtual_len().value());
    } else {
      EXPECT_LE(stored, pages_end);
    }
    const size_t frames = frame_ids(t).size();
    if (c.page_per_frame) {
      EXPECT_EQ(frames_by_page.size(), frames);
    } else {
      EXPECT_GT(frames_by_page.size(), 1u);
      EXPECT_LT(frames_by_page.size(), frames);
    }
    for (uint32_t i = 0; i < c.files; ++i) {
      const std::string name = "/f" + std::to_string(100 + i);
      EXPECT_EQ(read_back(t, name), random_bytes(c.size, i));
    }
  }
}

// What one import leaves staged: the entries and every staged page's objects.
struct Staged {
  EntryTable entries;
  std::vector<std::tuple<uint64_t, uint64_t, uint8_t, std::vector<uint8_t>>> objects;
  uint64_t sequence = 0;
};

Staged import_with(WorkerPolicy policy, std::span<const uint8_t> data,
                   WorkloadProfile profile = WorkloadProfile::Interactive) {
  Tarnel t = Tarnel::create_with_secret_key_and_options(
      page_api::SecureVec::try_from_slice(kKey).value(), TarnelId{}, [&] {
        storage::TarnelOptions o;
        o.worker_policy = policy.kind;
        o.worker_threads = policy.threads;
        o.workload = profile;
        return o;
      }());
  EXPECT_TRUE(t.add_file_with_permissions(P("/big"), data, 0600, false));
  Staged s{t.entries(), {}, t.commit_state().page_sequence};
  std::set<uint64_t> pages;
  const auto& big = t.entries().at(P("/big"));
  for (const auto& c : big.chunks) {
    for (const auto& seg : c.segments)
      pages.insert(seg.page_offset);
  }
  for (uint64_t at : pages) {
    auto page = t.read_page(at).value();
    for (const auto& o : page.objects) {
      auto bytes = o.payload.plain_bytes()->span();
      s.objects.emplace_back(at, o.id, o.kind, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
  }
  return s;
}

TEST(FileWrite, ParallelOutputEqualsSequential) {
  // Mixed content: compressible and incompressible pieces, and a short last piece.
  auto data = text_bytes(11 * kMi + 12345);
  auto noise = random_bytes(3 * kMi, 2);
  std::copy(noise.begin(), noise.end(), data.begin() + 4 * kMi);
  // Under bulk import full pages go to storage while workers are still compressing.
  for (auto profile : {WorkloadProfile::Interactive, WorkloadProfile::BulkImport}) {
    const Staged sequential = import_with(WorkerPolicy::single(), data, profile);
    for (uint64_t jobs : {2u, 8u}) {
      const Staged parallel = import_with(WorkerPolicy::with_threads(jobs), data, profile);
      EXPECT_EQ(parallel.entries, sequential.entries) << jobs;
      EXPECT_EQ(parallel.objects, sequential.objects) << jobs;
      EXPECT_EQ(parallel.sequence, sequential.sequence) << jobs;
    }
  }
}

TEST(FileWrite, ParallelWriterEdgeSources) {
  Tarnel t = fresh();
  // An empty source: one chunk of length 0 with one segment of length 0.
  VectorSource empty({});
  auto none = FileAdder(t).write_parallel(P("/e"), empty, 0600, 8);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->size, 0u);
  ASSERT_EQ(none->chunks.size(), 1u);
  ASSERT_EQ(none->chunks[0].segments.size(), 1u);
  EXPECT_EQ(none->chunks[0].length, 0u);
  // More workers than pieces, and a source that trickles in small reads.
  auto data = text_bytes(3 * kMi);
  VectorSource trickle(data, 65536);
  auto three = FileAdder(t).write_parallel(P("/t"), trickle, 0600, 8);
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->size, 3 * kMi);
  ASSERT_EQ(three->chunks.size(), 2u);
  EXPECT_LT(three->chunks[0].frame_id, three->chunks[1].frame_id);
  EXPECT_GT(t.import_stats().compression_nanos, 0u);
}

// Lending the caller's bytes to the workers is the parallel road's read of the source: its
// time is counted as the sequential road's copy is.
TEST(FileWrite, SourceReadTimeIsCountedOnEitherRoad) {
  const auto data = text_bytes(5 * kMi);
  for (auto policy : {WorkerPolicy::single(), WorkerPolicy::with_threads(2)}) {
    SCOPED_TRACE(policy.effective_jobs());
    Tarnel t = fresh(policy);
    ASSERT_TRUE(t.add_file_with_permissions(P("/big"), data, 0600, false));
    EXPECT_GT(t.import_stats().source_read_nanos, 0u);
  }
}

TEST(FileWrite, BatchPreparationIsTheSameOnWorkers) {
  const auto a = text_bytes(5000);
  const auto b = random_bytes(7000, 3);
  const TarnelPath pa = P("/a"), pb = P("/b");
  std::vector<std::vector<files::CompressionFrameWrite>> batches = {
      {{&pa, a, a.size(), 0, 0600}},
      {{&pb, b, b.size(), 0, 0600}, {&pa, a, a.size(), 0, 0600}},
      {{&pb, {}, 0, 0, 0600}}};
  auto one = files::prepare_compression_frame_batches(batches, 1, 1).value();
  auto many = files::prepare_compression_frame_batches(batches, 1, 8).value();
  ASSERT_EQ(one.size(), 3u);
  ASSERT_EQ(many.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(one[i].slices, many[i].slices);
    EXPECT_EQ(one[i].checksum, many[i].checksum);
    EXPECT_EQ(one[i].codec, many[i].codec);
    EXPECT_TRUE(std::ranges::equal(one[i].stored_bytes(), many[i].stored_bytes()));
  }
  EXPECT_EQ(many[1].slices[1].frame_offset, 7000u);
  EXPECT_EQ(many[2].plain_length, 0u);
}

// Writes that follow each other in memory are compressed where they lie; any other layout is
// gathered first. Either way the frame is that of the writes' bytes in write order.
TEST(FileWrite, AFrameIsTheSameWhereverItsWritesLie) {
  const auto text = text_bytes(300000);
  std::vector<uint8_t> block = random_bytes(20000, 5);
  block.insert(block.end(), text.begin(), text.end());
  const std::span<const uint8_t> all(block);
  const auto a = all.first(20000), b = all.subspan(20000, 100000), c = all.subspan(120000);
  const std::span<const uint8_t> none;
  const std::span<const uint8_t> empty_elsewhere = std::span(text).first(0);
  const TarnelPath pa = P("/a"), pb = P("/b"), pc = P("/c"), pe = P("/e");
  struct Case {
    const char* what;
    std::vector<std::pair<const TarnelPath*, std::span<const uint8_t>>> writes;
  };
  const Case cases[] = {
      {"one write", {{&pa, all}}},
      {"adjacent", {{&pa, a}, {&pb, b}, {&pc, c}}},
      {"adjacent with empty files among them",
       {{&pe, none}, {&pa, a}, {&pe, empty_elsewhere}, {&pb, b}, {&pe, none}, {&pc, c}}},
      {"only empty files", {{&pe, none}, {&pa, empty_elsewhere}}},
      {"adjacent but out of order", {{&pb, b}, {&pa, a}, {&pc, c}}},
      {"a gap between them", {{&pa, a}, {&pc, c}}},
      {"the same bytes twice", {{&pa, b}, {&pb, b}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<files::CompressionFrameWrite> writes;
    std::vector<std::vector<uint8_t>> copies;  // each write's bytes in a buffer of its own
    std::vector<uint8_t> plain;
    for (const auto& [path, data] : k.writes) {
      writes.push_back({path, data, data.size(), 0, 0600});
      copies.emplace_back(data.begin(), data.end());
      plain.insert(plain.end(), data.begin(), data.end());
    }
    std::vector<files::CompressionFrameWrite> copied = writes;
    for (size_t i = 0; i < copied.size(); ++i)
      copied[i].data = copies[i];
    for (uint32_t level : {1u, 3u}) {
      const auto lying = files::prepare_compression_frame(writes, level);
      const auto gathered = files::prepare_compression_frame(copied, level);
      EXPECT_EQ(lying.slices, gathered.slices);
      EXPECT_EQ(lying.checksum, gathered.checksum);
      EXPECT_EQ(lying.codec, gathered.codec);
      EXPECT_TRUE(std::ranges::equal(lying.stored_bytes(), gathered.stored_bytes()));
      EXPECT_EQ(lying.plain_length, plain.size());
      auto decoded = file_format::decode_compression_frame(lying.codec, lying.stored_bytes(),
                                                           lying.plain_length);
      ASSERT_TRUE(decoded);
      EXPECT_TRUE(std::ranges::equal(decoded->span(), plain));
    }
  }
}

TEST(FileWrite, WriteZeroesAppendsExactly) {
  std::vector<uint8_t> sink{1, 2};
  ASSERT_TRUE(files::write_zeroes(sink, 0));
  EXPECT_EQ(sink.size(), 2u);
  ASSERT_TRUE(files::write_zeroes(sink, 20000));
  ASSERT_EQ(sink.size(), 20002u);
  EXPECT_EQ(sink[1], 2);
  EXPECT_TRUE(std::all_of(sink.begin() + 2, sink.end(), [](uint8_t v) { return v == 0; }));
}

TEST(FileWrite, FilesReopenAfterCommit) {
  Tarnel t = fresh(WorkerPolicy::with_threads(2));
  ASSERT_TRUE(t.create_dir(P("/d"), false));
  const auto small = text_bytes(777);
  const auto big = text_bytes(5 * kMi + 3);
  const auto noise = random_bytes(kMi + 1, 4);
  ASSERT_TRUE(t.add_file_with_permissions(P("/d/small"), small, 0640, false));
  ASSERT_TRUE(t.add_file_with_permissions(P("/d/empty"), {}, 0600, false));
  ASSERT_TRUE(t.add_file_with_permissions(P("/big"), big, 0600, false));
  ASSERT_TRUE(t.add_file_with_permissions(P("/noise"), noise, 0600, false));
  // A symlink replaced by a file before its record was written stays a file.
  ASSERT_TRUE(t.add_symlink(P("/link"), P("/big"), false));
  ASSERT_TRUE(t.add_file_with_permissions(P("/link"), small, 0600, true));
  ASSERT_TRUE(t.commit());
  EXPECT_EQ(t.pending_small_file_count(), 0u);
  auto reopened = Tarnel::open_bytes_with_key_options(t.try_to_bytes().value(), kKey, {});
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  EXPECT_EQ(read_back(*reopened, "/d/small"), small);
  EXPECT_TRUE(read_back(*reopened, "/d/empty").empty());
  EXPECT_EQ(read_back(*reopened, "/big"), big);
  EXPECT_EQ(read_back(*reopened, "/noise"), noise);
  EXPECT_EQ(entry(*reopened, "/d/small").mode, 0640u);
  EXPECT_EQ(entry(*reopened, "/link").kind, toc::TocEntryKind::File);
  EXPECT_EQ(read_back(*reopened, "/link"), small);
}

TEST(FileWrite, FailedFlushKeepsTheFilesPending) {
  // Under bulk import a flush writes its pages at once, so a failing store fails it.
  Tarnel base = fresh();
  ASSERT_TRUE(base.commit());
  auto store = test_support::FailingStore::over_bytes(base.try_to_bytes().value(),
                                                      test_support::FaultOp::Write, 1);
  Tarnel t = open_bulk_over(store, WorkerPolicy::automatic());
  ASSERT_TRUE(t.add_file_with_permissions(P("/a"), text_bytes(50), 0600, false));
  ASSERT_TRUE(t.add_file_with_permissions(P("/b"), text_bytes(60), 0600, false));
  const auto free_before = t.space_state().free_space().slots();
  auto r = t.flush_pending_small_files();
  ASSERT_FALSE(r);
  EXPECT_TRUE(store->failed());
  EXPECT_EQ(t.pending_small_file_count(), 2u);
  EXPECT_EQ(t.pending_small_file_bytes(), 110u);
  EXPECT_TRUE(entry(t, "/a").chunks.empty());
  EXPECT_EQ(read_back(t, "/b"), text_bytes(60));
  EXPECT_EQ(t.space_state().free_space().slots(), free_before);
  // The next flush (the store fails only once) writes them.
  ASSERT_TRUE(t.flush_pending_small_files());
  EXPECT_EQ(entry(t, "/a").chunks.size(), 1u);
  EXPECT_EQ(read_back(t, "/a"), text_bytes(50));
}

// An add that fails has added nothing. Whichever add meets the failing write (one at the
// threshold, or one that takes in a background compression), the namespace, the pending files
// and the records queued for wiping are as they were before it; a replaced file still reads.
TEST(FileWrite, AnAddWhoseFlushFailsAddsNothing) {
  Tarnel base = fresh();
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(base.add_file_with_permissions(P("/old" + std::to_string(i)), text_bytes(3000),
                                               0600, false));
  }
  ASSERT_TRUE(base.commit());
  const auto image = base.try_to_bytes().value();
  for (auto policy : {WorkerPolicy::single(), WorkerPolicy::with_threads(2)}) {
    for (uint64_t nth : {1u, 2u}) {
      SCOPED_TRACE("jobs " + std::to_string(policy.effective_jobs()) + ", write " +
                   std::to_string(nth));
      auto store = test_support::FailingStore::over_bytes(image, test_support::FaultOp::Write, nth);
      Tarnel t = open_bulk_over(store, policy);
      bool failed = false;
      for (int i = 0; i < 40 && !failed; ++i) {
        // Every other add replaces a committed file, queueing its records for wiping.
        const bool replace = i % 2 == 1;
        const std::string path = (replace ? "/old" : "/f") + std::to_string(i);
        const auto entries = t.entries();
        const auto queued = t.space_state().pending_redactions();
        const size_t count = t.pending_small_file_count();
        const uint64_t bytes = t.pending_small_file_bytes();
        auto r = t.add_file_with_permissions(P(path), text_bytes(kMi - size_t(i)), 0600, replace);
        if (r) continue;
        failed = true;
        EXPECT_TRUE(store->failed());
        EXPECT_EQ(r.error().kind(), ErrorKind::Io) << r.error().message();
        EXPECT_TRUE(t.entries() == entries) << path << " was added after all";
        EXPECT_TRUE(t.space_state().pending_redactions() == queued) << path;
        EXPECT_EQ(t.pending_small_file_count(), count);
        EXPECT_EQ(t.pending_small_file_bytes(), bytes);
        if (replace) {
          EXPECT_TRUE(read_back(t, path) == text_bytes(3000)) << path << " lost";
        }
        // The store fails only once: everything still pending is written by the next flush.
        ASSERT_TRUE(t.flush_pending_small_files());
        EXPECT_EQ(t.pending_small_file_count(), 0u);
        EXPECT_TRUE(read_back(t, "/f0") == text_bytes(kMi));
      }
      EXPECT_TRUE(failed);
    }
  }
}

// Replacing a file that is still pending, with an add whose flush fails: the older pending
// content stays, as the only content the path ever had.
TEST(FileWrite, AReplacementOfAPendingFileWhoseFlushFailsKeepsTheOldContent) {
  Tarnel base = fresh();
  ASSERT_TRUE(base.commit());
  auto store = test_support::FailingStore::over_bytes(base.try_to_bytes().value(),
                                                      test_support::FaultOp::Write, 1);
  Tarnel t = open_bulk_over(store, WorkerPolicy::single());
  ASSERT_TRUE(t.add_file_with_permissions(P("/p"), text_bytes(1000), 0640, false));
  // Seven more MiB stay below the flush threshold; the eighth, replacing /p, reaches it.
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(
        t.add_file_with_permissions(P("/f" + std::to_string(i)), text_bytes(kMi), 0600, false));
  }
  const auto entries = t.entries();
  const uint64_t bytes = t.pending_small_file_bytes();
  auto r = t.add_file_with_permissions(P("/p"), text_bytes(kMi), 0600, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(store->failed());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io) << r.error().message();
  EXPECT_TRUE(t.entries() == entries);
  EXPECT_EQ(t.pending_small_file_count(), 8u);
  EXPECT_EQ(t.pending_small_file_bytes(), bytes);
  EXPECT_TRUE(read_back(t, "/p") == text_bytes(1000));
  ASSERT_TRUE(t.flush_pending_small_files());
  EXPECT_TRUE(read_back(t, "/p") == text_bytes(1000));
  EXPECT_EQ(t.entries().at(P("/p")).mode, 0640u);
}

// Memory that runs out inside a compression worker fails the call that handed the job out;
// the process goes on, nothing is added or flushed, and the same call then succeeds.
TEST(FileWrite, AnAllocationFailureInAWorkerIsTheCallsError) {
  struct Case {
    const char* what;
    WorkerPolicy policy;
    WorkloadProfile profile;
    std::function<void(Tarnel&)> setup;  // runs with the failure armed
    std::function<Status(Tarnel&)> call;
  } cases[] = {
      {"a large file's pieces", WorkerPolicy::with_threads(3), WorkloadProfile::Interactive,
       [](Tarnel&) {},
       [](Tarnel& t) {
         return t.add_file_with_permissions(P("/big"), random_bytes(7 * kMi, 1), 0600, false);
       }},
      {"small-file batches", WorkerPolicy::with_threads(3), WorkloadProfile::Interactive,
       [](Tarnel& t) {
         for (int i = 0; i < 4; ++i) {
           ASSERT_TRUE(t.add_file_with_permissions(P("/s" + std::to_string(i)),
                                                   random_bytes(5000, uint32_t(i)), 0600, false));
         }
       },
       [](Tarnel& t) { return t.flush_pending_small_files(); }},
      {"a background flush", WorkerPolicy::with_threads(2), WorkloadProfile::BulkImport,
       [](Tarnel& t) { fill_to_threshold(t); },
       [](Tarnel& t) { return t.flush_pending_small_files(); }},
  };
  for (const auto& c : cases) {
    for (uint64_t nth : {1u, 2u}) {
      SCOPED_TRACE(std::string(c.what) + ", job " + std::to_string(nth));
      Tarnel t = fresh(c.policy, c.profile);
      Status r;
      EntryTable before;
      size_t pending = 0;
      {
        test_support::WorkerAllocationFailure failing(nth);
        ASSERT_NO_FATAL_FAILURE(c.setup(t));
        before = t.entries();
        pending = t.pending_small_file_count();
        r = c.call(t);
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::Io);
      EXPECT_NE(r.error().message().find("compression worker stopped unexpectedly"),
                std::string::npos)
          << r.error().message();
      EXPECT_TRUE(t.entries() == before);
      EXPECT_EQ(t.pending_small_file_count(), pending);
      ASSERT_TRUE(c.call(t));
      EXPECT_EQ(t.pending_small_file_count(), 0u);
      for (const auto& [path, e] : t.entries())
        EXPECT_FALSE(e.chunks.empty()) << path.text();
    }
  }
  // Preparing batches apart from a writer fails the same way.
  const auto data = text_bytes(5000);
  const TarnelPath a = P("/a"), b = P("/b");
  const std::vector<std::vector<files::CompressionFrameWrite>> batches = {
      {{&a, data, data.size(), 0, 0600}}, {{&b, data, data.size(), 0, 0600}}};
  test_support::WorkerAllocationFailure failing(1);
  auto frames = files::prepare_compression_frame_batches(batches, 1, 2);
  ASSERT_FALSE(frames);
  EXPECT_EQ(frames.error().kind(), ErrorKind::Io);
}

TEST(FileWrite, FailedLargeReplaceKeepsTheOldFile) {
  Tarnel base = fresh();
  const auto old = text_bytes(3 * kMi);
  ASSERT_TRUE(base.add_file_with_permissions(P("/f"), old, 0600, false));
  ASSERT_TRUE(base.commit());
  // The first write, or one while workers are still compressing later pieces, fails.
  for (uint64_t nth : {1u, 3u}) {
    SCOPED_TRACE(nth);
    auto store = test_support::FailingStore::over_bytes(base.try_to_bytes().value(),
                                                        test_support::FaultOp::Write, nth);
    Tarnel t = open_bulk_over(store, WorkerPolicy::with_threads(8));
    const TocEntry before = entry(t, "/f");
    auto r = t.add_file_with_permissions(P("/f"), random_bytes(24 * kMi, 5), 0600, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_EQ(entry(t, "/f"), before);
    EXPECT_TRUE(t.space_state().pending_redactions().empty());
    EXPECT_EQ(read_back(t, "/f"), old);
  }
}

TEST(FileWrite, ContentReplacedBeforeCommitIsNotWritten) {
  // Staged content that is replaced or deleted before the commit never reaches the file.
  for (bool replace : {true, false}) {
    Tarnel t = fresh();
    ASSERT_TRUE(t.commit());
    ASSERT_TRUE(t.add_file_with_permissions(P("/f"), random_bytes(3 * kMi, 5), 0600, false));
    const uint64_t old_page = entry(t, "/f").chunks.at(0).segments.at(0).page_offset;
    const auto final_bytes = random_bytes(3 * kMi, 6);
    if (replace) {
      ASSERT_TRUE(t.add_file_with_permissions(P("/f"), final_bytes, 0600, true));
    } else {
      ASSERT_TRUE(t.delete_entry(P("/f")));
    }
    ASSERT_TRUE(t.commit());
    const auto image = t.try_to_bytes().value();
    // The freed range may take this commit's small metadata pages (the contents leaf) at its
    // start; past the first 128 KiB nothing may be left of the old content.
    if (old_page + 131072 < image.size()) {
      const auto end = std::min<size_t>(image.size(), old_page + 3 * kMi);
      EXPECT_TRUE(std::all_of(image.begin() + static_cast<ptrdiff_t>(old_page + 131072),
                              image.begin() + static_cast<ptrdiff_t>(end),
                              [](uint8_t b) { return b == 0; }))
          << "replace " << replace;
    }
    if (replace) {
      EXPECT_EQ(read_back(t, "/f"), final_bytes);
    }
  }
}

TEST(FileWrite, LargestStorableFileSizeIsEnforcedAtAdd) {
  const TarnelPath path = P("/f");
  const uint64_t max = files::max_storable_file_size(path, 0600);
  std::printf("largest storable file at /f: %llu bytes\n", static_cast<unsigned long long>(max));
  EXPECT_TRUE(files::large_file_entry_fits(path, max, 0600));
  EXPECT_FALSE(files::large_file_entry_fits(path, max + 1, 0600));
  EXPECT_GT(max, uint64_t{2} << 30);  // more than 2 GiB
  // The longest path and a mode that must be stored still leave more than 2 GiB.
  std::string longest;
  while (longest.size() + 256 <= model::kMaxPathBytes)
    longest += "/" + std::string(255, 'x');
  const uint64_t floor = files::max_storable_file_size(P(longest), 0777);
  std::printf("largest storable file at a %zu-byte path: %llu bytes\n", longest.size(),
              static_cast<unsigned long long>(floor));
  EXPECT_LT(floor, max);
  EXPECT_GT(floor, uint64_t{2} << 30);

  // The bound holds for a real entry: a written file's leaf is never wider.
  Tarnel t = fresh();
  ASSERT_TRUE(t.add_file_with_permissions(path, random_bytes(5 * kMi, 7), 0600, false));
  const TocEntry& real = entry(t, "/f");
  EXPECT_LE(toc::encoded_toc_entries_len(std::span(&real, 1)) + toc::kNodeHeaderSize,
            files::widest_large_file_entry_len(path, real.size, 0600));

  // One byte more is refused before anything is read or written; the pages are never touched.
  const size_t len = static_cast<size_t>(max + 1);
  void* map = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  Tarnel u = fresh();
  const auto seq = u.commit_state().page_sequence;
  auto r = u.add_file_with_permissions(
      path, std::span<const uint8_t>(static_cast<const uint8_t*>(map), len), 0600, false);
  munmap(map, len);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::SecurityLimitExceeded);
  EXPECT_EQ(r.error().text(), "TOC entry exceeds maximum page size");
  EXPECT_EQ(u.commit_state().page_sequence, seq);
  EXPECT_FALSE(u.exists(path));
}

// An import with three background compressions in flight, whose writes, or its compression
// jobs' memory, fail one at a time: the add that meets the failure adds nothing, every add that
// succeeded before or after it stays, and the commit that follows holds exactly those files.
TEST(FileWrite, AnImportWithCompressionsInFlightKeepsEveryAddThatSucceededWhateverFails) {
  Tarnel base = fresh();
  for (int d = 0; d < 4; ++d)
    ASSERT_TRUE(base.create_dir(P("/d" + std::to_string(d)), false));
  ASSERT_TRUE(base.commit());
  const auto image = base.try_to_bytes().value();
  // Small files that do not compress, enough for several flushes, and large files among them.
  struct Add {
    std::string path;
    std::vector<uint8_t> bytes;
  };
  std::vector<Add> adds;
  for (uint32_t i = 0; i < 120; ++i) {
    const size_t n = i % 37 == 5 ? 2 * kMi + 3 * i : 200000 + 997 * i;
    adds.push_back({"/d" + std::to_string(i % 4) + "/f" + std::to_string(i), random_bytes(n, i)});
  }
  uint64_t most_in_flight = 0;
  // nth: the write to fail; job: the compression job whose memory runs out; met: whether the
  // run met a failure.
  auto run = [&](test_support::FaultOp op, uint64_t nth, uint64_t job, uint64_t* writes,
                 bool* met) {
    auto store = test_support::FailingStore::over_bytes(image, op, nth);
    std::optional<test_support::WorkerAllocationFailure> no_memory;
    if (job != 0) no_memory.emplace(job);
    Tarnel t = open_bulk_over(store, WorkerPolicy::with_threads(4));
    t.install_owner_signing_key(keys::OwnerSigningKeyPair::generate().value());
    std::map<std::string, const std::vector<uint8_t>*> added;
    int failures = 0;
    for (const Add& a : adds) {
      const auto before = t.entries();
      const size_t pending = t.pending_small_file_count();
      auto r = t.add_file_with_permissions(P(a.path), a.bytes, 0600, false);
      most_in_flight = std::max(most_in_flight, t.background_flush_bytes());
      if (r) {
        added[a.path] = &a.bytes;
        continue;
      }
      ++failures;
      EXPECT_TRUE(t.entries() == before) << a.path << ": " << r.error().message();
      EXPECT_EQ(t.pending_small_file_count(), pending) << a.path;
    }
    auto committed = t.commit();
    // A failure from the header on leaves the handle refusing; the file then holds the last
    // commit or this one, whole.
    bool either = false;
    if (!committed) {
      ++failures;
      either = t.failed_write().has_value();
      if (!either) committed = t.commit();
    }
    ASSERT_TRUE(committed || either) << committed.error().message();
    if (writes != nullptr) *writes = store->writes();
    EXPECT_LE(failures, 1);
    if (nth != 0) {
      EXPECT_EQ(failures, 1);
    }
    *met = failures != 0;
    auto back = Tarnel::open_bytes_with_key_options(
        static_cast<storage::MemoryStore&>(store->inner()).bytes(), kKey, {});
    ASSERT_TRUE(back) << back.error().message();
    size_t files = 0;
    for (const auto& [path, e] : back->entries())
      files += e.kind == toc::TocEntryKind::File ? 1 : 0;
    if (either && files == 0) return;
    EXPECT_EQ(files, added.size());
    for (const auto& [path, bytes] : added)
      ASSERT_EQ(read_back(*back, path), *bytes) << path;
  };
  uint64_t writes = 0;
  bool met = false;
  ASSERT_NO_FATAL_FAILURE(run(test_support::FaultOp::Write, 0, 0, &writes, &met));
  ASSERT_GE(most_in_flight, 3 * files::kBulkImportPendingThreshold);
  // A write cut short needs room the file lacks: never the header's, which lies at its start.
  // Every write fails in turn, and every third is cut short.
  for (const auto op : {test_support::FaultOp::Write, test_support::FaultOp::ShortWrite}) {
    const bool cut = op == test_support::FaultOp::ShortWrite;
    for (uint64_t n = cut ? 2 : 1; n <= (cut ? writes - 1 : writes); n += cut ? 3 : 1) {
      SCOPED_TRACE((op == test_support::FaultOp::Write ? "write " : "short write ") +
                   std::to_string(n));
      ASSERT_NO_FATAL_FAILURE(run(op, n, 0, nullptr, &met));
    }
  }
  // Each compression job in turn, until one beyond the last.
  for (uint64_t job = 1; met; ++job) {
    SCOPED_TRACE("compression job " + std::to_string(job));
    ASSERT_NO_FATAL_FAILURE(run(test_support::FaultOp::Write, 0, job, nullptr, &met));
  }
}

// Files replaced, removed and renamed while the batches that hold them are still being
// compressed: whatever order the flushes finish in, every path reads what was put there last,
// before and after each commit and once reopened.
TEST(FileWrite, ChangesToFilesInFlightReadAsAPlainModel) {
  Tarnel t = fresh(WorkerPolicy::with_threads(4), WorkloadProfile::BulkImport);
  t.install_owner_signing_key(keys::OwnerSigningKeyPair::generate().value());
  for (int d = 0; d < 3; ++d)
    ASSERT_TRUE(t.create_dir(P("/d" + std::to_string(d)), false));
  std::map<std::string, std::vector<uint8_t>> model;
  std::mt19937 rng(20261217);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  auto any_name = [&] { return "/d" + std::to_string(pick(3)) + "/f" + std::to_string(pick(400)); };
  auto held_name = [&] {
    auto it = model.begin();
    std::advance(it, pick(static_cast<uint32_t>(model.size())));
    return it->first;
  };
  auto expect_model = [&](const TarnelCore& h, const std::string& when) {
    size_t files = 0;
    for (const auto& [path, e] : h.entries())
      files += e.kind == toc::TocEntryKind::File ? 1 : 0;
    ASSERT_EQ(files, model.size()) << when;
    for (const auto& [path, bytes] : model)
      ASSERT_EQ(read_back(h, path), bytes) << when << ": " << path;
  };
  uint64_t most_in_flight = 0;
  for (int step = 1; step <= 600; ++step) {
    // A removal or a rename of a file still pending waits for the flushes in flight, so they
    // come seldom; replacements of files in flight come often.
    const uint32_t op = pick(50);
    const std::string what = std::to_string(step);
    if (op < 48 || model.empty()) {
      const std::string path = op < 16 && !model.empty() ? held_name() : any_name();
      const size_t n = pick(50) == 0 ? 2 * kMi + pick(1000) : 100000 + pick(300000);
      auto bytes = random_bytes(n, static_cast<uint32_t>(step));
      ASSERT_TRUE(t.add_file_with_permissions(P(path), bytes, 0600, model.contains(path))) << what;
      model[path] = std::move(bytes);
    } else if (op < 49) {
      const std::string path = held_name();
      ASSERT_TRUE(t.delete_entry(P(path))) << what;
      model.erase(path);
    } else {
      const std::string from = held_name(), to = any_name();
      if (model.contains(to)) continue;
      ASSERT_TRUE(t.rename(P(from), P(to))) << what;
      model[to] = std::move(model.at(from));
      model.erase(from);
    }
    most_in_flight = std::max(most_in_flight, t.background_flush_bytes());
    if (step % 150 == 0) {
      ASSERT_NO_FATAL_FAILURE(expect_model(t, "before commit " + what));
      ASSERT_TRUE(t.commit()) << what;
      ASSERT_NO_FATAL_FAILURE(expect_model(t, "after commit " + what));
      auto back = Tarnel::open_bytes_with_key_options(t.try_to_bytes().value(), kKey, {});
      ASSERT_TRUE(back) << back.error().message();
      ASSERT_NO_FATAL_FAILURE(expect_model(*back, "reopened after " + what));
    }
  }
  // Replacements met more than one flush in flight.
  EXPECT_GE(most_in_flight, 2 * files::kBulkImportPendingThreshold);
}

// An import of tiny files, flushed by their count several times over, whose commit's writes, or
// its compression jobs' memory, fail one at a time: as with flushes by bytes, the add that meets
// the failure adds nothing, every other add stays, and the commit holds exactly those files.
TEST(FileWrite, AnImportFlushedByCountKeepsEveryAddThatSucceededWhateverFails) {
  Tarnel base = fresh();
  ASSERT_TRUE(base.create_dir(P("/d"), false));
  ASSERT_TRUE(base.commit());
  const auto image = base.try_to_bytes().value();
  const size_t count = 2 * files::kBulkImportPendingFiles + 100;
  auto content = [](size_t i) {
    std::vector<uint8_t> bytes(8);
    for (size_t k = 0; k < bytes.size(); ++k)
      bytes[k] = static_cast<uint8_t>((i >> (8 * (k % 4))) + k);
    return bytes;
  };
  auto name = [](size_t i) { return "/d/f" + std::to_string(i); };
  auto run = [&](test_support::FaultOp op, uint64_t nth, uint64_t job, bool* met) {
    auto store = test_support::FailingStore::over_bytes(image, op, nth);
    std::optional<test_support::WorkerAllocationFailure> no_memory;
    if (job != 0) no_memory.emplace(job);
    Tarnel t = open_bulk_over(store, WorkerPolicy::with_threads(4));
    t.install_owner_signing_key(keys::OwnerSigningKeyPair::generate().value());
    std::vector<bool> added(count, false);
    size_t added_count = 0;
    int failures = 0;
    uint64_t most_in_flight = 0;
    for (size_t i = 0; i < count; ++i) {
      const size_t entries = t.entries().size();
      const size_t pending = t.pending_small_file_count();
      auto r = t.add_file_with_permissions(P(name(i)), content(i), 0600, false);
      most_in_flight = std::max(most_in_flight, t.background_flush_files());
      if (r) {
        added[i] = true;
        ++added_count;
        continue;
      }
      ++failures;
      EXPECT_EQ(t.entries().size(), entries) << name(i) << ": " << r.error().message();
      EXPECT_FALSE(t.exists(P(name(i))));
      EXPECT_EQ(t.pending_small_file_count(), pending) << name(i);
    }
    if (nth == 0 && job == 0) {
      EXPECT_GE(most_in_flight, files::kBulkImportPendingFiles);
    }
    auto committed = t.commit();
    bool either = false;
    if (!committed) {
      ++failures;
      either = t.failed_write().has_value();
      if (!either) committed = t.commit();
    }
    ASSERT_TRUE(committed || either) << committed.error().message();
    EXPECT_LE(failures, 1);
    if (nth != 0) {
      EXPECT_EQ(failures, 1);
    }
    *met = failures != 0;
    auto back = Tarnel::open_bytes_with_key_options(
        static_cast<storage::MemoryStore&>(store->inner()).bytes(), kKey, {});
    ASSERT_TRUE(back) << back.error().message();
    size_t files = 0;
    for (const auto& [path, e] : back->entries())
      files += e.kind == toc::TocEntryKind::File ? 1 : 0;
    if (either && files == 0) return;
    ASSERT_EQ(files, added_count);
    for (size_t i = 0; i < count; ++i) {
      if (added[i]) {
        ASSERT_EQ(read_back(*back, name(i)), content(i)) << name(i);
      }
    }
  };
  // The flushes' frames wait in the page cache, so the commit makes every write: its first
  // two fail, whole or cut short (the other sweeps fail the rest of a commit's writes).
  bool met = false;
  ASSERT_NO_FATAL_FAILURE(run(test_support::FaultOp::Write, 0, 0, &met));
  ASSERT_FALSE(met);
  for (const auto op : {test_support::FaultOp::Write, test_support::FaultOp::ShortWrite}) {
    const bool cut = op == test_support::FaultOp::ShortWrite;
    for (uint64_t n = cut ? 2 : 1; n <= 2; ++n) {
      SCOPED_TRACE((cut ? "short write " : "write ") + std::to_string(n));
      ASSERT_NO_FATAL_FAILURE(run(op, n, 0, &met));
    }
  }
  // The first compression jobs, then one in seven, until one beyond the last.
  for (uint64_t job = 1; met; job += job < 3 ? 1 : 7) {
    SCOPED_TRACE("compression job " + std::to_string(job));
    ASSERT_NO_FATAL_FAILURE(run(test_support::FaultOp::Write, 0, job, &met));
  }
}

// Under bulk import borrowed bytes are copied into blocks shared by the files added next; every
// file keeps its own bytes through a reused caller buffer, flushes in flight, replacements,
// removals and renames, and reads the same after the commit.
TEST(FileWrite, BulkImportCopiesOfBorrowedBytesStayEachFilesOwn) {
  for (auto policy : {WorkerPolicy::single(), WorkerPolicy::with_threads(4)}) {
    Tarnel t = fresh(policy, WorkloadProfile::BulkImport);
    t.install_owner_signing_key(keys::OwnerSigningKeyPair::generate().value());
    std::map<std::string, std::vector<uint8_t>> model;
    std::vector<uint8_t> buffer;  // the caller's, overwritten after every add
    // Sizes that fill a 2 MiB block exactly, pass it by one byte, and run past the pending
    // threshold several times over.
    std::vector<size_t> sizes = {0, 1, kMi, kMi, kMi - 1, kMi, 2, 4096};
    for (size_t i = 0; i < 400; ++i)
      sizes.push_back(1000 + (i * 7919) % 200000);
    for (size_t i = 0; i < sizes.size(); ++i) {
      const std::string path = "/f" + std::to_string(i % 300);
      auto bytes = random_bytes(sizes[i], static_cast<uint32_t>(i + 1));
      buffer = bytes;
      ASSERT_TRUE(t.add_file_with_permissions(P(path), buffer, 0600, model.contains(path))) << i;
      std::fill(buffer.begin(), buffer.end(), uint8_t{0});
      model[path] = std::move(bytes);
      if (i % 97 == 50) {
        ASSERT_TRUE(t.delete_entry(P(path)));
        model.erase(path);
      } else if (i % 89 == 40 && !model.contains("/moved" + std::to_string(i))) {
        ASSERT_TRUE(t.rename(P(path), P("/moved" + std::to_string(i))));
        model["/moved" + std::to_string(i)] = std::move(model.at(path));
        model.erase(path);
      }
    }
    for (const auto& [path, bytes] : model)
      ASSERT_EQ(read_back(t, path), bytes) << "before commit: " << path;
    ASSERT_TRUE(t.commit());
    auto back = Tarnel::open_bytes_with_key_options(t.try_to_bytes().value(), kKey, {});
    ASSERT_TRUE(back) << back.error().message();
    for (const auto& [path, bytes] : model)
      ASSERT_EQ(read_back(*back, path), bytes) << "reopened: " << path;
  }
}

}  // namespace
}  // namespace tarnel::engine
