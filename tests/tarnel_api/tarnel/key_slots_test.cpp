// Adding, listing, deleting and replacing key slots.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tarnel_api/tarnel/tarnel.h"
#include "tarnel_api/tarnel/unlock.h"

namespace tarnel::engine {
namespace {

namespace fs = std::filesystem;
using model::ErrorKind;

// Exercises key slots through the calls that add, list, delete and replace them: how ids are given
// out, what the generation counts, and what is left after a refused or failed change. Most of the
// tests start from a tarnel under a raw key and add contact slots, so that ids and generation
// begin at a known place. The password test works on a real file, because it must show what the
// bytes on disk still open.
constexpr std::array<uint8_t, 32> kKey{9, 8, 7, 6,  5,  4,  3,  2,  1,  0,  1,  2,  3,  4,  5,  6,
                                       7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};

page_api::SecureVec raw_key() {
  return page_api::SecureVec::try_from_slice(kKey).value();
}

page_api::SecureString secret(const char* text) {
  return page_api::SecureString::try_from_slice(text).value();
}

std::vector<uint64_t> ids_of(const Tarnel& t) {
  std::vector<uint64_t> ids;
  for (const auto& info : t.list_key_slots())
    ids.push_back(info.id);
  return ids;
}

class KeySlotsTest : public ::testing::Test {
 protected:
  KeySlotsTest()
      : owner_(OwnerSigningKeyPair::generate().value()),
        contact_(keys::ContactKeyPair::generate().value()) {}

  // A tarnel in memory protected by the raw key, with contact slots only (no key derivation).
  Tarnel with_contacts(int n) {
    // The raw key has no slot of its own, so n contacts get the ids 1 to n and bring the
    // generation to n. Adding the same public key again makes another slot and is no error.
    auto t = Tarnel::create_in_memory(TarnelProtection::key(raw_key()), owner_).value();
    for (int i = 0; i < n; ++i)
      EXPECT_TRUE(t.add_contact(contact_.public_key()));
    return t;
  }

  OwnerSigningKeyPair owner_;
  keys::ContactKeyPair contact_;
};

// Ids come back; digests do not: a slot added in a removed one's id is told apart by it, and
// a slot keeps its digest for as long as it lives.
TEST_F(KeySlotsTest, ASlotGivenAnEarlierSlotsIdHasAnotherDigest) {
  auto t = with_contacts(2);
  const auto before = t.list_key_slots();
  EXPECT_NE(before[0].digest, before[1].digest);
  EXPECT_NE(before[1].digest, (std::array<uint8_t, 32>{}));
  ASSERT_TRUE(t.delete_key(2));
  EXPECT_EQ(t.add_contact(contact_.public_key()).value(), 2u);
  const auto after = t.list_key_slots();
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1].id, before[1].id);
  EXPECT_NE(after[1].digest, before[1].digest);
}

TEST_F(KeySlotsTest, IdsAreTheHighestPlusOneAndTheGenerationCountsChanges) {
  auto t = with_contacts(3);
  EXPECT_EQ(ids_of(t), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(t.commit_state().key_directory_generation, 3u);
  for (const auto& info : t.list_key_slots()) {
    EXPECT_EQ(info.kind, kKeySlotKindContact);
    EXPECT_EQ(info.algorithm, kKeySlotAlgorithmX25519MlKem768ChaCha20Poly1305);
  }

  // With 3 gone the highest id is 2, so 3 is given out again. With 2 gone the highest is still 3,
  // so the next id is 4 and the gap stays.
  ASSERT_TRUE(t.delete_key(3));
  EXPECT_EQ(t.add_contact(contact_.public_key()).value(), 3u);
  ASSERT_TRUE(t.delete_key(2));
  EXPECT_EQ(t.add_contact(contact_.public_key()).value(), 4u);
  EXPECT_EQ(ids_of(t), (std::vector<uint64_t>{1, 3, 4}));
  // Three adds, then delete, add, delete, add: 3 + 4 = 7. Deletions raise the generation too, so
  // it does not follow the number of slots.
  EXPECT_EQ(t.commit_state().key_directory_generation, 7u);

  // The deletions were made durable: a reopened image has the slots and the generation.
  ASSERT_TRUE(t.commit());
  auto reopened = Tarnel::open_bytes_with_key_options(t.try_to_bytes().value(), kKey, {}).value();
  EXPECT_EQ(ids_of(reopened), (std::vector<uint64_t>{1, 3, 4}));
  EXPECT_EQ(reopened.commit_state().key_directory_generation, 7u);
}

TEST_F(KeySlotsTest, RefusalsLeaveTheSlotsAsTheyWere) {
  auto t = with_contacts(1);
  auto missing = t.delete_key(9);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().text(), "key slot 9");

  // The refusal goes by the slots alone: the raw key would still open this tarnel, yet its one
  // slot may not go.
  auto last = t.delete_key(1);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().kind(), ErrorKind::SecurityLimitExceeded);
  EXPECT_EQ(last.error().text(), "refusing to remove the last key slot");

  for (const std::string& name : std::vector<std::string>{"", "a.b", std::string(256, 'x')}) {
    auto named = t.add_contact_named(name, contact_.public_key());
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().kind(), ErrorKind::InvalidInput);
  }
  // The refused names used up nothing: the next id is 1 + 1 = 2, and the generation counts just
  // the two adds that succeeded.
  EXPECT_EQ(t.add_contact_named("bob-2", contact_.public_key()).value(), 2u);
  EXPECT_EQ(ids_of(t), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(t.commit_state().key_directory_generation, 2u);
}

TEST_F(KeySlotsTest, FailedRemovalPutsTheSlotBackAtItsPlace) {
  // A handle without an owner signing key cannot make the removal durable.
  auto t =
      Tarnel::create_with_secret_key_and_options(raw_key(), TarnelId::new_random().value(), {});
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(t.add_contact(contact_.public_key()));
  auto before = t.key_slots();
  auto r = t.delete_key(2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidOperation);
  EXPECT_EQ(t.key_slots(), before);
  // The generation is not wound back with the slot: three adds, the removal and the putting back
  // make 3 + 1 + 1 = 5.
  EXPECT_EQ(t.commit_state().key_directory_generation, 5u);
}

TEST_F(KeySlotsTest, ReplacedPasswordOpensNothingAnyMore) {
  const fs::path dir = fs::temp_directory_path() / ("tarnel-key-slots-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string p = (dir / "t.tarnel").string();
  auto old_pw = secret("old secret");
  auto new_pw = secret("new secret");
  {
    auto t = Tarnel::create_file(p, TarnelProtection::password(old_pw), owner_);
    ASSERT_TRUE(t) << t.error().message();
    ASSERT_TRUE(t->add_contact(contact_.public_key()));
    ASSERT_TRUE(t->commit());

    // new_pw opens no slot yet, so it is refused as the current password, and the slots stay at 1
    // for the password and 2 for the contact.
    auto wrong = t->replace_password(new_pw, secret("x"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), ErrorKind::InvalidKey);
    EXPECT_EQ(ids_of(*t), (std::vector<uint64_t>{1, 2}));

    auto id = t->replace_password(old_pw, new_pw);
    ASSERT_TRUE(id) << id.error().message();
    // The new slot gets the highest id plus one, 2 + 1 = 3, and slot 1 goes. Password, contact,
    // new password and removal make the generation 4.
    EXPECT_EQ(*id, 3u);
    EXPECT_EQ(ids_of(*t), (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(t->list_key_slots()[1].kind, kKeySlotKindPassword);
    EXPECT_EQ(t->commit_state().key_directory_generation, 4u);
  }
  // Nothing is committed after replace_password, so the file shows what that call made durable by
  // itself.
  auto by_path = Tarnel::open_path_with_password(p, old_pw);
  ASSERT_FALSE(by_path);
  EXPECT_EQ(by_path.error().kind(), ErrorKind::InvalidKey);
  // Not even an older key directory left in the file opens with it.
  std::vector<uint8_t> image;
  {
    auto store = StorageBackend::file(p).value();
    image = store.read_at(0, store.len().value()).value();
  }
  auto by_image = Tarnel::open_bytes_with_password(image, old_pw);
  ASSERT_FALSE(by_image);
  EXPECT_EQ(by_image.error().kind(), ErrorKind::InvalidKey);

  auto opened = Tarnel::open_path_with_password(p, new_pw);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(Tarnel::open_path_with_contact(p, contact_));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnel::engine
