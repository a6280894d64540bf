// Salvage of damaged containers into new tarnels: what comes back byte for byte, under which
// paths and modes, and what is left out.
#include "tarnel_api/recovery/salvage.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/damaged_image.h"
#include "support/seen_forms.h"
#include "support/seen_variables.h"
#include "tarnel_api/file_format/header.h"
#include "tarnel_api/file_format/page_scanner.h"
#include "tarnel_api/recovery/recovered_content.h"
#include "tarnel_api/recovery/recovery_analysis.h"
#include "tarnel_api/tarnel/inspection.h"
#include "tarnel_api/tarnel/tarnel.h"
#include "tarnel_api/tarnel/work_progress.h"

namespace tarnel::recovery {
namespace {

using engine::Tarnel;
using model::TarnelPath;
using test_support::damage_fixture;
using test_support::damage_fixture_key;
using test_support::seen_tree;
using test_support::seen_variables;
using test_support::SeenTree;

const keys::OwnerSigningKeyPair& signer() {
  static const keys::OwnerSigningKeyPair key = keys::OwnerSigningKeyPair::generate().value();
  return key;
}

TarnelPath P(std::string_view text) {
  return TarnelPath::from_api(text, false).value();
}

// The salvaged tarnel as a reader of its committed image sees it.
Tarnel reopened(const Tarnel& salvaged, std::span<const uint8_t> key) {
  return Tarnel::open_bytes_with_key_options(salvaged.try_to_bytes().value(), key, {}).value();
}

std::vector<uint8_t> with(std::vector<uint8_t> image, uint64_t at, uint8_t mask) {
  image[at] ^= mask;
  return image;
}

uint64_t newest_record_of(const std::vector<uint8_t>& image, file_format::RecordKind kind) {
  file_format::MemoryImage memory(image);
  auto scanner = file_format::PageScanner::create(memory, damage_fixture_key()).value();
  uint64_t at = 0, sequence = 0;
  const auto scan = scanner.scan_records().value();
  for (const auto& r : scan.records) {
    if (r.place.kind == kind && r.place.sequence >= sequence) {
      at = r.place.page_offset;
      sequence = r.place.sequence;
    }
  }
  return at;
}

// The files of a tree and their bytes, as the work counters count them.
std::pair<uint64_t, uint64_t> files_and_bytes(const SeenTree& tree) {
  uint64_t files = 0, bytes = 0;
  for (const auto& [path, seen] : tree) {
    if (seen.kind != toc::TocEntryKind::File) continue;
    ++files;
    bytes += seen.size;
  }
  return {files, bytes};
}

TEST(Salvage, AnIntactImageComesBackAsItsNewestCommit) {
  const auto& f = damage_fixture();
  auto images = {f.image, with(f.image, 3, 0xff)};  // intact, and with a destroyed header
  for (const auto& image : images) {
    const engine::WorkCounts before = engine::work_counts();
    auto salvaged = salvage_bytes(image, damage_fixture_key(), signer());
    ASSERT_TRUE(salvaged) << salvaged.error().message();
    const engine::WorkCounts after = engine::work_counts();
    const auto [files, bytes] = files_and_bytes(f.second);
    EXPECT_EQ(after.files_planned - before.files_planned, files);
    EXPECT_EQ(after.bytes_planned - before.bytes_planned, bytes);
    EXPECT_EQ(after.files_done - before.files_done, files);
    EXPECT_EQ(after.bytes_done - before.bytes_done, bytes);
    // Every entry, directories and modes included, with its bytes; and nothing else.
    const Tarnel again = reopened(*salvaged, damage_fixture_key());
    EXPECT_EQ(seen_tree(again), f.second);
    EXPECT_EQ(seen_variables(again), f.second_variables);
    EXPECT_EQ(test_support::seen_forms(again), f.second_forms);
    EXPECT_EQ(f.second_forms.records.size(), 3u);
    EXPECT_TRUE(
        again.variable_sensitivity(model::VariableName::create("/keys/api").value()).value() ==
        model::VariableSensitivity::Secret);
    // The old id and key, no key slot, and a commit signed by the given owner.
    auto original = Tarnel::open_bytes_with_key_options(f.image, damage_fixture_key(), {});
    EXPECT_EQ(salvaged->tarnel_id(), original->tarnel_id());
    EXPECT_TRUE(again.key_slots().empty());
    auto owner = again.owner_inspection().value();
    EXPECT_TRUE(owner.signatures_valid);
    Tarnel signed_by = Tarnel::create_with_options(damage_fixture_key(), {});
    signed_by.install_owner_signing_key(signer().try_clone().value());
    ASSERT_TRUE(signed_by.create_dir(P("/x"), false));
    ASSERT_TRUE(signed_by.commit());
    EXPECT_EQ(owner.owner_fingerprint, signed_by.owner_inspection().value().owner_fingerprint);
  }
}

TEST(Salvage, ADamagedNewestRootGivesWhatOfTheCommitBeforeStillReads) {
  const auto& f = damage_fixture();
  const uint64_t root = newest_record_of(f.image, file_format::RecordKind::CommitRoot);
  auto salvaged = salvage_bytes(with(f.image, root + 120, 1), damage_fixture_key(), signer());
  ASSERT_TRUE(salvaged) << salvaged.error().message();
  const SeenTree got = seen_tree(reopened(*salvaged, damage_fixture_key()));
  // The older commit's tree, and what the newer one wrote from the scan; the file it deleted
  // had its pages wiped with it. The renamed one shared a frame with the replaced b.bin: the
  // newer commit wrote it into a new frame after the rename and wiped the old frame, so it
  // comes back under its new name.
  SeenTree want;
  for (const char* path : {"/big.bin", "/docs", "/docs/link", "/empty"})
    want.emplace(path, f.first.at(path));
  for (const char* path : {"/docs/a.txt", "/docs/b.bin", "/new/c.txt", "/new/renamed.txt"})
    want.emplace(path, f.second.at(path));
  want.emplace("/new", test_support::SeenEntry{toc::TocEntryKind::Directory, 0700, 0, {}});
  EXPECT_EQ(got, want);
}

TEST(Salvage, AFileThatDoesNotReadWholeIsLeftOutWithNothingMadeForIt) {
  const auto& f = damage_fixture();
  // The newest contents tree is damaged: the older one tells, and the frames what the newer
  // commit wrote; the frame of /docs/b.bin and /new/c.txt is damaged, so /new is made only for
  // the form record below it.
  auto image = with(f.image, newest_record_of(f.image, file_format::RecordKind::TocNode) + 120, 1);
  file_format::MemoryImage memory(image);
  auto scanner = file_format::PageScanner::create(memory, damage_fixture_key()).value();
  uint64_t shared = 0;
  const auto scan = scanner.scan_records().value();
  for (const auto& r : scan.records) {
    const std::string_view text(reinterpret_cast<const char*>(r.payload.data()), r.payload.size());
    if (r.place.kind == file_format::RecordKind::FileData &&
        text.find("/new/c.txt") != std::string_view::npos) {
      shared = r.place.page_offset;
    }
  }
  ASSERT_NE(shared, 0u);
  image[shared + 150] ^= 1;
  const engine::WorkCounts before = engine::work_counts();
  auto salvaged = salvage_bytes(image, damage_fixture_key(), signer());
  ASSERT_TRUE(salvaged) << salvaged.error().message();
  const engine::WorkCounts after = engine::work_counts();
  const SeenTree got = seen_tree(reopened(*salvaged, damage_fixture_key()));
  // A host showing progress sees every file it came back with as done, and those it tried
  // and left out only among those it set out to bring back.
  const auto [files, bytes] = files_and_bytes(got);
  EXPECT_EQ(after.files_done - before.files_done, files);
  EXPECT_EQ(after.bytes_done - before.bytes_done, bytes);
  EXPECT_GT(after.files_planned - before.files_planned, files);
  EXPECT_GT(after.bytes_planned - before.bytes_planned, bytes);
  std::vector<std::string> paths;
  for (const auto& [path, seen] : got)
    paths.push_back(path);
  // The renamed file's frame was written by the newer commit, after the rename.
  EXPECT_EQ(paths, (std::vector<std::string>{"/big.bin", "/docs", "/docs/a.txt", "/docs/link",
                                             "/empty", "/new", "/new/renamed.txt"}));
  EXPECT_EQ(got.at("/docs").mode, 0700u);
  EXPECT_EQ(test_support::seen_forms(*salvaged), f.second_forms);
  EXPECT_EQ(got.at("/new/renamed.txt").content, f.first.at("/docs/old-name.txt").content);
}

TEST(Salvage, AnImageWithNothingReadableGivesAnEmptyCommittedTarnel) {
  std::vector<uint8_t> garbage(5000, 0x33);
  for (size_t i = 0; i < garbage.size(); ++i)
    garbage[i] = static_cast<uint8_t>(i * 131);
  for (size_t len : {size_t{0}, size_t{55}, size_t{56}, garbage.size()}) {
    const std::span<const uint8_t> image(garbage.data(), len);
    auto salvaged = salvage_bytes(image, damage_fixture_key(), signer());
    ASSERT_TRUE(salvaged) << len;
    model::TarnelId::Bytes id{};
    if (len >= 56) std::copy_n(garbage.begin() + 40, id.size(), id.begin());
    EXPECT_EQ(salvaged->tarnel_id(), model::TarnelId(id)) << len;
    const Tarnel again = reopened(*salvaged, damage_fixture_key());
    EXPECT_TRUE(again.entries().empty());
    EXPECT_TRUE(again.owner_inspection().value().signatures_valid);
  }
}

// Records have their own namespace: the directory a record was made in may since have been
// removed and its name given to a file or a link. Salvage keeps all three as they were.
TEST(Salvage, RecordsWhoseDirectoryIsNowAFileOrALinkComeBackBesideThem) {
  const std::array<uint8_t, 32> key = damage_fixture_key();
  Tarnel t = Tarnel::create_with_options(key, {});
  t.install_owner_signing_key(signer().try_clone().value());
  ASSERT_TRUE(t.define_form_with_description(
      "note", "Note", "", {{"body", "Body", model::FormFieldKind::Notes, false}}));
  for (const char* dir : {"/f", "/l", "/d"}) {
    ASSERT_TRUE(t.create_dir(P(dir), false));
    ASSERT_TRUE(t.create_form_record(P(std::string(dir) + "/r"), "note", dir));
  }
  ASSERT_TRUE(t.remove_dir(P("/f")));
  ASSERT_TRUE(t.remove_dir(P("/l")));
  const std::vector<uint8_t> bytes(300, 7);
  ASSERT_TRUE(t.add_file_with_permissions(P("/f"), bytes, 0600, false));
  ASSERT_TRUE(t.add_symlink(P("/l"), P("/f"), false));
  ASSERT_TRUE(t.commit());

  auto salvaged = salvage_bytes(t.try_to_bytes().value(), key, signer());
  ASSERT_TRUE(salvaged) << salvaged.error().message();
  const Tarnel again = reopened(*salvaged, key);
  EXPECT_EQ(seen_tree(again), seen_tree(t));
  EXPECT_EQ(test_support::seen_forms(again), test_support::seen_forms(t));
}

TEST(Salvage, ATooShortKeyIsRefusedBeforeAnythingRuns) {
  auto refused =
      salvage_bytes(damage_fixture().image, std::span(damage_fixture_key()).first(15), signer());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidKeyMaterial);
  EXPECT_EQ(refused.error().text(), "content key must be at least 16 bytes");
}

// A contents tree of several leaves, one of them damaged: the others give today's paths and
// modes, and only the damaged one's range is taken from the frames (where a deleted or renamed
// file may come back as it was written).
TEST(Salvage, TheFramesFillInOnlyWhereTheTreeDoesNotRead) {
  const std::array<uint8_t, 32> key = damage_fixture_key();
  Tarnel t = Tarnel::create_with_options(key, {});
  // Enough entries for a leaf of each directory.
  // Names that share little with the one before them fill leaves sooner.
  auto name = [](const char* dir, int i) {
    return std::string(dir) + "/" + std::to_string(uint32_t(i) * 2654435761u) + "-" +
           std::string(180, 'n') + std::to_string(i);
  };
  for (const char* dir : {"/a", "/m", "/z"}) {
    ASSERT_TRUE(t.create_dir(P(dir), false));
    for (int i = 0; i < 800; ++i) {
      ASSERT_TRUE(t.add_file_with_permissions(P(name(dir, i)), std::vector<uint8_t>(10, uint8_t(i)),
                                              0640, false));
    }
  }
  ASSERT_TRUE(t.commit());
  const std::string gone_a = name("/a", 5), gone_m = name("/m", 5);
  ASSERT_TRUE(t.delete_entry(P(gone_a)));
  ASSERT_TRUE(t.delete_entry(P(gone_m)));
  ASSERT_TRUE(t.set_permissions(P("/a"), 0750));
  ASSERT_TRUE(t.commit());
  std::vector<uint8_t> image = t.try_to_bytes().value();
  const SeenTree before = seen_tree(t);

  // The leaf holding the /m entries.
  file_format::MemoryImage memory(image);
  auto scanner = file_format::PageScanner::create(memory, key).value();
  uint64_t leaf = 0, leaves = 0;
  // Records come in sequence order: the last match is the leaf the newest commit wrote.
  const auto scan = scanner.scan_records().value();
  for (const auto& r : scan.records) {
    if (r.place.kind != file_format::RecordKind::TocNode) continue;
    ++leaves;
    const std::string_view text(reinterpret_cast<const char*>(r.payload.data()), r.payload.size());
    if (text.find("/m/") != std::string_view::npos && text.find("/a/") == std::string_view::npos) {
      leaf = r.place.page_offset;
    }
  }
  ASSERT_GT(leaves, 3u);
  ASSERT_NE(leaf, 0u);
  image[leaf + 120] ^= 1;

  auto salvaged = salvage_bytes(image, key, signer());
  ASSERT_TRUE(salvaged) << salvaged.error().message();
  const SeenTree got = seen_tree(reopened(*salvaged, key));
  EXPECT_EQ(got.at("/a").mode, 0750u);
  EXPECT_FALSE(got.contains(gone_a));
  size_t from_tree = 0, from_frames = 0;
  for (const auto& [path, seen] : got) {
    if (path.starts_with("/m/")) {
      ++from_frames;
      if (path != gone_m) {
        EXPECT_EQ(seen, before.at(path)) << path;
      }
    } else {
      ++from_tree;
      EXPECT_EQ(seen, before.at(path)) << path;
    }
  }
  // Every /m file but those of the damaged leaf's neighbours' ranges comes from the frames.
  EXPECT_GT(from_frames, 0u);
  EXPECT_EQ(from_tree + from_frames, got.size());
  // The report lists what came back, but for the directories made above it (a directory entry
  // of the damaged leaf's range among them).
  const RecoveryReport report = recover_bytes(image, key);
  EXPECT_FALSE(report.latest_contents_tree_intact);
  std::set<std::string> listed;
  for (const auto& entry : report.entries)
    listed.insert(entry.path.text());
  for (const auto& [path, seen] : got) {
    if (!listed.contains(path)) {
      EXPECT_EQ(seen.kind, toc::TocEntryKind::Directory) << path;
    }
  }
  EXPECT_LE(listed.size(), got.size());
}

// Large files are written as they are read; one whose last frame is gone is partial and left
// out, as is one whose chunks end short of its size.
TEST(Salvage, AFileWithoutAllOfItsContentIsPartialAndLeftOut) {
  const std::array<uint8_t, 32> key = damage_fixture_key();
  Tarnel t = Tarnel::create_with_options(key, {});
  std::vector<uint8_t> big(5 * 1024 * 1024 + 77);
  uint32_t x = 1;
  for (auto& b : big) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 23);
  }
  ASSERT_TRUE(t.add_file_with_permissions(P("/whole.bin"), big, 0644, false));
  ASSERT_TRUE(t.add_file_with_permissions(P("/short.bin"), big, 0600, false));
  ASSERT_TRUE(t.commit());
  std::vector<uint8_t> image = t.try_to_bytes().value();

  // The last frame of /short.bin: the frame-data page written last among its frames.
  file_format::MemoryImage memory(image);
  auto scanner = file_format::PageScanner::create(memory, key).value();
  auto entry = t.entries().at(P("/short.bin"));
  ASSERT_EQ(entry.chunks.size(), 3u);
  ContentCache cache;
  file_format::PageKey page_key;
  ASSERT_TRUE(scanner.load_page_key(page_key));
  EXPECT_TRUE(verify_file(scanner, page_key, entry, cache));
  // Without its last chunk the content ends before the size: not the file.
  toc::TocEntry cut = entry;
  cut.chunks.pop_back();
  EXPECT_EQ(verify_file(scanner, page_key, cut, cache).error().kind(), ErrorKind::CorruptRecord);
  // Without a size, the chunks say how long the file is.
  cut.size = 0;
  EXPECT_TRUE(verify_file(scanner, page_key, cut, cache));
  const auto& last = entry.chunks.back().segments.front();
  std::fill_n(image.begin() + static_cast<ptrdiff_t>(last.page_offset), last.page_length, 0);

  const RecoveryReport report = recover_bytes(image, key);
  EXPECT_EQ(report.partial_count, 1u);
  EXPECT_EQ(report.intact_count, 1u);
  auto salvaged = salvage_bytes(image, key, signer());
  ASSERT_TRUE(salvaged) << salvaged.error().message();
  const Tarnel again = reopened(*salvaged, key);
  EXPECT_FALSE(again.exists(P("/short.bin")));
  auto whole = again.get_file(P("/whole.bin"));
  ASSERT_TRUE(whole);
  EXPECT_TRUE(std::equal(whole->span().begin(), whole->span().end(), big.begin(), big.end()));
}

}  // namespace
}  // namespace tarnel::recovery
