// A realistic vault must work for an unprivileged user under the distribution's default
// locked-memory limit (8 MiB): 1,000 records of every kind, each written by its own commit,
// then the vault reopened with its password and every record read back. The test build runs
// this as nobody under `ulimit -l 8192` in a private directory; it is disabled in the ordinary
// run, where the limit does not bind and it would only repeat work.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "vault_test_support.h"

namespace tarnel::vault {
namespace {

using keys::ContactKeyPair;
using keys::OwnerSigningKeyPair;
using testing::private_hex;
using testing::secret;

// 20 profiles (two keys, their first generation's copies and a history: 5 records each) with
// their e-mails, 180 contacts with signing keys, and 130 each of known tarnels, access-slot
// labels, remembered passwords and key-directory backups: 1,000 records.
constexpr int kProfiles = 20;
constexpr int kContacts = 180;
constexpr int kTarnelRecords = 130;

std::string numbered(const char* prefix, int i) {
  char name[32];
  std::snprintf(name, sizeof name, "%s%03d", prefix, i);
  return name;
}

model::TarnelId tarnel_id(int i) {
  model::TarnelId::Bytes b{};
  b[0] = static_cast<uint8_t>(i);
  b[15] = 0x5A;
  return model::TarnelId(b);
}

std::vector<uint8_t> backup_bytes(int i) {
  std::vector<uint8_t> bytes(2048);
  for (size_t k = 0; k < bytes.size(); ++k)
    bytes[k] = static_cast<uint8_t>(k * 31 + static_cast<size_t>(i));
  return bytes;
}

TEST(LockLimit, DISABLED_ThousandVaultRecordsOfEveryKind) {
  testing::ScratchDirectory scratch;
  const std::string dir = scratch / "vault";
  std::vector<std::string> profile_keys;
  std::vector<std::vector<uint8_t>> contact_keys;
  std::vector<std::vector<uint8_t>> signing_keys;
  {
    auto v = VaultDirectory::open_or_create(dir, secret("vault password"));
    ASSERT_TRUE(v) << v.error().message();
    for (int i = 0; i < kProfiles; ++i) {
      const auto key = ContactKeyPair::generate().value();
      profile_keys.push_back(private_hex(key));
      ASSERT_TRUE(v->store_private_key(numbered("profile", i), key)) << i;
      ASSERT_TRUE(
          v->store_profile_email(numbered("profile", i), numbered("p", i) + "@example.org"));
    }
    for (int i = 0; i < kContacts; ++i) {
      const auto pub = ContactKeyPair::generate().value().public_key();
      const auto signing = OwnerSigningKeyPair::generate().value().public_key();
      contact_keys.push_back(pub.to_bytes());
      signing_keys.push_back(signing.to_bytes());
      ASSERT_TRUE(v->store_contact(numbered("contact", i), pub)) << i;
      ASSERT_TRUE(v->store_contact_signing_key(numbered("contact", i), signing)) << i;
    }
    for (int i = 0; i < kTarnelRecords; ++i) {
      ASSERT_TRUE(v->remember_known_tarnel(tarnel_id(i), numbered("/home/u/t", i) + ".tnlx"));
      ASSERT_TRUE(v->remember_access_slot_label(tarnel_id(i % 10), static_cast<uint64_t>(i),
                                                numbered("slot ", i)));
      ASSERT_TRUE(v->remember_tarnel_password(tarnel_id(i), secret(numbered("password ", i))));
      ASSERT_TRUE(v->store_key_directory_backup(tarnel_id(i), backup_bytes(i)));
    }
  }

  auto v = VaultDirectory::open_or_create(dir, secret("vault password"));
  ASSERT_TRUE(v) << v.error().message();
  auto profiles = v->list_private_keys();
  ASSERT_TRUE(profiles) << profiles.error().message();
  ASSERT_EQ(profiles->size(), size_t{kProfiles});
  for (int i = 0; i < kProfiles; ++i) {
    const std::string name = numbered("profile", i);
    ASSERT_EQ((*profiles)[static_cast<size_t>(i)], name);
    ASSERT_EQ(private_hex(v->load_private_key(name).value()), profile_keys[static_cast<size_t>(i)]);
    ASSERT_EQ(private_hex(v->load_private_key_generation(name, 1).value()),
              profile_keys[static_cast<size_t>(i)]);
    ASSERT_EQ(private_hex(v->load_owner_signing_key_existing(name).value()),
              private_hex(v->load_owner_signing_key_generation(name, 1).value()));
    ASSERT_EQ(v->read_profile_history(name).value().value().generations.size(), 1u);
    ASSERT_EQ(v->profile_email(name).value(), numbered("p", i) + "@example.org");
  }
  auto contacts = v->list_contacts();
  ASSERT_TRUE(contacts) << contacts.error().message();
  ASSERT_EQ(contacts->size(), size_t{kContacts});
  for (int i = 0; i < kContacts; ++i) {
    ASSERT_EQ((*contacts)[static_cast<size_t>(i)].public_key.to_bytes(),
              contact_keys[static_cast<size_t>(i)]);
    ASSERT_EQ(v->load_contact_signing_key(numbered("contact", i)).value().to_bytes(),
              signing_keys[static_cast<size_t>(i)]);
  }
  auto known = v->list_known_tarnels();
  ASSERT_TRUE(known) << known.error().message();
  ASSERT_EQ(known->size(), size_t{kTarnelRecords});
  size_t labels = 0;
  for (int i = 0; i < 10; ++i)
    labels += v->list_access_slot_labels(tarnel_id(i)).value().size();
  ASSERT_EQ(labels, size_t{kTarnelRecords});
  for (int i = 0; i < kTarnelRecords; ++i) {
    auto password = v->remembered_tarnel_password(tarnel_id(i)).value().value();
    ASSERT_EQ(password.with_text([](std::string_view t) { return std::string(t); }).value(),
              numbered("password ", i));
    const auto backup = v->load_key_directory_backup(tarnel_id(i)).value();
    ASSERT_EQ(std::vector<uint8_t>(backup.data(), backup.data() + backup.size()), backup_bytes(i));
  }
  ASSERT_EQ(v->key_directory_backup_count().value(), uint64_t{kTarnelRecords});
}

}  // namespace
}  // namespace tarnel::vault
