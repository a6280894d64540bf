// Choosing the commit an open loads, over pages given directly: no file is built.
#include "tarnel_api/tarnel/open_steps.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crypto/little_endian.h"
#include "tarnel_api/file_format/commit_auth.h"
#include "tarnel_api/file_format/commit_root.h"
#include "tarnel_api/file_format/object_kind.h"
#include "tarnel_api/keys/owner_signing_key.h"

namespace tarnel::engine {
namespace {

using file_format::CommitAuth;
using file_format::CommitRoot;
using file_format::ObjectKind;
using model::ErrorKind;

// The bytes count up from the seed, so id_of(1) starts 1, 2, 3 and id_of(2) starts 2, 3, 4:
// different seeds give different ids.
model::TarnelId id_of(uint8_t seed) {
  model::TarnelId::Bytes b{};
  for (size_t i = 0; i < b.size(); ++i)
    b[i] = static_cast<uint8_t>(seed + i);
  return model::TarnelId(b);
}

// The key is generated on the first call and then shared, so every auth built in these cases is
// signed by the same owner.
const OwnerSigningKeyPair& signer() {
  static const OwnerSigningKeyPair key = OwnerSigningKeyPair::generate().value();
  return key;
}

// Pages by offset, each one 1024-byte slot holding one record object. The image has a page
// header start (magic and lengths) at each page's offset, which is all a scan looks at.
struct Pages {
  model::TarnelId id = id_of(1);
  // Ordered by offset: image() relies on the last entry being the highest page.
  std::map<uint64_t, std::pair<ObjectKind, std::vector<uint8_t>>> records;
  // Offsets whose read fails with an I/O error, even when a record is stored there.
  std::set<uint64_t> unreadable;

  // Replaces whatever is stored at the offset. Cases use this to change a root after an auth has
  // been signed over it.
  void root(uint64_t at, uint64_t sequence) {
    CommitRoot r;
    r.page_sequence = sequence;
    r.toc_root = 100000 + sequence;
    auto bytes = file_format::encode_commit_root(r);
    records[at] = {ObjectKind::CommitRoot, {bytes.begin(), bytes.end()}};
  }

  // BrokenSignature spoils the auth after signing. OtherTarnel signs a foreign id correctly, so
  // the signature matches its message and the id alone is wrong.
  enum class Flaw { None, BrokenSignature, OtherTarnel };
  // A signed auth over the root now at root_at; returns its digest.
  file_format::Checksum auth(uint64_t at, uint64_t root_at, uint64_t previous_at = 0,
                             const file_format::Checksum& previous_digest = {},
                             Flaw flaw = Flaw::None) {
    // The root must have been placed first, since at() throws for an offset without a record.
    const auto& root_bytes = records.at(root_at).second;
    CommitAuth auth;
    auth.signatures = signer().empty_signatures();
    auth.tarnel_id = flaw == Flaw::OtherTarnel ? id_of(2) : id;
    auth.page_sequence = file_format::decode_commit_root(root_bytes).value().page_sequence;
    auth.commit_root_offset = root_at;
    // Taken from the root's bytes as they are now, so a later root() at the same offset breaks the
    // match.
    auth.commit_root_checksum = file_format::strong_checksum(root_bytes);
    auth.previous_commit_auth_offset = previous_at;
    auth.previous_commit_auth_digest = previous_digest;
    auth.signatures = signer().sign(file_format::commit_auth_message(auth).value()).value();
    // Flipped after signing but before encoding, so the stored payload and the returned digest
    // both include the bad signature.
    if (flaw == Flaw::BrokenSignature) auth.signatures[0].signature[0] ^= 1;
    auto payload = file_format::encode_commit_auth(auth).value();
    records[at] = {ObjectKind::CommitAuth, payload};
    return file_format::commit_auth_digest(payload);
  }

  std::vector<uint8_t> image() const {
    // Ends one slot past the highest record: with the last one at 6144 the image is 7168 bytes.
    // Without records it is a single zeroed slot that has no page magic.
    uint64_t end = records.empty() ? 1024 : records.rbegin()->first + 1024;
    std::vector<uint8_t> image(static_cast<size_t>(end), 0);
    for (const auto& [at, record] : records) {
      std::memcpy(image.data() + at, file_format::kPageMagic.data(),
                  file_format::kPageMagic.size());
      // 96 header bytes and 928 body bytes add up to the 1024-byte slot, so neighbouring pages
      // neither overlap nor leave a gap.
      crypto::store_u32(image.data() + at + file_format::kPageHeaderLengthField, 96);
      crypto::store_u32(image.data() + at + file_format::kPageBodyLengthField, 928);
    }
    return image;
  }

  // The reader captures this, so the Pages object must outlive the returned OpenPages.
  OpenPages source() const {
    return {id, [this](uint64_t at) -> Result<DecodedPage> {
              // Checked before the lookup so that an unreadable page reports Io; an offset without
              // a record reports damage instead.
              if (unreadable.contains(at)) return std::unexpected(Error::io("read failed"));
              auto it = records.find(at);
              if (it == records.end()) return std::unexpected(Error::corrupt_record());
              DecodedPage page;
              page.page_offset = at;
              page.objects.push_back(PageObject{file_format::PagePayload::plain(it->second.second),
                                                1, static_cast<uint8_t>(it->second.first)});
              return page;
            }};
  }
};

// A default Expected means success with no commit. Offset 0 can serve as "none" because the cases
// place their pages from 1024 upwards.
struct Expected {
  std::optional<ErrorKind> error;  // else the commit below, or none when auth and root are 0
  uint64_t auth_offset = 0;
  uint64_t root_offset = 0;
  uint64_t sequence = 0;
};

// Both overloads must word the same outcome identically, because the test compares their strings.
// Errors are compared by kind, not by message.
std::string describe(const Result<std::optional<ChosenCommit>>& r) {
  if (!r) return "error " + std::to_string(static_cast<int>(r.error().kind()));
  if (!*r) return "no commit";
  return "auth " + std::to_string((*r)->auth_offset) + " root " +
         std::to_string((*r)->root_offset) + " sequence " +
         std::to_string((*r)->root.page_sequence);
}

std::string describe(const Expected& e) {
  if (e.error) return "error " + std::to_string(static_cast<int>(*e.error));
  if (e.root_offset == 0) return "no commit";
  return "auth " + std::to_string(e.auth_offset) + " root " + std::to_string(e.root_offset) +
         " sequence " + std::to_string(e.sequence);
}

// Each case fills its own Pages and says what the header names; the outcome of choose_commit is
// then compared as text.
TEST(ChooseCommit, TakesTheCommitTheHeaderOrTheLastVerifyingChainNames) {
  struct Case {
    std::string name;
    // Fills the pages; returns the header's commit auth and root offsets, or nullopt for a
    // damaged header.
    std::function<std::optional<std::pair<uint64_t, uint64_t>>(Pages&)> build;
    Expected expected;
  };
  const std::vector<Case> cases{
      {"an intact header's auth names a valid root",
       [](Pages& p) {
         p.root(1024, 5);
         p.auth(2048, 1024);
         return std::pair<uint64_t, uint64_t>{2048, 1024};
       },
       {std::nullopt, 2048, 1024, 5}},
      {"a root that no longer matches its auth falls back along the chain",
       [](Pages& p) {
         p.root(1024, 5);
         auto first = p.auth(2048, 1024);
         p.root(3072, 6);
         // Signed while the root had sequence 6. The rewrite to 7 breaks its checksum, so the
         // choice moves to the previous auth at 2048, whose root is untouched.
         p.auth(4096, 3072, 2048, first);
         p.root(3072, 7);  // rewritten after it was signed
         return std::pair<uint64_t, uint64_t>{4096, 3072};
       },
       {std::nullopt, 2048, 1024, 5}},
      {"a damaged header takes the auth written last, not the highest sequence",
       [](Pages& p) {
         p.root(1024, 5);
         auto base = p.auth(2048, 1024);
         p.root(3072, 50);  // an abandoned commit that used many sequence numbers
         p.auth(4096, 3072, 2048, base);
         p.root(5120, 6);
         // Both later auths name 2048 as their predecessor, so they are rival branches. The one at
         // 6144 lies furthest into the image and wins with sequence 6 over 50.
         p.auth(6144, 5120, 2048, base);
         return std::nullopt;
       },
       {std::nullopt, 6144, 5120, 6}},
      {"a damaged header passes over a last auth whose signature fails",
       [](Pages& p) {
         p.root(1024, 5);
         auto base = p.auth(2048, 1024);
         p.root(3072, 6);
         // The root at 3072 is intact, but its auth does not verify, so the result is sequence 5
         // from the earlier pair.
         p.auth(4096, 3072, 2048, base, Pages::Flaw::BrokenSignature);
         return std::nullopt;
       },
       {std::nullopt, 2048, 1024, 5}},
      {"a damaged header whose auths all fail is refused",
       [](Pages& p) {
         p.root(1024, 5);
         // The root itself is valid. It is still not taken, because choosing a bare root is
         // reserved for images that hold no auth at all.
         p.auth(2048, 1024, 0, {}, Pages::Flaw::BrokenSignature);
         return std::nullopt;
       },
       {ErrorKind::CorruptRecord}},
      {"a damaged header without any auth takes the valid root of the highest sequence",
       [](Pages& p) {
         p.root(1024, 5);
         // The highest sequence sits in the middle, so picking the first or the last root by
         // offset would fail the case.
         p.root(2048, 9);
         p.root(3072, 7);
         return std::nullopt;
       },
       {std::nullopt, 0, 2048, 9}},
      {"a damaged header with neither auth nor root is refused",
       [](Pages&) { return std::nullopt; },
       {ErrorKind::CorruptHeader}},
      {"an intact header naming no commit opens empty, whatever roots lie about",
       [](Pages& p) {
         p.root(1024, 5);
         return std::pair<uint64_t, uint64_t>{0, 0};
       },
       {}},
      {"an intact header naming a root without an auth is refused",
       [](Pages& p) {
         p.root(1024, 5);
         return std::pair<uint64_t, uint64_t>{0, 1024};
       },
       {ErrorKind::CorruptRecord}},
      {"an auth of another tarnel is refused",
       [](Pages& p) {
         p.root(1024, 5);
         // The header carries id_of(1) while the auth was signed for id_of(2).
         p.auth(2048, 1024, 0, {}, Pages::Flaw::OtherTarnel);
         return std::pair<uint64_t, uint64_t>{2048, 1024};
       },
       {ErrorKind::CorruptRecord}},
      {"a chain that loops back on itself is refused",
       [](Pages& p) {
         p.root(1024, 5);
         // The auth names its own offset as the previous one. Rewriting the root next makes the
         // auth fail, which sends the search along that link.
         p.auth(2048, 1024, 2048);
         p.root(1024, 6);
         return std::pair<uint64_t, uint64_t>{2048, 1024};
       },
       {ErrorKind::CorruptRecord}},
      {"a read error while scanning is the error, never taken for damage",
       [](Pages& p) {
         p.root(1024, 5);
         auto base = p.auth(2048, 1024);
         p.root(3072, 6);
         p.auth(4096, 3072, 2048, base);
         // The auth at 2048 would still verify, so falling back to it would hide the failed read
         // behind an older commit.
         p.unreadable.insert(4096);
         return std::nullopt;
       },
       {ErrorKind::Io}},
  };
  for (const Case& c : cases) {
    Pages pages;
    auto header = c.build(pages);
    OpenStart start;
    start.header.id = pages.id;
    if (header) {
      start.header.commit_auth_offset = header->first;
      start.header.commit_root_offset = header->second;
    } else {
      // The header offsets keep their defaults here, and the image is supplied because the commit
      // has to be found by scanning.
      start.header_damaged = true;
      start.image = pages.image();
    }
    auto chosen = choose_commit(pages.source(), start);
    EXPECT_EQ(describe(chosen), describe(c.expected)) << c.name;
    // A commit chosen from a bare root has auth offset 0 and no payload to digest; looking it up
    // would throw.
    if (chosen && *chosen && (*chosen)->auth_offset != 0) {
      // The digest chains the next commit to this one.
      const auto& payload = pages.records.at((*chosen)->auth_offset).second;
      EXPECT_EQ((*chosen)->auth_digest, file_format::commit_auth_digest(payload)) << c.name;
    }
  }
}

}  // namespace
}  // namespace tarnel::engine
