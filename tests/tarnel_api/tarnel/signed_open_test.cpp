// What an open trusts: the commit it loads, the key directory it adopts, and the checks of
// every commit authentication record on the way there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "support/fault_store.h"
#include "tarnel_api/file_format/commit_auth.h"
#include "tarnel_api/file_format/header.h"
#include "tarnel_api/file_format/key_directory.h"
#include "tarnel_api/file_format/object_kind.h"
#include "tarnel_api/file_format/page.h"
#include "tarnel_api/tarnel/tarnel.h"
#include "tarnel_api/tarnel/unlock.h"
#include "tarnel_api/toc/toc_btree.h"

namespace tarnel::engine {
namespace {

namespace fs = std::filesystem;
using file_format::CommitAuth;
using file_format::ObjectKind;
using model::ErrorKind;

constexpr std::array<uint8_t, 32> kKey{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3,
                                       2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5};

TarnelPath P(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}

page_api::SecureVec secret_key() {
  return page_api::SecureVec::try_from_slice(kKey).value();
}

page_api::SecureString secret(const char* text) {
  return page_api::SecureString::try_from_slice(text).value();
}

keys::KeySlot fake_password_slot(uint64_t id) {
  return keys::PasswordSlot{std::vector<uint8_t>(32, uint8_t(id)),
                            std::vector<uint8_t>(48, uint8_t(id + 1)), id};
}

std::vector<uint8_t> image_of(const Tarnel& t) {
  return t.try_to_bytes().value();
}

Tarnel open_image(std::vector<uint8_t> bytes) {
  auto t = Tarnel::open_bytes_with_key_options(std::move(bytes), kKey, {});
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message());
  t->install_owner_signing_key(OwnerSigningKeyPair::generate().value());
  return std::move(*t);
}

void damage_header(std::vector<uint8_t>& image) {
  image[20] ^= 0xFF;  // the checksum no longer matches
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A memory store whose writes at offset 0 (the file header) fail.
class HeaderWriteFails final : public storage::Storage {
 public:
  explicit HeaderWriteFails(std::vector<uint8_t> bytes) : inner_(std::move(bytes)) {}
  Status read_at_into(uint64_t offset, std::span<uint8_t> buffer) override {
    return inner_.read_at_into(offset, buffer);
  }
  Status write_at(uint64_t offset, std::span<const uint8_t> bytes) override {
    if (offset == 0) return std::unexpected(Error::io("header write failed"));
    return inner_.write_at(offset, bytes);
  }
  Result<uint64_t> append(std::span<const uint8_t> bytes) override { return inner_.append(bytes); }
  Result<uint64_t> len() override { return inner_.len(); }
  Status set_len(uint64_t len) override { return inner_.set_len(len); }
  Status sync() override { return {}; }
  const std::vector<uint8_t>& bytes() const { return inner_.bytes(); }

 private:
  storage::MemoryStore inner_;
};

// --- which commit a damaged header falls back to ---

// A commit that never reached its header can carry a higher sequence number than the commits
// made after the file was reopened; after a damaged header the later commit must still win.
TEST(DamagedHeader, OpensTheCommitWrittenLastNotTheOneWithTheHighestSequence) {
  Tarnel base = Tarnel::create_with_options(kKey, {});
  base.replace_key_slots({fake_password_slot(4)}, 1);
  ASSERT_TRUE(base.create_dir(P("/base"), false));
  ASSERT_TRUE(base.commit());
  const auto committed = image_of(base);

  // The abandoned commit uses many sequence numbers: one per contents leaf.
  auto abandon = [](Tarnel& t) {
    for (int i = 0; i < 400; ++i)
      EXPECT_TRUE(t.create_dir(P("/abandoned-" + std::to_string(i) + std::string(60, 'x')), false));
    return t.commit();
  };
  // Both ways of losing the header write leave the same abandoned commit in the file.
  uint64_t abandoned_sequence = 0;
  {
    Tarnel t = open_image(committed);
    ASSERT_TRUE(abandon(t));
    abandoned_sequence = t.commit_state().page_sequence;
  }
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> abandoned_image;
  };
  const std::vector<Case> cases{
      {"header write lost",
       [&] {
         Tarnel t = open_image(committed);
         EXPECT_TRUE(abandon(t));
         auto image = image_of(t);
         std::copy(committed.begin(), committed.begin() + file_format::kFileHeaderSize,
                   image.begin());
         return image;
       }},
      {"header write failed",
       [&] {
         auto store = std::make_shared<HeaderWriteFails>(committed);
         auto t = Tarnel::open_storage_with_secret_key(StorageBackend(store), secret_key(), {});
         EXPECT_TRUE(t.has_value());
         t->install_owner_signing_key(OwnerSigningKeyPair::generate().value());
         EXPECT_FALSE(abandon(*t));
         EXPECT_TRUE(t->failed_write().has_value());
         return store->bytes();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tarnel reopened = open_image(c.abandoned_image());
    EXPECT_TRUE(reopened.exists(P("/base")));
    EXPECT_FALSE(reopened.exists(P("/abandoned-0" + std::string(60, 'x'))));
    ASSERT_TRUE(reopened.create_dir(P("/later"), false));
    ASSERT_TRUE(reopened.commit());
    ASSERT_GT(abandoned_sequence, reopened.commit_state().page_sequence);

    auto image = image_of(reopened);
    damage_header(image);
    Tarnel back = open_image(image);
    EXPECT_EQ(back.commit_state(), reopened.commit_state());
    EXPECT_TRUE(back.exists(P("/later")));
    EXPECT_FALSE(back.exists(P("/abandoned-0" + std::string(60, 'x'))));
    // And a commit on top keeps the later state.
    ASSERT_TRUE(back.create_dir(P("/after"), false));
    ASSERT_TRUE(back.commit());
    Tarnel again = open_image(image_of(back));
    EXPECT_TRUE(again.exists(P("/later")));
    EXPECT_TRUE(again.exists(P("/after")));
  }
}

// A failed commit's sequence numbers are never handed out again by the same handle: a retry
// stamps its pages and records with newer ones.
TEST(Commit, ARetryAfterAFailedCommitUsesNewSequenceNumbers) {
  Tarnel base = Tarnel::create_with_options(kKey, {});
  ASSERT_TRUE(base.create_dir(P("/keep"), false));
  ASSERT_TRUE(base.commit());
  const auto old_image = image_of(base);

  uint64_t clean_sequence = 0;
  for (uint64_t n = 0;; ++n) {
    auto store = test_support::FailingStore::over_bytes(old_image, test_support::FaultOp::Write, n);
    auto t = Tarnel::open_storage_with_secret_key(StorageBackend(store), secret_key(), {});
    ASSERT_TRUE(t.has_value());
    t->install_owner_signing_key(OwnerSigningKeyPair::generate().value());
    ASSERT_TRUE(t->create_dir(P("/added"), false));
    auto r = t->commit();
    if (n == 0) {
      ASSERT_TRUE(r);
      clean_sequence = t->commit_state().page_sequence;
      continue;
    }
    if (!store->failed()) break;
    ASSERT_FALSE(r);
    if (t->failed_write()) continue;  // the header write began: the handle must be reopened
    ASSERT_TRUE(t->commit()) << n;
    EXPECT_GT(t->commit_state().page_sequence, clean_sequence) << n;
    auto on_disk = static_cast<storage::MemoryStore&>(store->inner()).bytes();
    auto header = file_format::read_header(on_disk).value();
    EXPECT_EQ(header.page_write_sequence, t->commit_state().page_sequence);
  }
}

// --- the key directory an open adopts ---

class KeyDirectoryAdoption : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tarnel-signed-open-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "t.tarnel").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A public key-directory page holding slots, encoded for offset.
  static std::vector<uint8_t> directory_page(const std::vector<keys::KeySlot>& slots,
                                             const TarnelId& id, uint64_t generation,
                                             uint32_t mirror, uint64_t offset) {
    auto payload = file_format::encode_key_directory(slots, id, generation, mirror).value();
    std::vector<file_format::PageObject> objects;
    objects.push_back(file_format::PageObject{file_format::PagePayload::plain(payload), 1,
                                              static_cast<uint8_t>(ObjectKind::KeyDirectory)});
    auto size = file_format::page_size_for_encoded_objects(objects).value();
    return file_format::encode_page(size, id, offset, 1, {}, objects).value();
  }

  fs::path dir_;
  std::string path_;
  OwnerSigningKeyPair owner_ = OwnerSigningKeyPair::generate().value();
  keys::ContactKeyPair contact_ = keys::ContactKeyPair::generate().value();
};

// Anyone who can write the file can append a key directory with the tarnel's id and a higher
// generation. After a damaged header it must not replace the real slots, or the owner's next
// slot change would drop them.
TEST_F(KeyDirectoryAdoption, AnAppendedDirectoryNeverReplacesTheRealSlots) {
  auto pw = secret("owner password");
  std::vector<keys::KeySlot> real;
  TarnelId id;
  uint64_t generation = 0;
  {
    auto t = Tarnel::create_file(path_, TarnelProtection::password(pw), owner_);
    ASSERT_TRUE(t) << t.error().message();
    ASSERT_TRUE(t->add_contact(contact_.public_key()));
    ASSERT_TRUE(t->commit());
    real = t->key_slots();
    id = t->tarnel_id();
    generation = t->commit_state().key_directory_generation;
  }
  auto bytes = read_file(path_);
  damage_header(bytes);
  auto intruder = keys::ContactKeyPair::generate().value();
  Tarnel forger = Tarnel::create_in_memory(
                      TarnelProtection::contact(std::nullopt, intruder.public_key()), owner_)
                      .value();
  auto forged = directory_page(forger.key_slots(), id, generation + 1000, 0,
                               static_cast<uint64_t>(bytes.size()));
  bytes.insert(bytes.end(), forged.begin(), forged.end());
  write_file(path_, bytes);

  {
    auto t = Tarnel::open_for_write(path_, TarnelOpen::password(pw), owner_);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->key_slots(), real);
    EXPECT_EQ(t->commit_state().key_directory_generation, generation);
    ASSERT_TRUE(t->add_contact(keys::ContactKeyPair::generate().value().public_key()));
    ASSERT_TRUE(t->commit());
  }
  EXPECT_TRUE(Tarnel::open_path_with_password(path_, pw));
  EXPECT_TRUE(Tarnel::open_path_with_contact(path_, contact_));
  EXPECT_FALSE(Tarnel::open_path_with_contact(path_, intruder));
}

// When both mirrors the commit names are damaged, a copy found elsewhere may unlock, but a
// writable handle would have no trustworthy slots to carry on.
TEST_F(KeyDirectoryAdoption, DamagedNamedMirrorsRefuseAWritableOpenButStillUnlock) {
  auto pw = secret("pw");
  std::vector<keys::KeySlot> real;
  TarnelId id;
  std::array<uint64_t, 2> mirrors{};
  uint64_t generation = 0;
  {
    auto t = Tarnel::create_file(path_, TarnelProtection::password(pw), owner_);
    ASSERT_TRUE(t) << t.error().message();
    ASSERT_TRUE(t->create_dir(P("/d"), false));
    ASSERT_TRUE(t->commit());
    real = t->key_slots();
    id = t->tarnel_id();
    mirrors = t->commit_state().key_directory_offsets;
    generation = t->commit_state().key_directory_generation;
  }
  auto bytes = read_file(path_);
  for (uint64_t at : mirrors) {
    ASSERT_NE(at, 0u);
    bytes[at + file_format::kPageHeaderSize + 40] ^= 0x55;
  }
  auto copy = directory_page(real, id, generation, 0, static_cast<uint64_t>(bytes.size()));
  bytes.insert(bytes.end(), copy.begin(), copy.end());
  write_file(path_, bytes);

  auto w = Tarnel::open_for_write(path_, TarnelOpen::password(pw), owner_);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), ErrorKind::CorruptRecord);
  EXPECT_EQ(w.error().text(), "key directory damaged; recover the tarnel");
  EXPECT_EQ(read_file(path_), bytes);

  auto r = Tarnel::open(path_, TarnelOpen::password(pw));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->exists(P("/d")));
}

// --- headers and commit authentication records ---

// Every commit is signed, so a header that names a commit root without an authentication
// record was not written by a commit.
TEST(Open, AHeaderNamingARootWithoutAnAuthIsRefused) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  ASSERT_TRUE(t.create_dir(P("/x"), false));
  ASSERT_TRUE(t.commit());
  auto image = image_of(t);
  const auto& c = t.commit_state();
  file_format::write_header(
      image, {t.tarnel_id(), c.commit_root_offset, c.page_sequence, c.key_directory_offsets[0], 0});
  auto r = Tarnel::open_bytes_with_key_options(image, kKey, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::CorruptRecord);

  // A tarnel that never committed names neither and opens empty.
  Tarnel fresh = Tarnel::create_with_options(kKey, {});
  auto empty = Tarnel::open_bytes_with_key_options(image_of(fresh), kKey, {});
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->entries().empty());
}

// Re-seals the one-object page at offset in image with the payload edit makes of its own.
void reseal_page(std::vector<uint8_t>& image, const Tarnel& t, uint64_t offset,
                 const std::function<std::vector<uint8_t>(std::span<const uint8_t>)>& edit) {
  auto page = t.read_page(offset).value();
  const auto* plain = page.objects.front().payload.plain_bytes();
  std::vector<uint8_t> payload = edit(plain->span());
  std::vector<file_format::PageObject> objects;
  objects.push_back(file_format::PageObject{file_format::PagePayload::plain(payload),
                                            page.objects.front().id, page.objects.front().kind});
  auto size = file_format::physical_page_size_from_page_slice(
                  std::span<const uint8_t>(image).subspan(offset))
                  .value();
  auto sealed =
      file_format::encode_page(size, t.tarnel_id(), offset, page.write_sequence, kKey, objects)
          .value();
  std::copy(sealed.begin(), sealed.end(), image.begin() + static_cast<ptrdiff_t>(offset));
}

// Re-seals the commit-auth page at offset in image with the auth that edit makes of it.
void reseal_auth(std::vector<uint8_t>& image, const Tarnel& t, uint64_t offset,
                 const std::function<void(CommitAuth&)>& edit) {
  reseal_page(image, t, offset, [&](std::span<const uint8_t> plain) {
    CommitAuth auth = file_format::decode_commit_auth(plain).value();
    edit(auth);
    return file_format::encode_commit_auth(auth).value();
  });
}

// A contents leaf sealed with the content key whose entries stop decoding part way (out of
// order, or cut short) is refused, whether the open is for reading or for writing: the
// entries read before the damage are never handed out as the namespace.
TEST(Open, AContentsLeafDamagedPartWayIsRefused) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  t.install_owner_signing_key(OwnerSigningKeyPair::generate().value());
  for (int i = 0; i < 3000; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/d-%05d-with-a-longer-name-to-fill-leaves", i);
    ASSERT_TRUE(t.create_dir(P(name), false));
  }
  ASSERT_TRUE(t.commit());
  const auto leaves = t.namespace_state().toc_leaves;
  ASSERT_GE(leaves.size(), 2u);
  const uint64_t leaf = leaves.back()->page_offset;
  const std::vector<uint8_t> image = image_of(t);

  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>(std::span<const uint8_t>)> damage;
  };
  const Case cases[] = {
      {"the last two entries swapped",
       [](std::span<const uint8_t> plain) {
         toc::TocNode node = toc::decode_toc_node(plain).value();
         std::vector<toc::TocEntry> swapped = *node.entries();
         std::swap(swapped[swapped.size() - 1], swapped[swapped.size() - 2]);
         auto encoded = toc::encode_toc_leaf(swapped).value();
         const auto bytes = encoded.span();
         return std::vector<uint8_t>(bytes.begin(), bytes.end());
       }},
      {"the last entry cut short",
       [](std::span<const uint8_t> plain) {
         return std::vector<uint8_t>(plain.begin(), plain.end() - 3);
       }},
  };
  const auto dir = std::filesystem::path(::testing::TempDir()) /
                   ("tarnel-damaged-leaf-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "t.tnlx").string();
  for (const Case& c : cases) {
    std::vector<uint8_t> damaged = image;
    reseal_page(damaged, t, leaf, c.damage);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(damaged.data()),
               static_cast<std::streamsize>(damaged.size()));
    for (bool for_write : {false, true}) {
      auto opened = for_write ? Tarnel::open_bytes_with_key_options(damaged, kKey, {})
                              : Tarnel::open_path_with_secret_key_options(path, secret_key(), {});
      ASSERT_FALSE(opened) << c.name << ": opened with " << opened->entries().size() << " entries";
      EXPECT_EQ(opened.error().kind(), ErrorKind::CorruptRecord) << c.name;
    }
  }
  std::filesystem::remove_all(dir);
}

// Leaves that each decode but together repeat or disorder paths (sealed with the content key,
// so only the engine sees it) give the namespace an ordered map of them would: each path once,
// the later leaf's entry winning, listed in path order; and it commits and reopens as such.
TEST(Open, LeavesThatDisorderOrRepeatPathsOpenInPathOrder) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  t.install_owner_signing_key(OwnerSigningKeyPair::generate().value());
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/d-%05d-with-a-longer-name-to-fill-leaves", i);
    names.emplace_back(name);
    ASSERT_TRUE(t.create_dir(P(name), false));
  }
  ASSERT_TRUE(t.commit());
  const auto leaves = t.namespace_state().toc_leaves;
  ASSERT_GE(leaves.size(), 2u);
  const uint64_t last = leaves.back()->page_offset;
  const size_t lost = leaves.back()->entry_count;
  std::vector<uint8_t> image = image_of(t);
  // The last leaf now holds a path before every other and the first path again, with a mode
  // of its own.
  reseal_page(image, t, last, [&](std::span<const uint8_t>) {
    std::vector<toc::TocEntry> entries;
    for (const char* name : {"/a-first", names.front().c_str()}) {
      toc::TocEntry e = toc::blank_entry(P(name));
      e.kind = toc::TocEntryKind::Directory;
      e.mode = 0750;
      entries.push_back(std::move(e));
    }
    auto encoded = toc::encode_toc_leaf(entries).value();
    const auto bytes = encoded.span();
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  });
  std::vector<std::string> expected{"/a-first"};
  expected.insert(expected.end(), names.begin(), names.end() - static_cast<ptrdiff_t>(lost));
  auto check = [&](Tarnel& opened, const std::string& when) {
    ListOptions options(TarnelPath::root());
    std::vector<std::string> listed;
    const auto entries = opened.list(options).value().collect();
    for (const auto& e : entries)
      listed.push_back(e.path.text());
    EXPECT_EQ(listed, expected) << when;
    EXPECT_EQ(opened.entries().size(), expected.size()) << when;
    EXPECT_EQ(opened.stat(P(names.front()))->permissions, 0750u) << when;
    EXPECT_EQ(opened.stat(P(names[1]))->permissions, 0700u) << when;
  };
  auto opened = Tarnel::open_bytes_with_key_options(image, kKey, {});
  ASSERT_TRUE(opened) << opened.error().message();
  check(*opened, "opened");
  opened->install_owner_signing_key(OwnerSigningKeyPair::generate().value());
  ASSERT_TRUE(opened->create_dir(P("/z-last"), false));
  ASSERT_TRUE(opened->commit());
  expected.push_back("/z-last");
  auto reopened = Tarnel::open_bytes_with_key_options(image_of(*opened), kKey, {});
  ASSERT_TRUE(reopened) << reopened.error().message();
  check(*reopened, "reopened after a commit");
}

// Signs the auth's fields with a key of its own and keeps the signatures that keep says.
void resign(CommitAuth& auth, const OwnerSigningKeyPair& key, bool keep_ed25519 = true,
            bool keep_ml_dsa = true) {
  auth.signatures = key.empty_signatures();
  if (!keep_ed25519) auth.signatures.erase(auth.signatures.begin());
  if (!keep_ml_dsa) auth.signatures.pop_back();
  auto message = file_format::commit_auth_message(auth).value();
  auto signatures = key.sign(message).value();
  std::vector<keys::CommitSignature> kept;
  for (auto& s : signatures) {
    if ((s.algorithm == file_format::kSignatureEd25519 && keep_ed25519) ||
        (s.algorithm == file_format::kSignatureMlDsa65 && keep_ml_dsa)) {
      kept.push_back(std::move(s));
    }
  }
  auth.signatures = std::move(kept);
}

// Records sealed with the content key, so that only the checks of the record itself can
// catch them: each must refuse the commit (or, for a root that does not match, fall back).
TEST(Open, EveryCheckOfACommitAuthRefusesWhatItGuards) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  ASSERT_TRUE(t.create_dir(P("/first"), false));
  ASSERT_TRUE(t.commit());
  const CommitState first = t.commit_state();
  ASSERT_TRUE(t.create_dir(P("/second"), false));
  ASSERT_TRUE(t.commit());
  const CommitState second = t.commit_state();
  const auto image = image_of(t);
  const auto key = OwnerSigningKeyPair::generate().value();

  auto flip_signature = [](uint16_t algorithm, size_t at) {
    return [=](CommitAuth& a) {
      for (auto& s : a.signatures)
        if (s.algorithm == algorithm) s.signature.at(at) ^= 0x01;
    };
  };
  enum class Expect { Refused, FirstCommit, SecondCommit };
  struct Case {
    std::string name;
    std::function<void(CommitAuth&)> edit;
    Expect expect;
  };
  std::vector<Case> cases{
      {"re-signed unchanged", [&](CommitAuth& a) { resign(a, key); }, Expect::SecondCommit},
      {"only Ed25519", [&](CommitAuth& a) { resign(a, key, true, false); }, Expect::Refused},
      {"only ML-DSA-65", [&](CommitAuth& a) { resign(a, key, false, true); }, Expect::Refused},
      {"foreign tarnel id",
       [&](CommitAuth& a) {
         a.tarnel_id = TarnelId::new_random().value();
         resign(a, key);
       },
       Expect::Refused},
      // The root no longer matches, so the walk goes back, to an auth the digest does not name.
      {"broken digest chain",
       [&](CommitAuth& a) {
         a.commit_root_checksum[0] ^= 1;
         a.previous_commit_auth_digest[5] ^= 1;
         resign(a, key);
       },
       Expect::Refused},
      {"intact digest chain",
       [&](CommitAuth& a) {
         a.commit_root_checksum[0] ^= 1;
         resign(a, key);
       },
       Expect::FirstCommit},
      {"sequence differs from its root's",
       [&](CommitAuth& a) {
         a.page_sequence += 1;
         resign(a, key);
       },
       Expect::FirstCommit},
  };
  for (size_t at : {size_t{0}, size_t{31}, size_t{63}}) {
    cases.push_back({"Ed25519 signature byte " + std::to_string(at),
                     flip_signature(file_format::kSignatureEd25519, at), Expect::Refused});
  }
  for (size_t at : {size_t{0}, size_t{48}, size_t{1700}, size_t{3308}}) {
    cases.push_back({"ML-DSA-65 signature byte " + std::to_string(at),
                     flip_signature(file_format::kSignatureMlDsa65, at), Expect::Refused});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto damaged = image;
    reseal_auth(damaged, t, second.commit_auth_offset, c.edit);
    auto r = Tarnel::open_bytes_with_key_options(damaged, kKey, {});
    if (c.expect == Expect::Refused) {
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().kind(), ErrorKind::CorruptRecord);
      }
      continue;
    }
    if (!r) {
      ADD_FAILURE() << r.error().message();
      continue;
    }
    if (c.expect == Expect::FirstCommit) {
      EXPECT_EQ(r->commit_state(), first);
      EXPECT_FALSE(r->exists(P("/second")));
    } else {
      EXPECT_TRUE(r->exists(P("/second")));
    }
  }
}

}  // namespace
}  // namespace tarnel::engine
