// Recovery of damaged copies of a real two-commit container: what the analysis reports as
// intact, partial and corrupt for damage to each of its structures, and what salvage brings
// back of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/damaged_image.h"
#include "support/fault_store.h"
#include "tarnel_api/file_format/commit_root.h"
#include "tarnel_api/file_format/header.h"
#include "tarnel_api/file_format/key_directory.h"
#include "tarnel_api/file_format/page_scanner.h"
#include "tarnel_api/recovery/recovery_analysis.h"
#include "tarnel_api/recovery/salvage.h"
#include "tarnel_api/storage/storage_image.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::recovery {
namespace {

using file_format::RecordKind;
using test_support::check_recovered_image;
using test_support::damage_fixture;
using test_support::damage_fixture_key;
using test_support::SeenTree;

// Where the fixture's structures lie, found by scanning its intact image.
struct Layout {
  // Page offsets into the fixture's image. 0 means the scan found no such structure, so tests
  // assert that an offset is nonzero before they damage something relative to it.
  uint64_t newest_root = 0, older_root = 0;
  uint64_t newest_auth = 0;
  uint64_t newest_toc = 0;
  uint64_t free_index = 0;
  uint64_t symlink = 0;
  uint64_t big_frame = 0;  // the page of /big.bin's only segment
  uint64_t variable_root = 0;
  uint64_t form_root = 0;
  std::vector<uint64_t> key_directories;
  // Linear search over the scanned records. It gives 0 for an offset where the scan reported no
  // record, and callers must handle that themselves, as the zero lambda in damage_cases does.
  uint64_t page_size_at(uint64_t offset) const {
    for (const auto& [at, size] : page_sizes)
      if (at == offset) return size;
    return 0;
  }
  std::vector<std::pair<uint64_t, uint64_t>> page_sizes;
};

// Built on first use and then shared by the tests as a const reference. The offsets hold only for
// the unchanged fixture image, so tests copy that image, damage the copy, and keep using these
// offsets.
const Layout& layout() {
  static const Layout l = [] {
    Layout out;
    const auto& f = damage_fixture();
    file_format::MemoryImage image(f.image);
    auto scanner = file_format::PageScanner::create(image, damage_fixture_key()).value();
    // Each candidate is taken only when its sequence is strictly greater than the one held,
    // starting from 0. Among records of equal sequence the first one scanned stays, and a record
    // with sequence 0 would not be picked.
    uint64_t newest_root_seq = 0, newest_auth_seq = 0, newest_toc_seq = 0;
    const auto scan = scanner.scan_records().value();
    for (const auto& r : scan.records) {
      out.page_sizes.emplace_back(r.place.page_offset, r.place.page_size);
      switch (r.place.kind) {
        case RecordKind::CommitRoot:
          if (r.place.sequence > newest_root_seq) {
            out.older_root = out.newest_root;
            out.newest_root = r.place.page_offset;
            newest_root_seq = r.place.sequence;
          }
          break;
        case RecordKind::CommitAuth:
          if (r.place.sequence > newest_auth_seq) {
            out.newest_auth = r.place.page_offset;
            newest_auth_seq = r.place.sequence;
          }
          break;
        case RecordKind::TocNode:
          if (r.place.sequence > newest_toc_seq) {
            out.newest_toc = r.place.page_offset;
            newest_toc_seq = r.place.sequence;
          }
          break;
        case RecordKind::FreeIndexNode:
          // No sequence is compared here or for the symlink, so if the scan met several such
          // records the last one would win.
          out.free_index = r.place.page_offset;
          break;
        case RecordKind::Symlink:
          out.symlink = r.place.page_offset;
          break;
        case RecordKind::FileData: {
          // Frames are told apart by content: the payload carries the paths of its files as plain
          // text once the scanner has opened it, so a substring search finds the frame of a given
          // file.
          const std::string_view text(reinterpret_cast<const char*>(r.payload.data()),
                                      r.payload.size());
          if (text.find("/big.bin") != std::string_view::npos) out.big_frame = r.place.page_offset;
          break;
        }
        default:
          break;
      }
    }
    // The scan gives only the place of a page, not its role. Which pages are the roots of the
    // variable and form trees is known only from the decoded newest commit root, so this must
    // follow the loop.
    auto root = file_format::decode_commit_root(
                    scanner.commit_root_payload_at(out.newest_root).value().span())
                    .value();
    out.variable_root = root.variable_root;
    out.form_root = root.form_root;
    for (const auto& dir : file_format::scan_key_directories(f.image, std::nullopt))
      out.key_directories.push_back(dir.page_offset);
    return out;
  }();
  return l;
}

// Keeps the order of the report. The tests compare it with vectors, so the order of the entries is
// checked along with their paths.
std::vector<std::string> paths_of(const RecoveryReport& report) {
  std::vector<std::string> out;
  for (const auto& e : report.entries)
    out.push_back(e.path.text());
  return out;
}

std::vector<std::string> live_paths(const SeenTree& tree) {
  std::vector<std::string> out;
  for (const auto& [path, seen] : tree)
    out.push_back(path);
  return out;
}

// A page of the intact image, copied to the image's end.
void append_copy(std::vector<uint8_t>& image, uint64_t at, uint64_t size) {
  // The page is first copied out into its own vector. Inserting a range of a vector into that same
  // vector is not allowed, since growth can move the storage the iterators point to.
  const std::vector<uint8_t> page(image.begin() + static_cast<ptrdiff_t>(at),
                                  image.begin() + static_cast<ptrdiff_t>(at + size));
  image.insert(image.end(), page.begin(), page.end());
}

TEST(Recovery, AnIntactImageReportsItsNewestCommit) {
  const auto& f = damage_fixture();
  const RecoveryReport report = recover_bytes(f.image, damage_fixture_key());
  EXPECT_EQ(paths_of(report), live_paths(f.second));
  for (const auto& entry : report.entries) {
    const auto& seen = f.second.at(entry.path.text());
    EXPECT_EQ(entry.permissions, seen.mode) << entry.path.text();
    // The report numbers its kinds one lower than TocEntryKind, so a report kind of 0 is compared
    // with the entry kind of value 1. Reordering either enum breaks this match.
    EXPECT_EQ(static_cast<toc::TocEntryKind>(entry.kind + 1), seen.kind) << entry.path.text();
  }
  // Directories and links count as intact entries too, not just files, which is why the size of
  // the whole tree is expected.
  EXPECT_EQ(report.intact_count, f.second.size());
  EXPECT_EQ(report.partial_count, 0u);
  EXPECT_EQ(report.corrupt_record_count, 0u);
  EXPECT_TRUE(report.latest_contents_tree_intact);
  EXPECT_TRUE(report.variables_recovered);
  EXPECT_EQ(report.variable_count, f.second_variables.values.size());
  EXPECT_TRUE(report.forms_recovered);
  // One form type (in two revisions) and three records.
  EXPECT_EQ(report.form_definition_count, 1u);
  EXPECT_EQ(report.form_item_count, 3u);
  EXPECT_EQ(check_recovered_image(f.image), "");
}

// One kind of damage to one structure, and the report it must give.
struct DamageCase {
  std::string name;
  // Edits a private copy of the image in place and may change its length: one case cuts it short
  // and another appends a page.
  std::function<void(std::vector<uint8_t>&)> damage;
  // Paths in the order the report lists them. Its size is also the expected intact_count, so a
  // partial file must not appear here.
  std::vector<std::string> intact;
  uint64_t partial;
  uint64_t corrupt;
  // Expected latest_contents_tree_intact. It is false as soon as the header fails, even where all
  // the newest paths are found.
  bool latest;
  bool variables;
};

// Must stay sorted by path, as the comparison with the report is element by element.
const std::vector<std::string> kNewest = {"/big.bin",   "/docs", "/docs/a.txt", "/docs/b.bin",
                                          "/docs/link", "/new",  "/new/c.txt",  "/new/renamed.txt"};
// The first commit's tree, with what the second wrote taken from the scan: /gone.txt, which
// the second deleted, and /docs/old-name.txt, which it moved into a new frame under its new
// name, were wiped with it and do not read under the first commit's names.
const std::vector<std::string> kOlderAndNewer = {"/big.bin",    "/docs",           "/docs/a.txt",
                                                 "/docs/b.bin", "/docs/link",      "/empty",
                                                 "/new/c.txt",  "/new/renamed.txt"};

// Takes the list by value, so the shared constant is untouched. The path must match exactly:
// taking "/big.bin" from the eight paths of kNewest leaves seven, while a misspelt path would
// leave all eight.
std::vector<std::string> without(std::vector<std::string> paths, std::string_view gone) {
  std::erase(paths, std::string(gone));
  return paths;
}

std::vector<DamageCase> damage_cases() {
  const Layout& l = layout();
  // XOR with a nonzero mask surely changes the byte, whatever it held. Writing a fixed value could
  // by chance leave the image intact.
  auto flip = [](uint64_t at) { return [at](std::vector<uint8_t>& image) { image[at] ^= 0x10; }; };
  // The size is looked up when the damage is built, and offset and size are copied into the
  // returned lambda, so it can run after this function has returned.
  auto zero = [&l](uint64_t at) {
    return [at, size = l.page_size_at(at)](std::vector<uint8_t>& image) {
      // Where the scan gave no record for the offset, the size is 0 and 1024 bytes are cleared
      // instead.
      std::fill_n(image.begin() + static_cast<ptrdiff_t>(at), size == 0 ? 1024 : size, 0);
    };
  };
  auto zero_header = [](std::vector<uint8_t>& image) {
    std::fill_n(image.begin(), file_format::kFileHeaderSize, 0);
  };
  // The numbers after the paths are partial, corrupt, latest and variables. Damage to the header
  // adds nothing to corrupt, because it is not a record, but it clears latest. Losing the newest
  // commit gives one corrupt record and two partial files, the two that the second commit wiped.
  return {
      {"a destroyed header: the last signed commit is found by scanning", zero_header, kNewest, 0,
       0, false, true},
      {"a header failing its checksum", flip(70), kNewest, 0, 0, false, true},
      {"a damaged newest commit root: the commit before it, and from the scan what the newer "
       "one wrote; the file it deleted was wiped",
       flip(l.newest_root + 120), kOlderAndNewer, 2, 1, false, true},
      {"a damaged newest commit auth: the commit before it is the newest signed one",
       flip(l.newest_auth + 200), kOlderAndNewer, 2, 1, false, true},
      {"an image cut inside its newest commit auth",
       [&l](std::vector<uint8_t>& image) { image.resize(l.newest_auth + 500); }, kOlderAndNewer, 2,
       1, false, true},
      {"a damaged contents tree: the commit before it tells, and the scan what the newer one "
       "wrote",
       flip(l.newest_toc + 120), kOlderAndNewer, 2, 1, false, true},
      {"a damaged frame: its file is partial", flip(l.big_frame + 120),
       without(kNewest, "/big.bin"), 1, 1, true, true},
      {"a damaged frame with an intact copy of its segment elsewhere",
       [&l](std::vector<uint8_t>& image) {
         // The copy must be appended before the flip below, or it would carry the same damage. The
         // file then reads from the copy, yet the broken original still counts as one corrupt
         // record.
         append_copy(image, l.big_frame, l.page_size_at(l.big_frame));
         image[l.big_frame + 120] ^= 0x10;
       },
       kNewest, 0, 1, true, true},
      {"a damaged symlink record: the link is partial", flip(l.symlink + 120),
       without(kNewest, "/docs/link"), 1, 1, true, true},
      {"a damaged variable tree: the variables from the leaves the scan finds",
       flip(l.variable_root + 120), kNewest, 0, 1, true, true},
      {"a damaged free index counts and changes nothing else", flip(l.free_index + 120), kNewest, 0,
       1, true, true},
      {"a zeroed key-directory mirror", zero(l.key_directories.front()), kNewest, 0, 0, true, true},
      {"both mirrors zeroed and a header failing its checksum: its id bytes still open pages",
       [zero, &l](std::vector<uint8_t>& image) {
         // The zero lambda is captured by copy because it is local to this function, while the
         // layout may be held by reference because it is static.
         for (uint64_t at : l.key_directories)
           zero(at)(image);
         image[70] ^= 1;
       },
       kNewest, 0, 0, false, true},
  };
}

TEST(Recovery, EachDamageGivesExactlyItsReport) {
  ASSERT_NE(layout().big_frame, 0u);
  ASSERT_EQ(layout().key_directories.size(), 2u);
  const auto& f = damage_fixture();
  for (const DamageCase& c : damage_cases()) {
    // A fresh copy for each case, so that damages do not add up.
    std::vector<uint8_t> image = f.image;
    c.damage(image);
    const RecoveryReport report = recover_bytes(image, damage_fixture_key());
    EXPECT_EQ(paths_of(report), c.intact) << c.name;
    EXPECT_EQ(report.intact_count, c.intact.size()) << c.name;
    EXPECT_EQ(report.partial_count, c.partial) << c.name;
    EXPECT_EQ(report.corrupt_record_count, c.corrupt) << c.name;
    EXPECT_EQ(report.latest_contents_tree_intact, c.latest) << c.name;
    EXPECT_EQ(report.variables_recovered, c.variables) << c.name;
    EXPECT_EQ(check_recovered_image(image), "") << c.name;
  }
}

// The form tree stands apart: damaged, it takes the forms and nothing else with it, and salvage
// still brings back every entry and variable.
TEST(Recovery, ADamagedFormTreeLosesTheFormsAlone) {
  // With an offset of 0 the flip below would hit byte 120 of the image instead of the form tree.
  ASSERT_NE(layout().form_root, 0u);
  const auto& f = damage_fixture();
  std::vector<uint8_t> image = f.image;
  image[layout().form_root + 120] ^= 0x10;
  const RecoveryReport report = recover_bytes(image, damage_fixture_key());
  EXPECT_EQ(paths_of(report), kNewest);
  EXPECT_EQ(report.partial_count, 0u);
  EXPECT_EQ(report.corrupt_record_count, 1u);
  EXPECT_TRUE(report.latest_contents_tree_intact);
  EXPECT_TRUE(report.variables_recovered);
  // Forms differ from variables here: a damaged variable tree is made good from leaves found by
  // the scan, whereas a damaged form tree yields no form items.
  EXPECT_FALSE(report.forms_recovered);
  EXPECT_EQ(report.form_item_count, 0u);
  EXPECT_EQ(check_recovered_image(image), "");
}

// Cut at every structure boundary, with the header intact and damaged.
TEST(Recovery, TruncationAtEveryStructureBoundaryKeepsItsPromises) {
  const auto& f = damage_fixture();
  // The set drops duplicates. Besides the fixed cuts near the start, it holds the empty image and
  // the image short of its last byte.
  std::set<uint64_t> cuts{0, 1, 95, 96, 97, 191, 192, f.image.size() - 1};
  for (uint64_t p : f.structures) {
    // For each structure the three cuts leave nothing of it, a single byte, and a page header
    // without a body. The last cut relies on each structure being at least a page header long, or
    // the copy below would run past the image.
    cuts.insert(p);
    cuts.insert(p + 1);
    cuts.insert(p + file_format::kPageHeaderSize);
  }
  for (uint64_t n : cuts) {
    std::vector<uint8_t> cut(f.image.begin(), f.image.begin() + static_cast<ptrdiff_t>(n));
    EXPECT_EQ(check_recovered_image(cut), "") << "cut at " << n;
    // An empty cut has no first byte to damage, so it is simply checked twice.
    if (n > 0) cut[0] ^= 0x2f;
    EXPECT_EQ(check_recovered_image(cut), "") << "cut at " << n << ", header damaged";
  }
}

// A flipped byte in each field of every structure's header, its first body byte and its seal.
TEST(Recovery, FlippedBytesInEveryStructureKeepItsPromises) {
  const auto& f = damage_fixture();
  std::set<uint64_t> positions;
  for (uint64_t at = 0; at < file_format::kFileHeaderSize; at += 8)
    positions.insert(at);
  for (size_t p = 0; p < f.structures.size(); ++p) {
    const uint64_t start = f.structures[p];
    // A structure ends where the next one starts, and the last at the end of the image, so the
    // starts must be in ascending order.
    const uint64_t end = p + 1 < f.structures.size() ? f.structures[p + 1] : f.image.size();
    // Offsets beyond a short structure are skipped so as not to hit its neighbour. For one from
    // 192 to 256, 44 gives 236 and is kept, while 64 gives 256 and is dropped.
    for (uint64_t d : {0u, 12u, 16u, 24u, 44u, 64u, 96u, 200u})
      if (start + d < end) positions.insert(start + d);
    positions.insert(end - 1);
  }
  for (uint64_t at : positions) {
    std::vector<uint8_t> image = f.image;
    // Flips exactly one bit, chosen by position: byte 12 gives 12 % 8 = 4 and so mask 0x10.
    image[at] ^= static_cast<uint8_t>(1u << (at % 8));
    EXPECT_EQ(check_recovered_image(image), "") << "bit flip at byte " << at;
  }
}

TEST(Recovery, ATooShortKeyFindsNothingAndAWrongKeyOnlyCounts) {
  const auto& f = damage_fixture();
  // One byte below the 16 that salvage demands. Here a short key is not an error but gives the
  // default, empty report.
  EXPECT_EQ(recover_bytes(f.image, std::span(damage_fixture_key()).first(15)), RecoveryReport{});
  std::array<uint8_t, 32> wrong = damage_fixture_key();
  wrong[0] ^= 1;
  const RecoveryReport report = recover_bytes(f.image, wrong);
  EXPECT_TRUE(report.entries.empty());
  EXPECT_FALSE(report.variables_recovered);
  // Pages are still recognised under a wrong key but do not open, so they are counted as corrupt.
  // A lower bound is enough, as the exact number depends on the fixture.
  EXPECT_GT(report.corrupt_record_count, 10u);
  EXPECT_EQ(recover_bytes({}, damage_fixture_key()), RecoveryReport{});
}

TEST(Recovery, AFileIsReadInWindowsAsInMemory) {
  const auto& f = damage_fixture();
  std::vector<uint8_t> image = f.image;
  // Damaged on purpose, so that both ways of reading must also agree on partial and corrupt
  // counts.
  image[layout().big_frame + 120] ^= 0x10;
  storage::MemoryStore store(image);
  auto windows = storage::StorageImage::open(store).value();
  auto report = recover(windows, damage_fixture_key());
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(*report, recover_bytes(image, damage_fixture_key()));

  // A read that fails is that failure, never a report of damage.
  for (uint64_t n : {1u, 2u, 5u}) {
    // The n-th read fails. Opening must succeed even for n = 1, so the failure has to surface in
    // recover.
    auto failing = test_support::FailingStore::over_bytes(image, test_support::FaultOp::Read, n);
    auto reader = storage::StorageImage::open(*failing).value();
    auto failed = recover(reader, damage_fixture_key());
    ASSERT_FALSE(failed) << "read " << n;
    EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  }
}

TEST(Recovery, TheReportOfAHandleIsOfWhatIsOnDisk) {
  const auto& f = damage_fixture();
  auto t = engine::Tarnel::open_bytes_with_key_options(f.image, damage_fixture_key(), {}).value();
  // Staged but not committed, so the report must equal that of the original bytes.
  ASSERT_TRUE(t.add_file_with_permissions(model::TarnelPath::from_api("/staged", false).value(),
                                          std::vector<uint8_t>{1, 2, 3}, 0600, false));
  EXPECT_EQ(recovery_report(t), recover_bytes(f.image, damage_fixture_key()));

  // A store that fails to read gives one corrupt record.
  auto counting = test_support::FailingStore::over_bytes(f.image, test_support::FaultOp::Read, 0);
  // With 0 this store does not fail; it only counts how many reads opening takes.
  auto opened = engine::Tarnel::open_storage_with_secret_key(
      storage::StorageBackend(counting),
      page_api::SecureVec::try_from_slice(damage_fixture_key()).value(), {});
  ASSERT_TRUE(opened);
  // Fails on the first read after opening: if opening took 7 reads, the eighth fails. This relies
  // on both opens making the same number of reads.
  auto failing = test_support::FailingStore::over_bytes(f.image, test_support::FaultOp::Read,
                                                        counting->reads() + 1);
  auto broken = engine::Tarnel::open_storage_with_secret_key(
      storage::StorageBackend(failing),
      page_api::SecureVec::try_from_slice(damage_fixture_key()).value(), {});
  ASSERT_TRUE(broken);
  RecoveryReport unreadable;
  unreadable.corrupt_record_count = 1;
  EXPECT_EQ(recovery_report(*broken), unreadable);
  // Makes sure the injected fault was really reached and is what the report stems from.
  EXPECT_TRUE(failing->failed());
}

}  // namespace
}  // namespace tarnel::recovery
