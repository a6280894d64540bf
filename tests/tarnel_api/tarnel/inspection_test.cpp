// What inspection reports of files and handles.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/fault_store.h"
#include "tarnel_api/file_format/header.h"
#include "tarnel_api/tarnel/inspection.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {
namespace {

namespace fs = std::filesystem;
using model::ErrorKind;

// Checks the reports that inspection gives on a container from three sides: a file read by path,
// the owner fingerprint taken from an open handle, and the pages of a handle's stored image. The
// file tests build a container or raw bytes on disk, inspect them, and in one case flip a bit and
// inspect again. The handle tests work in memory, comparing containers that share a key but differ
// in owner, or stored bytes with changes that are only staged. The fixture supplies fresh key
// pairs and an empty directory for each test.
constexpr std::array<uint8_t, 32> kKey{5,  4,  3,  2,  1,  0,  1,  2,  3,  4,  5,
                                       6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                       17, 18, 19, 20, 21, 22, 23, 24, 25, 26};

page_api::SecureVec raw_key() {
  return page_api::SecureVec::try_from_slice(kKey).value();
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// An empty string passes too, so the caller checks the length separately.
bool is_lower_hex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class InspectionTest : public ::testing::Test {
 protected:
  InspectionTest()
      : owner_(OwnerSigningKeyPair::generate().value()),
        contact_(keys::ContactKeyPair::generate().value()) {}
  void SetUp() override {
    // The process id and test name keep tests running side by side out of each other's
    // directories; a leftover under the same name is cleared before use.
    dir_ = fs::temp_directory_path() /
           ("tarnel-inspection-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  fs::path dir_;
  OwnerSigningKeyPair owner_;
  keys::ContactKeyPair contact_;
};

TEST_F(InspectionTest, InspectFileOfSoundAndDamagedHeaders) {
  const std::string p = path("t.tarnel");
  // Declared outside the block so that it outlives the handle, which is destroyed before the file
  // is inspected and rewritten by path.
  TarnelId id;
  {
    auto t = Tarnel::create_file(p, TarnelProtection::contact(std::nullopt, contact_.public_key()),
                                 owner_);
    ASSERT_TRUE(t) << t.error().message();
    id = t->tarnel_id();
  }
  auto sound = Tarnel::inspect_file(p);
  ASSERT_TRUE(sound) << sound.error().message();
  EXPECT_TRUE(sound->header_intact);
  EXPECT_TRUE(sound->signed_commit_recorded);
  EXPECT_EQ(sound->tarnel_id, id);
  EXPECT_EQ(sound->key_directory_count, 1u);
  EXPECT_EQ(sound->key_directory_generation, 1u);
  ASSERT_EQ(sound->key_slots.size(), 1u);
  EXPECT_EQ(sound->key_slots[0].id, 1u);
  EXPECT_EQ(sound->key_slots[0].kind, kKeySlotKindContact);
  EXPECT_EQ(sound->key_slots[0].algorithm, kKeySlotAlgorithmX25519MlKem768ChaCha20Poly1305);

  auto bytes = read_file(p);
  // One flipped bit is enough for the header to count as damaged, yet inspection must still
  // succeed and return the same id. The length is unchanged, so this is not a truncation case.
  bytes[20] ^= 0x01;
  write_file(p, bytes);
  auto damaged = Tarnel::inspect_file(p);
  ASSERT_TRUE(damaged) << damaged.error().message();
  EXPECT_FALSE(damaged->header_intact);
  EXPECT_FALSE(damaged->signed_commit_recorded);
  EXPECT_EQ(damaged->tarnel_id, id);
  EXPECT_EQ(damaged->key_directory_count, 2u);  // both mirrors, found by the scan
  // Finding two directories must not double the slots: the list still equals the single slot of
  // the sound file.
  EXPECT_EQ(damaged->key_slots, sound->key_slots);
}

TEST_F(InspectionTest, InspectFileRefusals) {
  const std::string short_file = path("short");
  write_file(short_file, std::vector<uint8_t>(50, 0));
  auto s = Tarnel::inspect_file(short_file);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::Truncated);

  const std::string zeros = path("zeros");
  // The same zero bytes as above, only longer: 50 are refused for their length, 96 for their
  // content.
  write_file(zeros, std::vector<uint8_t>(96, 0));
  auto z = Tarnel::inspect_file(zeros);
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().kind(), ErrorKind::CorruptHeader);

  auto missing = Tarnel::inspect_file(path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

TEST_F(InspectionTest, OwnerFingerprintFollowsTheOwnerKey) {
  // No owner is given and nothing is committed. Inspection must succeed with an absent fingerprint
  // rather than fail.
  auto uncommitted =
      Tarnel::create_with_secret_key_and_options(raw_key(), TarnelId::new_random().value(), {});
  auto none = uncommitted.owner_inspection();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->owner_fingerprint);
  EXPECT_FALSE(none->signatures_valid);

  auto a = Tarnel::create_in_memory(TarnelProtection::key(raw_key()), owner_).value();
  auto first = a.owner_inspection().value();
  ASSERT_TRUE(first.owner_fingerprint);
  EXPECT_TRUE(first.signatures_valid);
  // Counts characters, not bytes: 32 hex digits stand for 16 bytes.
  EXPECT_EQ(first.owner_fingerprint->size(), 32u);
  EXPECT_TRUE(is_lower_hex(*first.owner_fingerprint));

  ASSERT_TRUE(a.create_dir(TarnelPath::from_api("/d", false).value(), false));
  ASSERT_TRUE(a.commit());
  // Another commit by the same owner must leave the fingerprint unchanged.
  EXPECT_EQ(a.owner_inspection().value().owner_fingerprint, first.owner_fingerprint);

  auto b = Tarnel::create_in_memory(TarnelProtection::key(raw_key()), owner_).value();
  EXPECT_EQ(b.owner_inspection().value().owner_fingerprint, first.owner_fingerprint);
  auto other_owner = OwnerSigningKeyPair::generate().value();
  // Same protection key as the other two containers, so only the owner can account for the
  // difference.
  auto c = Tarnel::create_in_memory(TarnelProtection::key(raw_key()), other_owner).value();
  EXPECT_NE(c.owner_inspection().value().owner_fingerprint, first.owner_fingerprint);

  // The fingerprint names the public keys only, in the order listed.
  auto sigs = owner_.empty_signatures();
  auto swapped = sigs;
  // Needs at least two entries; the copy keeps the original order for comparison.
  std::swap(swapped[0], swapped[1]);
  EXPECT_EQ(owner_signature_fingerprint(sigs).value(), *first.owner_fingerprint);
  EXPECT_NE(owner_signature_fingerprint(swapped).value(), *first.owner_fingerprint);
}

TEST_F(InspectionTest, PagesOfTheStoredImage) {
  auto t = Tarnel::create_in_memory(TarnelProtection::key(raw_key()), owner_).value();
  ASSERT_TRUE(t.create_dir(TarnelPath::from_api("/a", false).value(), false));
  ASSERT_TRUE(t.commit());
  // Staged but not committed: not on disk, so not described.
  const uint64_t stored = t.try_to_bytes().value().size();
  ASSERT_TRUE(t.create_dir(TarnelPath::from_api("/b", false).value(), false));

  TarnelInspector inspector(t);
  auto pages = inspector.inspect_pages();
  ASSERT_TRUE(pages) << pages.error().message();
  // Without this, an empty list would pass the loop below unchecked.
  EXPECT_FALSE(pages->empty());
  for (const auto& page : *pages)
    EXPECT_LT(page.offset, stored);
  auto image = inspector.stored_image();
  ASSERT_TRUE(image);
  // Still the size measured before the second directory was staged.
  EXPECT_EQ(image->size(), stored);
}

}  // namespace
}  // namespace tarnel::engine
