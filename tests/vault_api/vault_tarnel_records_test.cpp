// What the vault knows of tarnels: known tarnels, access-slot labels, remembered passwords and
// key-directory backups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vault_test_support.h"

namespace tarnel::vault {
namespace {

using testing::secret;

// Runs the vault's operations on tarnel records against a real vault that the fixture creates anew
// for each test, so nothing carries over between tests, while the steps within one test build on
// each other. Records are mostly written by the remember and store calls and read back by listing,
// finding or loading. Where a test needs a record those calls would not write, it puts one at a
// chosen path with put_record_replace and checks how the readers take it. Ids made here differ by
// their fill byte alone.
model::TarnelId id(uint8_t fill) {
  model::TarnelId::Bytes b{};
  b.fill(fill);
  return model::TarnelId(b);
}

// Keeps the order of the listing but drops the tarnel id and the time. The time comes from the
// moment of the call, so a test could not compare it with a fixed value.
std::vector<std::pair<std::string, uint64_t>> labels_of(const std::vector<AccessSlotLabel>& ls) {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const auto& l : ls)
    out.emplace_back(l.label, l.slot_id);
  return out;
}

class VaultTarnelRecordsTest : public testing::VaultOperationsTest {};

TEST_F(VaultTarnelRecordsTest, KnownTarnelsAreListedByPathAndTheLastRememberingWins) {
  EXPECT_TRUE(v().list_known_tarnels().value().empty());
  ASSERT_TRUE(v().remember_known_tarnel(id(1), "/t/b.tnlx"));
  ASSERT_TRUE(v().remember_known_tarnel(id(2), "/t/a.tnlx"));
  // The same path as the line before with another id: the path is the key, so this replaces the
  // record and the listing has two entries, not three.
  ASSERT_TRUE(v().remember_known_tarnel(id(3), "/t/a.tnlx"));
  const auto known = v().list_known_tarnels().value();
  ASSERT_EQ(known.size(), 2u);
  EXPECT_EQ(known[0].path, "/t/a.tnlx");
  EXPECT_EQ(known[0].tarnel_id, id(3));
  EXPECT_GT(known[0].remembered_at_unix_ms, 0u);
  EXPECT_EQ(known[1].path, "/t/b.tnlx");

  // Paths that differ only where they are not UTF-8 are one record.
  ASSERT_TRUE(v().remember_known_tarnel(id(4), "/t/\xff"));
  ASSERT_TRUE(v().remember_known_tarnel(id(5), "/t/\xfe"));
  const auto lossy = v().list_known_tarnels().value();
  // The two undecodable paths add one entry to the two above. It sorts last because its first
  // differing byte, 0xEF, is greater than "a" and "b".
  ASSERT_EQ(lossy.size(), 3u);
  EXPECT_EQ(lossy[2].path, "/t/\xEF\xBF\xBD");
  EXPECT_EQ(lossy[2].tarnel_id, id(5));

  // Forgetting a path that was never remembered succeeds and must leave the container file byte
  // for byte as it was, so it may not cause a write.
  const auto file_before = testing::read_text(v().container_path());
  ASSERT_TRUE(v().forget_known_tarnel("/never"));
  EXPECT_EQ(testing::read_text(v().container_path()), file_before);
  ASSERT_TRUE(v().forget_known_tarnel("/t/\xfe"));
  ASSERT_TRUE(v().forget_known_tarnel("/t/b.tnlx"));
  EXPECT_EQ(v().list_known_tarnels().value().size(), 1u);

  // The stored record decides what is listed, not the name of its file.
  const KnownTarnel moved{"/elsewhere", id(9), 5};
  // Written directly because remember_known_tarnel would pick the file name from the path. Here
  // the name x.tnk has nothing to do with "/elsewhere", yet the listing must show "/elsewhere".
  ASSERT_TRUE(
      v().put_record_replace(model::TarnelPath::from_api("/known_tarnels/x.tnk", false).value(),
                             encode_known_tarnel(moved).value()));
  const auto listed = v().list_known_tarnels().value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], moved);
  // Six bytes are fewer than the fixed part of a known-tarnel record. One such record makes the
  // whole listing fail; it is not skipped.
  ASSERT_TRUE(
      v().put_record_replace(model::TarnelPath::from_api("/known_tarnels/y.tnk", false).value(),
                             std::vector<uint8_t>{'T', 'N', 'K', 'L', 0, 1}));
  EXPECT_EQ(v().list_known_tarnels().error(),
            Error::corrupt_vault_record("binary vault record is truncated"));
}

TEST_F(VaultTarnelRecordsTest, LabelsAreListedByLabelThenSlotAndFoundByExactText) {
  EXPECT_TRUE(v().list_access_slot_labels(id(1)).value().empty());
  ASSERT_TRUE(v().remember_access_slot_label(id(1), 1, "b"));
  ASSERT_TRUE(v().remember_access_slot_label(id(1), 7, "a"));
  ASSERT_TRUE(v().remember_access_slot_label(id(1), 2, "a"));
  ASSERT_TRUE(v().remember_access_slot_label(id(1), 10, ""));
  // The same slot and label under another tarnel, which must not show up in the listings of the
  // first.
  ASSERT_TRUE(v().remember_access_slot_label(id(2), 2, "a"));
  using L = std::vector<std::pair<std::string, uint64_t>>;
  // Slots with equal labels are ordered by number, so 2 comes before 7 although it was added
  // later. The empty label is kept and sorts first.
  EXPECT_EQ(labels_of(v().list_access_slot_labels(id(1)).value()),
            (L{{"", 10}, {"a", 2}, {"a", 7}, {"b", 1}}));
  EXPECT_EQ(labels_of(v().find_access_slot_labels(id(1), "a").value()), (L{{"a", 2}, {"a", 7}}));
  EXPECT_TRUE(v().find_access_slot_labels(id(1), "A").value().empty());
  // Slot 7 already has the label "a". A slot holds one label, so "c" takes its place. Forgetting
  // slot 99 below, which has none, succeeds and changes nothing.
  ASSERT_TRUE(v().remember_access_slot_label(id(1), 7, "c"));
  ASSERT_TRUE(v().forget_access_slot_label(id(1), 1));
  ASSERT_TRUE(v().forget_access_slot_label(id(1), 99));
  EXPECT_EQ(labels_of(v().list_access_slot_labels(id(1)).value()),
            (L{{"", 10}, {"a", 2}, {"c", 7}}));
  EXPECT_EQ(v().list_access_slot_labels(id(1)).value()[0].tarnel_id, id(1));

  // A record carrying another tarnel's id is reported with the id it carries.
  ASSERT_TRUE(
      v().put_record_replace(access_slot_label_record_path(id(3), 4),
                             encode_access_slot_label({"x", id(8), 5, 1, std::nullopt}).value()));
  const auto foreign = v().list_access_slot_labels(id(3)).value();
  ASSERT_EQ(foreign.size(), 1u);
  EXPECT_EQ(foreign[0].tarnel_id, id(8));
  EXPECT_EQ(foreign[0].slot_id, 5u);
}

TEST_F(VaultTarnelRecordsTest, ALabelFileThatNamesNoCanonicalSlotFailsItsTarnelsListing) {
  // A file name must be the slot number exactly as it would be written: no sign, leading zero,
  // space or empty name, and nothing beyond 64 bits, which 18446744073709551616 exceeds by one.
  // The record inside is valid each time, so the name alone causes the failure.
  for (const char* stem : {"x", "+7", "07", "-1", "", "18446744073709551616", "1 "}) {
    ASSERT_TRUE(v().put_record_replace(
        model::TarnelPath::from_api(access_slot_label_dir(id(4)) + "/" + stem + ".tnas", false)
            .value(),
        encode_access_slot_label({"x", id(4), 7, 1, std::nullopt}).value()));
    auto listing = v().list_access_slot_labels(id(4));
    ASSERT_FALSE(listing) << stem;
    EXPECT_EQ(listing.error(), Error::corrupt_vault_record(std::string("access slot label id ") +
                                                           stem + " is not numeric"));
    // Removed before the next round, as a leftover bad name could be the one the next listing
    // reports.
    ASSERT_TRUE(v().delete_record_if_exists(
        model::TarnelPath::from_api(access_slot_label_dir(id(4)) + "/" + stem + ".tnas", false)
            .value()));
  }
  // A single 0 is a proper slot number even though 07 is not, and the largest 64-bit value is
  // still accepted.
  ASSERT_TRUE(v().remember_access_slot_label(id(4), 0, "zero"));
  ASSERT_TRUE(v().remember_access_slot_label(id(4), UINT64_MAX, "max"));
  EXPECT_EQ(v().list_access_slot_labels(id(4)).value().size(), 2u);
  // Other tarnels' listings do not see it.
  EXPECT_TRUE(v().list_access_slot_labels(id(5)).value().empty());
}

TEST_F(VaultTarnelRecordsTest, PasswordsAreRememberedPerTarnelAndReplaced) {
  // value() unwraps the call's success; the optional it holds is empty because no password is
  // remembered. Having none is not an error.
  EXPECT_FALSE(v().remembered_tarnel_password(id(1)).value());
  ASSERT_TRUE(v().remember_tarnel_password(id(1), secret("first")));
  ASSERT_TRUE(v().remember_tarnel_password(id(1), secret("second")));
  // An empty password is still a remembered one and must stay distinct from none, as the checks of
  // tarnels 2 and 3 below show.
  ASSERT_TRUE(v().remember_tarnel_password(id(2), secret("")));
  // with_text lends the text to the callback only as a view, so it is copied into a string for
  // comparing.
  auto text = [](const page_api::SecureString& s) {
    return s.with_text([](std::string_view t) { return std::string(t); }).value();
  };
  EXPECT_EQ(text(v().remembered_tarnel_password(id(1)).value().value()), "second");
  EXPECT_EQ(text(v().remembered_tarnel_password(id(2)).value().value()), "");
  EXPECT_FALSE(v().remembered_tarnel_password(id(3)).value());
}

TEST_F(VaultTarnelRecordsTest, KeyDirectoryBackupsAreReplacedLoadedAndCounted) {
  EXPECT_EQ(v().key_directory_backup_count().value(), 0u);
  // Unlike a missing password, a missing backup is an error of kind NotFound.
  EXPECT_EQ(v().load_key_directory_backup(id(1)).error().kind(), ErrorKind::NotFound);
  const std::vector<uint8_t> first = {1, 2, 3};
  ASSERT_TRUE(v().store_key_directory_backup(id(1), first));
  ASSERT_TRUE(v().store_key_directory_backup(id(1), std::vector<uint8_t>{4}));
  // An empty backup is stored like any other: loading it gives zero bytes instead of NotFound, and
  // it is counted.
  ASSERT_TRUE(v().store_key_directory_backup(id(2), {}));
  EXPECT_EQ(v().load_key_directory_backup(id(1)).value().size(), 1u);
  EXPECT_EQ(v().load_key_directory_backup(id(2)).value().size(), 0u);
  // Every file below the directory counts, whatever its name; directories do not.
  ASSERT_TRUE(v().put_record_replace(
      model::TarnelPath::from_api("/key_directories/sub/other.bin", false).value(), {}));
  // Two backups and other.bin make three; the directory "sub" adds nothing, and storing twice for
  // tarnel 1 left one file.
  EXPECT_EQ(v().key_directory_backup_count().value(), 3u);
}

}  // namespace
}  // namespace tarnel::vault
