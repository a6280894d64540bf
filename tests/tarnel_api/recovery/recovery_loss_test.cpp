// Damage that used to give wrong data, an older state taken as current or silent loss: a file of
// several frames cut short, the newest commit's pages lost, a damaged newest commit record, a
// stale header, a tarnel behind another. Each gives exactly the report it must, and salvage
// brings back nothing shorter or older than the newest commit that still reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/damaged_image.h"
#include "support/seen_forms.h"
#include "support/seen_variables.h"
#include "tarnel_api/file_format/commit_root.h"
#include "tarnel_api/file_format/header.h"
#include "tarnel_api/file_format/key_directory.h"
#include "tarnel_api/file_format/page_scanner.h"
#include "tarnel_api/recovery/recovery_analysis.h"
#include "tarnel_api/recovery/salvage.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::recovery {
namespace {

using engine::Tarnel;
using file_format::RecordKind;
using model::TarnelPath;
using test_support::damage_fixture;
using test_support::damage_fixture_key;
using test_support::seen_forms;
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

std::vector<uint8_t> pseudo_random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out)
    b = static_cast<uint8_t>(rng());
  return out;
}

std::vector<std::string> paths_of(const RecoveryReport& report) {
  std::vector<std::string> out;
  for (const auto& e : report.entries)
    out.push_back(e.path.text());
  return out;
}

std::vector<std::string> paths_of(const SeenTree& tree) {
  std::vector<std::string> out;
  for (const auto& [path, seen] : tree)
    out.push_back(path);
  return out;
}

Tarnel reopened(const Tarnel& salvaged, std::span<const uint8_t> key) {
  return Tarnel::open_bytes_with_key_options(salvaged.try_to_bytes().value(), key, {}).value();
}

// The records of an intact image.
std::vector<file_format::DecodedRecord> records_of(const std::vector<uint8_t>& image,
                                                   std::span<const uint8_t> key) {
  file_format::MemoryImage memory(image);
  auto scanner = file_format::PageScanner::create(memory, key).value();
  return std::move(scanner.scan_records().value().records);
}

bool mentions(const file_format::DecodedRecord& r, std::string_view text) {
  const std::string_view payload(reinterpret_cast<const char*>(r.payload.data()), r.payload.size());
  return payload.find(text) != std::string_view::npos;
}

// The newest record of a kind: its page offset and sequence.
std::pair<uint64_t, uint64_t> newest(const std::vector<file_format::DecodedRecord>& records,
                                     RecordKind kind) {
  std::pair<uint64_t, uint64_t> out{0, 0};
  for (const auto& r : records) {
    if (r.place.kind == kind && r.place.sequence >= out.second)
      out = {r.place.page_offset, r.place.sequence};
  }
  return out;
}

TEST(RecoveryLoss, AFileOfSeveralFramesCutShortIsPartialAndNamedNeverSalvagedShort) {
  const std::array<uint8_t, 32> key = damage_fixture_key();
  Tarnel t = Tarnel::create_with_options(key, {});
  t.install_owner_signing_key(signer().try_clone().value());
  ASSERT_TRUE(
      t.add_file_with_permissions(P("/small.txt"), std::vector<uint8_t>{'h', 'i'}, 0600, false));
  ASSERT_TRUE(t.commit());
  // Random bytes do not compress: three 2 MiB frames fill one data page, the rest another.
  ASSERT_TRUE(t.add_file_with_permissions(P("/big.bin"), pseudo_random(9 << 20, 5), 0644, false));
  ASSERT_TRUE(t.commit());
  const std::vector<uint8_t> image = t.try_to_bytes().value();
  std::vector<uint64_t> pages;
  for (const auto& r : records_of(image, key)) {
    if (r.place.kind == RecordKind::FileData && mentions(r, "/big.bin"))
      pages.push_back(r.place.page_offset);
  }
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  ASSERT_GE(pages.size(), 2u);

  // Cut where its second data page starts: the frames before it read, the rest is gone.
  const std::vector<uint8_t> cut(image.begin(), image.begin() + static_cast<ptrdiff_t>(pages[1]));
  const RecoveryReport report = recover_bytes(cut, key);
  EXPECT_EQ(paths_of(report), std::vector<std::string>{"/small.txt"});
  EXPECT_EQ(report.intact_count, 1u);
  EXPECT_EQ(report.partial_count, 1u);
  // The commit that added it is lost with the cut: only its frames name it.
  EXPECT_EQ(report.lost,
            (std::vector<LostItem>{{LostKind::File, "/big.bin", TreeSource{TreeOrigin::Scan, 0}}}));
  EXPECT_NE(report.render({}).find(
                "  Not recovered whole: file /big.bin (named by a page the scan found)\n"),
            std::string::npos);
  EXPECT_FALSE(report.complete());
  auto salvaged = salvage_bytes(cut, key, signer());
  ASSERT_TRUE(salvaged) << salvaged.error().message();
  EXPECT_EQ(paths_of(seen_tree(reopened(*salvaged, key))), std::vector<std::string>{"/small.txt"});

  // Cut inside its first data page: no page of the later commit reads, yet it is lost.
  const std::vector<uint8_t> early(image.begin(),
                                   image.begin() + static_cast<ptrdiff_t>(pages[0] + 1000));
  const RecoveryReport lost = recover_bytes(early, key);
  EXPECT_EQ(paths_of(lost), std::vector<std::string>{"/small.txt"});
  EXPECT_TRUE(lost.later_writes);
  EXPECT_FALSE(lost.complete());
}

// A tarnel whose second commit sets a variable, makes a form record and adds a file; its image
// cut where that commit's root starts, so that the commit is gone but its tree pages are not.
struct LostNewestCommit {
  std::vector<uint8_t> image;
  uint64_t first_sequence = 0;
  SeenTree files;  // the second commit's
  test_support::SeenVariables variables;
  test_support::SeenForms forms;
};

LostNewestCommit lost_newest_commit() {
  const std::array<uint8_t, 32> key = damage_fixture_key();
  Tarnel t = Tarnel::create_with_options(key, {});
  t.install_owner_signing_key(signer().try_clone().value());
  EXPECT_TRUE(t.add_file_with_permissions(P("/a.txt"), std::vector<uint8_t>{'a'}, 0600, false));
  EXPECT_TRUE(t.set_variable(model::VariableName::create("/app/theme").value(), "dark"));
  EXPECT_TRUE(t.define_form_with_description("login", "Login", "",
                                             {{"user", "User", model::FormFieldKind::Text, true}}));
  EXPECT_TRUE(t.create_form_record(P("/site"), "login", "a site"));
  EXPECT_TRUE(t.commit());
  LostNewestCommit out;
  out.first_sequence =
      newest(records_of(t.try_to_bytes().value(), key), RecordKind::CommitRoot).second;
  EXPECT_TRUE(t.set_variable(model::VariableName::create("/app/theme").value(), "light"));
  EXPECT_TRUE(t.set_variable(model::VariableName::create("/app/lang").value(), "en"));
  EXPECT_TRUE(t.create_form_record(P("/shop"), "login", "a shop"));
  EXPECT_TRUE(t.add_file_with_permissions(P("/b.txt"), std::vector<uint8_t>{'b'}, 0600, false));
  EXPECT_TRUE(t.commit());
  out.files = seen_tree(t);
  out.variables = seen_variables(t);
  out.forms = seen_forms(t);
  std::vector<uint8_t> image = t.try_to_bytes().value();
  const auto [root, sequence] = newest(records_of(image, key), RecordKind::CommitRoot);
  const auto [auth, auth_sequence] = newest(records_of(image, key), RecordKind::CommitAuth);
  EXPECT_GT(sequence, out.first_sequence);
  image.resize(std::min(root, auth));
  out.image = std::move(image);
  return out;
}

TEST(RecoveryLoss, LosingTheNewestCommitKeepsItsVariablesFormsAndFilesFromTheScan) {
  const LostNewestCommit lost = lost_newest_commit();
  const std::array<uint8_t, 32> key = damage_fixture_key();
  const RecoveryReport report = recover_bytes(lost.image, key);
  EXPECT_EQ(report.newest_commit_sequence, lost.first_sequence);
  EXPECT_EQ(paths_of(report), (std::vector<std::string>{"/a.txt", "/b.txt"}));
  EXPECT_EQ(report.partial_count, 0u);
  EXPECT_TRUE(report.variables_recovered);
  EXPECT_EQ(report.variable_count, 2u);
  EXPECT_EQ(report.variables_source.origin, TreeOrigin::Scan);
  EXPECT_TRUE(report.forms_recovered);
  EXPECT_EQ(report.form_item_count, 2u);
  EXPECT_EQ(report.forms_source.origin, TreeOrigin::Scan);
  EXPECT_EQ(report.contents_source, (TreeSource{TreeOrigin::NewestCommit, lost.first_sequence}));
  EXPECT_TRUE(report.lost.empty());
  // The commit that wrote them is lost: never a complete report.
  EXPECT_TRUE(report.later_writes);
  EXPECT_FALSE(report.complete());
  EXPECT_NE(
      report.render({}).find("\n  Pages written after the newest commit: a later commit is lost\n"),
      std::string::npos);

  auto salvaged = salvage_bytes(lost.image, key, signer());
  ASSERT_TRUE(salvaged) << salvaged.error().message();
  const Tarnel again = reopened(*salvaged, key);
  EXPECT_EQ(seen_tree(again), lost.files);
  EXPECT_EQ(seen_variables(again), lost.variables);
  EXPECT_EQ(seen_forms(again), lost.forms);
}

// One zeroed sector in the newest commit record: the commit before it is the newest signed one,
// and its replaced variable tree is wiped; the variables and forms come from their tree pages.
TEST(RecoveryLoss, AZeroedSectorInTheNewestCommitRecordKeepsTheNewestVariablesAndForms) {
  const auto& f = damage_fixture();
  const auto records = records_of(f.image, damage_fixture_key());
  const auto [auth, auth_sequence] = newest(records, RecordKind::CommitAuth);
  std::vector<uint8_t> image = f.image;
  const uint64_t sector = (auth + 600) / 512 * 512;
  std::fill_n(image.begin() + static_cast<ptrdiff_t>(sector), 512, 0);

  const RecoveryReport report = recover_bytes(image, damage_fixture_key());
  EXPECT_LT(report.newest_commit_sequence, auth_sequence);
  EXPECT_NE(report.newest_commit_sequence, 0u);
  EXPECT_TRUE(report.variables_recovered);
  EXPECT_EQ(report.variable_count, f.second_variables.values.size());
  EXPECT_TRUE(report.forms_recovered);
  EXPECT_EQ(report.form_item_count, f.second_forms.records.size());
  // What does not read is named.
  EXPECT_EQ(report.lost.size(), report.partial_count);
  EXPECT_FALSE(report.complete());
  EXPECT_EQ(test_support::check_recovered_image(image), "");

  auto salvaged = salvage_bytes(image, damage_fixture_key(), signer());
  ASSERT_TRUE(salvaged) << salvaged.error().message();
  const Tarnel again = reopened(*salvaged, damage_fixture_key());
  EXPECT_EQ(seen_variables(again), f.second_variables);
  EXPECT_EQ(seen_forms(again), f.second_forms);
  // The files the older commit's tree lacks come from the scan.
  EXPECT_EQ(seen_tree(again).at("/new/c.txt"), f.second.at("/new/c.txt"));
}

// An older copy's header over the newer image names the older commit: the newer one, signed
// and whole, is the state recovery reports and salvages.
TEST(RecoveryLoss, AStaleHeaderNeverRollsBackToTheCommitItNames) {
  const auto& f = damage_fixture();
  std::vector<uint8_t> image = f.image;
  std::copy(f.first_header.begin(), f.first_header.end(), image.begin());
  const RecoveryReport intact = recover_bytes(f.image, damage_fixture_key());
  const RecoveryReport report = recover_bytes(image, damage_fixture_key());
  EXPECT_EQ(paths_of(report), paths_of(f.second));
  EXPECT_EQ(report.newest_commit_sequence, intact.newest_commit_sequence);
  EXPECT_EQ(report.contents_source, intact.contents_source);
  EXPECT_EQ(report.variable_count, f.second_variables.values.size());
  EXPECT_EQ(report.partial_count, 0u);
  EXPECT_FALSE(report.latest_contents_tree_intact);
  EXPECT_TRUE(report.complete());

  auto salvaged = salvage_bytes(image, damage_fixture_key(), signer());
  ASSERT_TRUE(salvaged) << salvaged.error().message();
  const Tarnel again = reopened(*salvaged, damage_fixture_key());
  EXPECT_EQ(seen_tree(again), f.second);
  EXPECT_EQ(seen_variables(again), f.second_variables);
}

// Another tarnel in front (a wrong concatenation, a disk image): its pages do not open with
// this key, and this one's pages all lie further on than they were written.
TEST(RecoveryLoss, ATarnelBehindAnotherComesBackWhole) {
  const auto& f = damage_fixture();
  std::array<uint8_t, 32> other_key{};
  other_key.fill(0x5a);
  Tarnel other = Tarnel::create_with_options(other_key, {});
  other.install_owner_signing_key(signer().try_clone().value());
  other.replace_key_slots(
      {keys::PasswordSlot{std::vector<uint8_t>(32, 3), std::vector<uint8_t>(48, 4), 3}}, 1);
  ASSERT_TRUE(
      other.add_file_with_permissions(P("/other.txt"), std::vector<uint8_t>{'o'}, 0600, false));
  ASSERT_TRUE(other.commit());
  std::vector<uint8_t> image = other.try_to_bytes().value();
  image.insert(image.end(), f.image.begin(), f.image.end());

  const RecoveryReport report = recover_bytes(image, damage_fixture_key());
  EXPECT_EQ(paths_of(report), paths_of(f.second));
  EXPECT_EQ(report.partial_count, 0u);
  EXPECT_EQ(report.variable_count, f.second_variables.values.size());
  EXPECT_EQ(report.form_item_count, f.second_forms.records.size());
  auto salvaged = salvage_bytes(image, damage_fixture_key(), signer());
  ASSERT_TRUE(salvaged) << salvaged.error().message();
  EXPECT_EQ(salvaged->tarnel_id(),
            Tarnel::open_bytes_with_key_options(f.image, damage_fixture_key(), {})->tarnel_id());
  const Tarnel again = reopened(*salvaged, damage_fixture_key());
  EXPECT_EQ(seen_tree(again), f.second);
  EXPECT_EQ(seen_variables(again), f.second_variables);
}

// The first bytes cut off, the header and every key directory with them: the commit records
// still name the tarnel id, and the pages left lie before the offsets they were written at.
TEST(RecoveryLoss, AnImageWithoutItsFirstBytesStillFindsItsIdAndNewestCommit) {
  const auto& f = damage_fixture();
  const auto directories = file_format::scan_key_directories(f.image, std::nullopt);
  ASSERT_FALSE(directories.empty());
  uint64_t cut = 0;
  for (const auto& dir : directories)
    cut = std::max(cut, dir.page_offset + 1024);
  const std::vector<uint8_t> image(f.image.begin() + static_cast<ptrdiff_t>(cut), f.image.end());
  ASSERT_TRUE(file_format::scan_key_directories(image, std::nullopt).empty());

  const RecoveryReport intact = recover_bytes(f.image, damage_fixture_key());
  const RecoveryReport report = recover_bytes(image, damage_fixture_key());
  EXPECT_EQ(report.newest_commit_sequence, intact.newest_commit_sequence);
  EXPECT_GT(report.intact_count, 0u);
  EXPECT_EQ(test_support::check_recovered_image(image), "");
  auto salvaged = salvage_bytes(image, damage_fixture_key(), signer());
  ASSERT_TRUE(salvaged) << salvaged.error().message();
  EXPECT_EQ(salvaged->tarnel_id(),
            Tarnel::open_bytes_with_key_options(f.image, damage_fixture_key(), {})->tarnel_id());
}

std::vector<std::string> variable_names(const Tarnel& t) {
  std::vector<std::string> out;
  const test_support::SeenVariables seen = seen_variables(t);
  for (const auto& [name, value] : seen.values)
    out.push_back(name);
  return out;
}

std::string rendered(const std::vector<uint8_t>& image) {
  return recover_bytes(image, damage_fixture_key()).render({});
}

// The node above a leaf that does not read names the first variable of that leaf; the rest of
// the leaf no page names. What the tree reaches elsewhere comes back from the newest commit.
TEST(RecoveryLoss, TheNodeAboveADamagedLeafNamesItsFirstVariable) {
  const auto& f = damage_fixture();
  const std::vector<uint8_t> image = test_support::newest_secret_leaf_damaged();
  EXPECT_EQ(
      rendered(image),
      "Recovery report\n"
      "\n"
      "Summary:\n"
      "  Intact files: 8\n"
      "  Partial files: 0\n"
      "  Corrupt records: 0\n"
      "  Latest TOC: intact\n"
      "  Variables: 2 (recovered in part)\n"
      "  Forms: 1 definitions, 3 items (recovered)\n"
      "  Newest commit: sequence " +
          std::to_string(recover_bytes(f.image, damage_fixture_key()).newest_commit_sequence) +
          "\n"
          "  Contents tree: from the newest commit\n"
          "  Variable tree: from the newest commit, in part\n"
          "  Form tree: from the newest commit\n"
          "\n"
          "Attention required:\n"
          "  The newest commit's variable tree did not read whole\n"
          "  Not recovered whole: variable /keys/api\n");
  EXPECT_FALSE(recover_bytes(image, damage_fixture_key()).complete());
  EXPECT_EQ(test_support::check_recovered_image(image), "");
  auto salvaged = salvage_bytes(image, damage_fixture_key(), signer());
  ASSERT_TRUE(salvaged) << salvaged.error().message();
  EXPECT_EQ(variable_names(reopened(*salvaged, damage_fixture_key())),
            (std::vector<std::string>{"/app/motd", "/app/theme"}));
}

// An older commit's tree that still reads fills in only where the newest one does not read: a
// variable the newest commit deleted does not come back, and the report says where the rest
// came from.
TEST(RecoveryLoss, AnOlderTreeNeverBringsBackWhatTheNewestCommitDeleted) {
  const std::vector<uint8_t> image = test_support::unwiped_older_tree_newest_leaf_damaged();
  const RecoveryReport report = recover_bytes(image, damage_fixture_key());
  EXPECT_EQ(report.variable_count, 4u);
  EXPECT_TRUE(report.lost.empty());
  EXPECT_FALSE(report.complete());
  const std::string text = report.render({});
  EXPECT_NE(text.find("  Variables: 4 (recovered in part)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  Variable tree: from the newest commit, in part; the rest from the older "
                      "commit "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  The newest commit's variable tree did not read whole\n"),
            std::string::npos)
      << text;

  auto salvaged = salvage_bytes(image, damage_fixture_key(), signer());
  ASSERT_TRUE(salvaged) << salvaged.error().message();
  const auto seen = seen_variables(reopened(*salvaged, damage_fixture_key())).values;
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& [name, value] : seen)
    got.emplace_back(name, value.text);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"/app/a", "one"},
                                                                   {"/app/c", "three"},
                                                                   {"/keys/s1", "first secret"},
                                                                   {"/keys/s2", "second secret"}}));
}

TEST(RecoveryLoss, OnlyTheFirstVariableOfADamagedMiddleLeafHasANameToGive) {
  const test_support::ManyLeavesDamage damage = test_support::many_leaves_middle_leaf_damaged();
  ASSERT_GT(damage.lost_leaf_names.size(), 1u);
  const RecoveryReport report = recover_bytes(damage.image, damage_fixture_key());
  EXPECT_EQ(report.variable_count, 300 - damage.lost_leaf_names.size());
  EXPECT_EQ(report.lost,
            (std::vector<LostItem>{{LostKind::Variable, damage.lost_leaf_names.front()}}));
  EXPECT_NE(report.render({}).find("  Not recovered whole: variable " +
                                   damage.lost_leaf_names.front() + "\n"),
            std::string::npos);
  auto salvaged = salvage_bytes(damage.image, damage_fixture_key(), signer());
  ASSERT_TRUE(salvaged) << salvaged.error().message();
  const auto names = variable_names(reopened(*salvaged, damage_fixture_key()));
  EXPECT_EQ(names.size(), 300 - damage.lost_leaf_names.size());
  EXPECT_EQ(seen_variables(reopened(*salvaged, damage_fixture_key())).values.at("/many/v299").text,
            "changed");
}

// A file of whole 2 MiB frames whose commit is lost: no manifest tells where it ends, but the
// contents leaf that commit wrote before its root does.
TEST(RecoveryLoss, AFileOfWholeFramesIsWholeWhereAContentsLeafTellsItsEnd) {
  const std::array<uint8_t, 32> key = damage_fixture_key();
  Tarnel t = Tarnel::create_with_options(key, {});
  t.install_owner_signing_key(signer().try_clone().value());
  ASSERT_TRUE(t.add_file_with_permissions(P("/a.txt"), std::vector<uint8_t>{'a'}, 0600, false));
  ASSERT_TRUE(t.commit());
  const std::vector<uint8_t> content = pseudo_random(4 << 20, 9);
  ASSERT_TRUE(t.add_file_with_permissions(P("/exact.bin"), content, 0640, false));
  ASSERT_TRUE(t.commit());
  std::vector<uint8_t> image = t.try_to_bytes().value();
  const auto records = records_of(image, key);
  image.resize(std::min(newest(records, RecordKind::CommitRoot).first,
                        newest(records, RecordKind::CommitAuth).first));

  const RecoveryReport report = recover_bytes(image, key);
  EXPECT_EQ(paths_of(report), (std::vector<std::string>{"/a.txt", "/exact.bin"}));
  EXPECT_EQ(report.partial_count, 0u);
  auto salvaged = salvage_bytes(image, key, signer());
  ASSERT_TRUE(salvaged) << salvaged.error().message();
  const SeenTree seen = seen_tree(reopened(*salvaged, key));
  ASSERT_TRUE(seen.contains("/exact.bin"));
  EXPECT_EQ(seen.at("/exact.bin").content, content);
}

}  // namespace
}  // namespace tarnel::recovery
