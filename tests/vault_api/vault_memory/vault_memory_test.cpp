// The vault while memory runs out: each sampled allocation of creating a vault, and of
// changing the records of an open one, is made to fail in turn, in a child process per try. A
// try must end cleanly (its call failing with an error, or a std::bad_alloc out of it), never
// end the process, and leave the vault whole: absent or made, before the change or after it,
// with nothing staged that the next change of the same handle would commit.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "support/failing_allocations.h"
#include "vault_api/vault_test_support.h"

namespace tarnel::vault {
namespace {

namespace fs = std::filesystem;
using keys::ContactKeyPair;
using test_support::ChildRun;
using test_support::disarm;
using test_support::failure_points;
using test_support::in_child;
using testing::ScratchDirectory;
using testing::secret;

// What a child's body reports, besides 0 (it held).
enum Code : int {
  kFailed = 1,         // the call failed cleanly
  kUnopenable = 2,     // the vault does not open with its password
  kPartial = 3,        // the vault, or the changed record, is not whole
  kBetween = 4,        // the disk holds part of the change
  kLost = 5,           // a change the call reported made is not on the disk
  kAccepted = 6,       // a change the vault refuses was made
  kLaterFailed = 7,    // the next change of the handle failed
  kStagedCarried = 8,  // the next change committed more than itself
  kHandleDiffers = 9,  // the handle reads otherwise than the disk
};

std::string describe(int64_t n, const ChildRun& run) {
  return "allocation " + std::to_string(n) + ": exit " + std::to_string(run.exit_code) +
         ", signal " + std::to_string(run.signal);
}

std::vector<uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Everything a vault holds, each item under a name of its own: files and variables by digest,
// directories, and form definitions by alias.
using Seen = std::map<std::string, std::string>;

Seen seen_in(const engine::TarnelCore& t) {
  Seen out;
  const testing::VaultState state = testing::snapshot(t);
  for (const auto& [path, digest] : state.files)
    out["file " + path] = digest;
  for (const auto& [name, value] : state.variables)
    out["variable " + name] = value;
  model::ListOptions everything(model::TarnelPath::from_api("/", true).value());
  everything.recursive = true;
  auto listing = t.list(std::move(everything)).value();
  while (auto e = listing.next()) {
    if (e->kind != 0) out["entry " + e->path.text()] = std::to_string(e->kind);
  }
  const auto definitions = t.latest_form_definitions().value();
  for (const model::FormDefinition& d : definitions) {
    out["form " + d.alias] = d.name + " " + std::to_string(d.revision);
  }
  return out;
}

// What the container on disk holds, read with the key the handle has.
Seen durable(const VaultDirectory& v) {
  auto reopened = v.tarnel().reopen();
  if (!reopened) return {{"unopenable", reopened.error().message()}};
  return seen_in(*reopened);
}

// The names of the items added, removed or changed from a to b.
std::set<std::string> changed(const Seen& a, const Seen& b) {
  std::set<std::string> out;
  for (const auto& [name, value] : a) {
    auto it = b.find(name);
    if (it == b.end() || it->second != value) out.insert(name);
  }
  for (const auto& [name, value] : b) {
    if (!a.contains(name)) out.insert(name);
  }
  return out;
}

std::string text_of(const page_api::SecureString& s) {
  return s.bytes()
      .with_bytes([](std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); })
      .value();
}

class VaultMemory : public ::testing::Test {
 protected:
  VaultMemory() : scratch_(testing::memory_backed_temp_directory()) {}

  std::string dir() const { return scratch_ / "vault"; }
  fs::path container() const { return fs::path(dir()) / kVaultContainerName; }

  ScratchDirectory scratch_;
  const page_api::SecureString password_ = secret("vault pw");
};

// 0 when dir holds no vault, or one that opens with the password and is whole: its
// structure version and "default" key are there, so that opening it writes nothing.
int absent_or_whole(const std::string& dir, const page_api::SecureString& password) {
  const fs::path container = fs::path(dir) / kVaultContainerName;
  if (!fs::exists(container)) return 0;
  const std::vector<uint8_t> before = file_bytes(container);
  auto v = VaultDirectory::open_existing(dir, password);
  if (!v) return kUnopenable;
  auto version = v->structure_version();
  if (!version || *version != kVaultStructureVersion) return kPartial;
  if (!v->load_owner_signing_key_existing(kDefaultOwnerName)) return kPartial;
  return file_bytes(container) == before ? 0 : kPartial;
}

TEST_F(VaultMemory, ACreationThatRunsOutOfMemoryLeavesNoVaultOrAWholeOne) {
  const auto create = [&]() -> int {
    return VaultDirectory::open_or_create(dir(), password_) ? 0 : kFailed;
  };
  const ChildRun clean = in_child(0, create);
  ASSERT_TRUE(clean.ended_cleanly()) << describe(0, clean);
  ASSERT_EQ(in_child(0, [&] { return absent_or_whole(dir(), password_); }).exit_code, 0);
  ASSERT_TRUE(fs::exists(container()));
  ASSERT_GT(clean.allocations, 200);

  // Creation runs Argon2id, whose cost every try pays: a smaller sample.
  for (int64_t n : failure_points(clean.allocations, 40, 20, 60)) {
    fs::remove_all(dir());
    const ChildRun run = in_child(n, create);
    EXPECT_TRUE(run.exit_code == 0 || run.exit_code == kFailed) << describe(n, run);
    const ChildRun check = in_child(0, [&] { return absent_or_whole(dir(), password_); });
    EXPECT_EQ(check.exit_code, 0) << "after " << describe(n, run);
  }
}

// One change of an open vault: what it does, whether the vault refuses it, and whether the
// vault reads as it should once the change was made.
struct Change {
  const char* what;
  std::function<Status(VaultDirectory&)> make;
  bool refused;
  std::function<bool(VaultDirectory&)> holds;
};

class VaultChangeMemory : public VaultMemory {
 protected:
  void SetUp() override {
    auto v = VaultDirectory::open_or_create(dir(), password_);
    ASSERT_TRUE(v) << v.error().message();
    vault_.emplace(std::move(*v));
    vault_->use_owner_key_cache(cache_);
    // A contact and a profile that the changes below refuse to overwrite, or delete.
    ASSERT_TRUE(vault_->store_contact("taken", taken_.public_key()));
    ASSERT_TRUE(vault_->store_private_key("held", held_));
    ASSERT_TRUE(vault_->store_profile_email("held", "held@example.org"));
    fs::copy_file(container(), scratch_ / "pristine");
    before_ = durable(*vault_);
  }

  // The container back as it was when the handle of this process last read it.
  void restore() {
    fs::copy_file(scratch_ / "pristine", container(), fs::copy_options::overwrite_existing);
  }

  // Makes the change with the allocations armed as in_child left them, then, disarmed, checks
  // that the vault is at the state before or after it, and makes one more change, which must
  // commit only itself. Writes what it saw of both to out when given a path (the clean run).
  int try_change(const Change& c, const std::set<std::string>& made,
                 const std::set<std::string>& later, const std::string& out) {
    VaultDirectory& v = *vault_;
    Status result;
    bool escaped = false;
    try {
      result = c.make(v);
    } catch (const std::bad_alloc&) {
      escaped = true;
    }
    disarm();
    const Seen middle = durable(v);
    const std::set<std::string> first = changed(before_, middle);
    if (!first.empty() && first != made && out.empty()) return kBetween;
    if (c.refused && !escaped && result) return kAccepted;
    if (!c.refused && !escaped && result && first.empty()) return kLost;
    if (!first.empty() && !c.holds(v)) return kPartial;
    if (!v.store_contact("later", later_.public_key())) return kLaterFailed;
    const Seen last = durable(v);
    const std::set<std::string> second = changed(middle, last);
    if (second != later && out.empty()) return kStagedCarried;
    if (seen_in(v.tarnel()) != last) return kHandleDiffers;
    if (!out.empty()) {
      std::ofstream file(out);
      for (const auto& name : first)
        file << name << '\n';
      file << '\n';
      for (const auto& name : second)
        file << name << '\n';
    }
    return 0;
  }

  // The two sets of names the clean run wrote.
  static std::pair<std::set<std::string>, std::set<std::string>> read_sets(const fs::path& p) {
    std::ifstream in(p);
    std::pair<std::set<std::string>, std::set<std::string>> sets;
    std::set<std::string>* into = &sets.first;
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) {
        into = &sets.second;
      } else {
        into->insert(line);
      }
    }
    return sets;
  }

  testing::FakeOwnerKeyCache cache_;
  std::optional<VaultDirectory> vault_;
  const ContactKeyPair taken_ = testing::new_contact_key();
  const ContactKeyPair held_ = testing::new_contact_key();
  const ContactKeyPair later_ = testing::new_contact_key();
  Seen before_;
};

TEST_F(VaultChangeMemory, AChangeThatRunsOutOfMemoryLeavesTheVaultBeforeOrAfterItAndNothingStaged) {
  const ContactKeyPair contact = testing::new_contact_key();
  const ContactKeyPair profile = testing::new_contact_key();
  const model::TarnelId id = model::TarnelId::new_random().value();
  const page_api::SecureString remembered = secret("a tarnel's password");
  const std::vector<Change> changes = {
      {"store a contact",
       [&](VaultDirectory& v) { return v.store_contact("friend", contact.public_key()); }, false,
       [&](VaultDirectory& v) {
         auto got = v.load_contact("friend");
         return got && got->to_bytes() == contact.public_key().to_bytes();
       }},
      {"store a profile's key",
       [&](VaultDirectory& v) { return v.store_private_key("fresh", profile); }, false,
       [&](VaultDirectory& v) {
         auto got = v.load_private_key("fresh");
         auto history = v.read_profile_history("fresh");
         return got && testing::private_hex(*got) == testing::private_hex(profile) && history &&
                *history && v.load_owner_signing_key_generation("fresh", 1);
       }},
      {"delete a profile", [&](VaultDirectory& v) { return v.delete_private_key("held"); }, false,
       [&](VaultDirectory& v) {
         auto exists = v.private_key_exists("held");
         auto email = v.profile_email("held");
         return exists && !*exists && email && !*email;
       }},
      {"define a form",
       [&](VaultDirectory& v) -> Status {
         auto defined = v.define_form_with_description(
             "door", "Door", "front",
             {model::FormFieldDefinition{"code", "Code", model::FormFieldKind::Text, true}});
         if (!defined) return std::unexpected(defined.error());
         return {};
       },
       false,
       [&](VaultDirectory& v) {
         auto got = v.resolve_form_definition("door");
         return got && got->name == "Door" && got->fields.size() == 1;
       }},
      {"remember a tarnel's password",
       [&](VaultDirectory& v) { return v.remember_tarnel_password(id, remembered); }, false,
       [&](VaultDirectory& v) {
         auto got = v.remembered_tarnel_password(id);
         return got && *got && text_of(**got) == text_of(remembered);
       }},
      {"store a contact under a name taken",
       [&](VaultDirectory& v) { return v.store_contact("taken", contact.public_key()); }, true,
       [](VaultDirectory&) { return false; }},
      {"store another key for a profile with a history",
       [&](VaultDirectory& v) { return v.store_private_key("held", profile); }, true,
       [](VaultDirectory&) { return false; }},
  };

  const fs::path sets = scratch_ / "sets";
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    restore();
    const ChildRun clean = in_child(0, [&] { return try_change(c, {}, {}, sets.string()); });
    ASSERT_TRUE(clean.ended_cleanly()) << describe(0, clean);
    const auto [made, later] = read_sets(sets);
    ASSERT_EQ(made.empty(), c.refused);
    ASSERT_FALSE(later.empty());
    ASSERT_GT(clean.allocations, 50);

    for (int64_t n : failure_points(clean.allocations)) {
      restore();
      const ChildRun run = in_child(n, [&] { return try_change(c, made, later, ""); });
      EXPECT_TRUE(run.ended_cleanly()) << describe(n, run);
    }
  }
  restore();
}

}  // namespace
}  // namespace tarnel::vault
