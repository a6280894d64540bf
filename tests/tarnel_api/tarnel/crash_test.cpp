// Crash and I/O-error sweeps of the commit: every write and sync of a commit is cut short or
// failed in turn, and the image must then reopen at exactly the old or exactly the new commit.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "page_api/secure_string.h"
#include "support/fault_store.h"
#include "support/seen_forms.h"
#include "support/seen_variables.h"
#include "tarnel_api/file_format/header.h"
#include "tarnel_api/file_format/secure_page.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {
namespace {

using test_support::CrashingStore;
using test_support::FailingStore;
using test_support::FaultOp;
using test_support::SeenForms;
using test_support::SeenVariables;
using test_support::UnsyncedFate;

constexpr std::array<uint8_t, 32> kKey{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3,
                                       2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5};

TarnelPath P(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}

page_api::SecureVec secret_key() {
  return page_api::SecureVec::try_from_slice(kKey).value();
}

// One owner key for the whole file: generating one per sweep point would dominate the run.
const OwnerSigningKeyPair& owner_key() {
  static const OwnerSigningKeyPair key = OwnerSigningKeyPair::generate().value();
  return key;
}

keys::KeySlot fake_password_slot(uint64_t id) {
  return keys::PasswordSlot{std::vector<uint8_t>(32, uint8_t(id)),
                            std::vector<uint8_t>(48, uint8_t(id + 1)), id};
}

std::string dir_name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "/d-%04d", i);
  return name;
}

// What a reopen shows of a commit: its entries, the content of its files (a file that cannot
// be read shows as the read's error), its variables with their values, its forms with their
// revisions and records, its key slots and where it lies.
struct Observed {
  EntryTable entries;
  std::map<TarnelPath, std::string> files;
  SeenVariables variables;
  SeenForms forms;
  std::vector<KeySlot> key_slots;
  CommitState state;
  friend bool operator==(const Observed&, const Observed&) = default;
};

Observed observe(const Tarnel& t) {
  Observed o{t.entries(),
             {},
             test_support::seen_variables(t),
             test_support::seen_forms(t),
             t.key_slots(),
             t.commit_state()};
  for (const auto& [path, entry] : t.entries()) {
    if (entry.tombstone || entry.kind != toc::TocEntryKind::File) continue;
    auto bytes = t.get_file(path);
    o.files[path] = bytes ? std::string(bytes->span().begin(), bytes->span().end())
                          : "unreadable: " + bytes.error().message();
  }
  return o;
}

std::string describe(const Observed& o) {
  size_t unreadable = 0;
  for (const auto& [path, bytes] : o.files)
    unreadable += bytes.starts_with("unreadable: ") ? 1 : 0;
  const std::string variables = o.variables.error.empty()
                                    ? std::to_string(o.variables.values.size()) + " variables"
                                    : "variables unreadable (" + o.variables.error + ")";
  const std::string forms = o.forms.error.empty()
                                ? std::to_string(o.forms.definitions.size()) + " definitions, " +
                                      std::to_string(o.forms.records.size()) + " records"
                                : "forms unreadable (" + o.forms.error + ")";
  return "{" + std::to_string(o.entries.size()) + " entries (" + std::to_string(unreadable) +
         " files unreadable), " + variables + ", " + forms + ", " +
         std::to_string(o.key_slots.size()) + " key slots, sequence " +
         std::to_string(o.state.page_sequence) + ", root at " +
         std::to_string(o.state.commit_root_offset) + ", auth at " +
         std::to_string(o.state.commit_auth_offset) + "}";
}

std::optional<Observed> reopen(std::vector<uint8_t> image) {
  auto t = Tarnel::open_bytes_with_key_options(std::move(image), kKey, {});
  if (!t) {
    ADD_FAILURE() << "reopen failed: " << t.error().message();
    return std::nullopt;
  }
  return observe(*t);
}

// A handle over a caller's store, signing with the shared owner key.
Tarnel open_over(std::shared_ptr<storage::Storage> store,
                 const storage::TarnelOptions& options = {}) {
  auto t =
      Tarnel::open_storage_with_secret_key(StorageBackend(std::move(store)), secret_key(), options);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message());
  t->install_owner_signing_key(owner_key().try_clone().value());
  return std::move(*t);
}

// A memory store that records the index of each write and sync, so that a sweep knows which
// write is the header's and which sync makes it durable. Events count writes, length changes
// and syncs together, as a crashing store counts its crash points.
class RecordingStore final : public storage::Storage {
 public:
  explicit RecordingStore(std::vector<uint8_t> bytes) : inner_(std::move(bytes)) {}
  Status read_at_into(uint64_t offset, std::span<uint8_t> buffer) override {
    return inner_.read_at_into(offset, buffer);
  }
  Result<std::vector<uint8_t>> read_at(uint64_t offset, uint64_t len) override {
    return inner_.read_at(offset, len);
  }
  Status write_at(uint64_t offset, std::span<const uint8_t> bytes) override {
    ++writes;
    ++events;
    if (offset == 0 && bytes.size() == file_format::kFileHeaderSize) {
      header_write = writes;
      header_sync_before = syncs;
      header_event = events;
    }
    return inner_.write_at(offset, bytes);
  }
  Result<uint64_t> append(std::span<const uint8_t> bytes) override {
    ++writes;
    ++events;
    return inner_.append(bytes);
  }
  Result<uint64_t> len() override { return inner_.len(); }
  Status set_len(uint64_t len) override {
    ++events;
    return inner_.set_len(len);
  }
  Status sync() override {
    ++syncs;
    ++events;
    if (header_event != 0 && header_sync_event == 0) header_sync_event = events;
    return {};
  }
  const std::vector<uint8_t>& bytes() const noexcept { return inner_.bytes(); }

  uint64_t writes = 0;
  uint64_t syncs = 0;
  uint64_t events = 0;
  // 1-based index of the header write; the syncs counted before it; its event and the event
  // of the sync that makes it durable.
  uint64_t header_write = 0;
  uint64_t header_sync_before = 0;
  uint64_t header_event = 0;
  uint64_t header_sync_event = 0;

 private:
  storage::MemoryStore inner_;
};

// A commit to sweep: the image it starts from, the changes it makes durable and the options
// of the handle that makes them.
struct Fixture {
  const char* name;
  std::vector<uint8_t> start;
  std::function<void(Tarnel&)> change;
  storage::TarnelOptions options{};
  // A further change to the pending content made before a failed commit is tried again, and
  // what the tarnel holds once the retry succeeds; none when the retry commits the change as
  // it was.
  std::function<void(Tarnel&)> retouch{};
};

// The first commit of a new, empty tarnel.
Fixture empty_first_commit() {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  return {"empty first commit", t.try_to_bytes().value(), [](Tarnel&) {}};
}

// 1,000 directories, then new ones, permission changes and a new set of key slots.
Fixture thousand_directories() {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  for (int i = 0; i < 1000; ++i)
    EXPECT_TRUE(t.create_dir(P(dir_name(i)), false));
  t.replace_key_slots({fake_password_slot(1)}, 1);
  EXPECT_TRUE(t.commit());
  return {"1000 directories", t.try_to_bytes().value(), [](Tarnel& h) {
            for (int i = 0; i < 1000; i += 37) {
              ASSERT_TRUE(h.set_permissions(P(dir_name(i)), 0700));
            }
            for (int i = 0; i < 40; ++i) {
              ASSERT_TRUE(h.create_dir(P(dir_name(i * 25) + "/new-" + std::to_string(i)), false));
            }
            ASSERT_TRUE(h.create_dir(P("/zz/deep/below"), true));
            h.replace_key_slots({fake_password_slot(2), fake_password_slot(3)}, 2);
          }};
}

// Directories in many contents leaves, then a run of new ones long enough for several leaves
// and scattered changes, committed with the leaves prepared on workers.
Fixture leaves_prepared_on_workers() {
  storage::TarnelOptions options;
  options.worker_policy = storage::WorkerPolicy::with_threads(4).kind;
  options.worker_threads = 4;
  Tarnel t = Tarnel::create_with_options(kKey, options);
  for (int i = 0; i < 8000; ++i)
    EXPECT_TRUE(t.create_dir(P(dir_name(i)), false));
  EXPECT_TRUE(t.commit());
  return {"leaves prepared on workers", t.try_to_bytes().value(),
          [](Tarnel& h) {
            for (int i = 0; i < 8000; i += 997) {
              ASSERT_TRUE(h.set_permissions(P(dir_name(i)), 0700));
            }
            for (int i = 0; i < 16000; ++i) {
              ASSERT_TRUE(h.create_dir(P("/zz-new-" + std::to_string(100000 + i)), false));
            }
          },
          options};
}

// A commit that only replaces the key slots. The starting image already had its slots
// replaced once, so the new mirrors go into the wiped slots of the first ones and the current
// mirrors are wiped once the new header is durable.
Fixture key_slot_replacement() {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  EXPECT_TRUE(t.create_dir(P("/a/b"), true));
  t.replace_key_slots({fake_password_slot(1)}, 1);
  EXPECT_TRUE(t.commit());
  t.replace_key_slots({fake_password_slot(2)}, 2);
  EXPECT_TRUE(t.commit());
  EXPECT_FALSE(t.space_state().free_space().slots().empty());
  return {"key slot replacement", t.try_to_bytes().value(), [](Tarnel& h) {
            h.replace_key_slots({fake_password_slot(4), fake_password_slot(5)}, 3);
          }};
}

// The first commit of a new tarnel that has one key slot, as a created tarnel does.
Fixture keyed_first_commit() {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  return {"keyed first commit", t.try_to_bytes().value(),
          [](Tarnel& h) { h.replace_key_slots({fake_password_slot(9)}, 1); }};
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return v;
}

std::string small_name(int i) {
  return "/s/f" + std::to_string(i);
}

// Small files read back through the decoded-frame cache of the read-mostly and extract-many
// profiles: the commit packs two pending small files and, since a large file comes too,
// repacks every small file, reading the frames it has just written. The retouch gives a
// pending file other bytes, so that the retry writes other frames under the same ids.
Fixture frame_cache_commit(storage::WorkloadProfile profile, const char* name) {
  storage::TarnelOptions options;
  options.workload = profile;
  Tarnel t = Tarnel::create_with_options(kKey, options);
  EXPECT_TRUE(t.create_dir(P("/s"), false));
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(t.add_file_with_permissions(
        P(small_name(i)), pattern(300 + 41 * size_t(i), uint8_t(i)), 0600, false));
  }
  EXPECT_TRUE(t.commit());
  return {
      name, t.try_to_bytes().value(),
      [](Tarnel& h) {
        // Reading first fills the frame cache with the committed frames.
        ASSERT_TRUE(h.get_file(P(small_name(3))));
        ASSERT_TRUE(h.add_file_with_permissions(P("/s/new-a"), pattern(700, 50), 0600, false));
        ASSERT_TRUE(h.add_file_with_permissions(P("/s/new-b"), pattern(900, 51), 0644, false));
        ASSERT_TRUE(h.add_file_with_permissions(P("/big"), pattern(1048576 + 3, 52), 0600, false));
      },
      options,
      [](Tarnel& h) {
        ASSERT_TRUE(h.add_file_with_permissions(P("/s/new-a"), pattern(700, 60), 0600, true));
      }};
}

// Small files of shared frames replaced and removed in one commit, beside a large file: the
// commit rewrites each frame that keeps live files once, wipes the frames left without one,
// and repacks a bounded share of the scattered small files. The free slot of a removed file
// takes some of the new pages.
Fixture shared_frames_replaced_and_removed() {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  EXPECT_TRUE(t.create_dir(P("/s"), false));
  for (int i = 0; i < 24; ++i) {
    EXPECT_TRUE(t.add_file_with_permissions(
        P(small_name(i)), pattern(900 + 13 * size_t(i), uint8_t(i)), 0600, false));
    if (i % 6 == 5) {
      EXPECT_TRUE(t.commit());
    }
  }
  EXPECT_TRUE(t.add_file_with_permissions(P("/gone"), pattern(70000, 7), 0600, false));
  EXPECT_TRUE(t.commit());
  EXPECT_TRUE(t.delete_entry(P("/gone")));
  EXPECT_TRUE(t.commit());
  return {
      "shared frames replaced and removed", t.try_to_bytes().value(), [](Tarnel& h) {
        for (int i = 0; i < 24; i += 3) {
          ASSERT_TRUE(h.add_file_with_permissions(P(small_name(i)), pattern(700, uint8_t(100 + i)),
                                                  0600, true));
        }
        ASSERT_TRUE(h.delete_entry(P(small_name(1))));
        ASSERT_TRUE(h.delete_entry(P(small_name(2))));
        ASSERT_TRUE(h.add_file_with_permissions(P("/big"), pattern(1048576 + 9, 77), 0600, false));
      }};
}

// A large file added and deleted before the commit, in a tarnel of two contents leaves: its
// staged page is dropped, and the rewritten leaf and the internal node above it take its place.
Fixture large_file_dropped_before_its_commit() {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  // Names that do not compress, so that the leaves outgrow the dropped page.
  std::mt19937_64 gen(11);
  for (int i = 0; i < 2500; ++i) {
    char name[80];
    std::snprintf(name, sizeof name, "/%04d-%016llx%016llx%016llx", i,
                  static_cast<unsigned long long>(gen()), static_cast<unsigned long long>(gen()),
                  static_cast<unsigned long long>(gen()));
    EXPECT_TRUE(t.create_dir(P(name), false));
  }
  EXPECT_TRUE(t.commit());
  EXPECT_GE(t.namespace_state().toc_leaves.size(), 2u);
  return {"large file dropped before its commit", t.try_to_bytes().value(), [](Tarnel& h) {
            const TarnelPath first = h.entries().begin()->first;
            ASSERT_TRUE(h.add_file_with_permissions(P("/z"), std::vector<uint8_t>(1048577, 0), 0600,
                                                    false));
            ASSERT_TRUE(h.delete_entry(P("/z")));
            ASSERT_TRUE(h.set_permissions(first, 0700));
          }};
}

model::VariableName V(const std::string& text) {
  return model::VariableName::create(text).value();
}

// Text of n letters; seeds give values that differ from their first byte.
std::string letters(size_t n, int seed) {
  std::string text;
  text.reserve(n);
  for (size_t i = 0; i < n; ++i)
    text.push_back(static_cast<char>('a' + (i * 5 + i / 26 + static_cast<size_t>(seed)) % 26));
  return text;
}

void set_plain(Tarnel& t, const std::string& name, const std::string& text) {
  auto r = t.set_variable(V(name), text);
  ASSERT_TRUE(r) << name << ": " << r.error().message();
}

void set_secret(Tarnel& t, const std::string& name, const std::string& text) {
  auto secret = page_api::SecureString::try_from_slice(text);
  ASSERT_TRUE(secret) << name;
  auto r = t.set_secret_variable(V(name), *secret);
  ASSERT_TRUE(r) << name << ": " << r.error().message();
}

void delete_variable(Tarnel& t, const std::string& name) {
  auto r = t.delete_variable(V(name));
  ASSERT_TRUE(r) << name << ": " << r.error().message();
}

// Plain and secret variables: the two kinds never share a leaf, so an internal node sits
// above their leaves.
std::vector<uint8_t> variables_image() {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  for (int i = 0; i < 5; ++i)
    set_plain(t, "/app/setting_" + std::to_string(i), letters(300, i));
  set_plain(t, "/app/token", "plain text\twith a tab\n");
  for (int i = 0; i < 4; ++i)
    set_secret(t, "/keys/key_" + std::to_string(i), letters(200, 10 + i));
  EXPECT_TRUE(t.commit());
  return t.try_to_bytes().value();
}

// The commit replaces, adds, deletes and moves variables of both kinds beside a new file; the
// retouch gives a replaced secret yet another value.
Fixture variable_changes() {
  return {"variables set, replaced and deleted",
          variables_image(),
          [](Tarnel& h) {
            set_plain(h, "/app/setting_1", letters(250, 20));
            set_secret(h, "/keys/key_2", letters(400, 21));
            delete_variable(h, "/app/setting_4");
            delete_variable(h, "/keys/key_0");
            set_plain(h, "/app/added", "");
            set_secret(h, "/keys/added", "a short secret");
            // A swap, and a secret moved to a name that sorts after every other.
            const std::vector<Variables::Move> moves{{V("/app/setting_2"), V("/app/setting_3")},
                                                     {V("/app/setting_3"), V("/app/setting_2")},
                                                     {V("/keys/key_3"), V("/keys/moved")}};
            ASSERT_TRUE(h.move_variables(moves));
            ASSERT_TRUE(h.add_file_with_permissions(P("/notes"), pattern(500, 3), 0600, false));
          },
          {},
          [](Tarnel& h) { set_secret(h, "/keys/key_2", letters(100, 22)); }};
}

// The first variables of a tarnel that had none: the tree is written where there was none.
Fixture first_variables() {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  EXPECT_TRUE(t.create_dir(P("/a"), false));
  EXPECT_TRUE(t.commit());
  return {"first variables", t.try_to_bytes().value(), [](Tarnel& h) {
            set_plain(h, "/user/name", "Ada");
            set_secret(h, "/user/password", letters(64, 1));
          }};
}

// Deleting every variable leaves no tree: every page of the old one is superseded.
Fixture last_variables_deleted() {
  return {"last variables deleted", variables_image(), [](Tarnel& h) {
            auto listed = h.list_variables();
            ASSERT_TRUE(listed);
            for (const auto& [name, sensitivity] : *listed)
              ASSERT_TRUE(h.delete_variable(name));
          }};
}

// Only the secret leaf and the node above it are rewritten; the plain leaf stays where it is.
Fixture one_secret_replaced() {
  return {"one secret replaced", variables_image(),
          [](Tarnel& h) { set_secret(h, "/keys/key_1", "the new key"); }};
}

// A second secret commit over the same tree: its leaf and the node above it go into the slots
// the first one freed, not to the end of the file.
Fixture secret_replaced_in_freed_slots() {
  auto store = std::make_shared<storage::MemoryStore>(variables_image());
  Tarnel t = open_over(store);
  set_secret(t, "/keys/key_1", "an earlier key");
  EXPECT_TRUE(t.commit());
  auto change = [](Tarnel& h) { set_secret(h, "/keys/key_1", "the new key"); };
  {
    // The fixture is what its name says: the file does not grow by a node page.
    auto copy = std::make_shared<storage::MemoryStore>(store->bytes());
    Tarnel h = open_over(copy);
    change(h);
    EXPECT_TRUE(h.commit());
    EXPECT_LT(copy->bytes().size(), store->bytes().size() + file_format::kSecurePageSize);
  }
  return {"one secret replaced in freed slots", store->bytes(), change, {}, [](Tarnel& h) {
            set_secret(h, "/keys/key_1", "the key after a retry");
          }};
}

using model::FormFieldKind;

void set_field(Tarnel& t, const std::string& path, const std::string& field,
               const std::string& text) {
  auto r = t.set_form_field(P(path), field, model::FormValue::plain(text));
  ASSERT_TRUE(r) << path << " " << field << ": " << r.error().message();
}

void set_secret_field(Tarnel& t, const std::string& path, const std::string& field,
                      const std::string& text) {
  auto secret = page_api::SecureString::try_from_slice(text);
  ASSERT_TRUE(secret) << path;
  auto r = t.set_form_field_secret(P(path), field, *secret);
  ASSERT_TRUE(r) << path << " " << field << ": " << r.error().message();
}

void create_record(Tarnel& t, const std::string& path, const std::string& form) {
  auto r = t.create_form_record(P(path), form, "record at " + path);
  ASSERT_TRUE(r) << path << ": " << r.error().message();
}

constexpr int kLogins = 60;

std::string login_path(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "/logins/site-%03d", i);
  return name;
}

std::vector<model::FormFieldDefinition> login_fields() {
  return {{"user", "User", FormFieldKind::Text, true},
          {"pass", "Password", FormFieldKind::Secret, true},
          {"site", "Site", FormFieldKind::Url, false},
          {"note", "Note", FormFieldKind::Notes, false}};
}

// Two form types and enough records for several leaves with an internal node above them.
std::vector<uint8_t> forms_image() {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  EXPECT_TRUE(t.create_dir(P("/logins"), false));
  EXPECT_TRUE(t.create_dir(P("/cards"), false));
  EXPECT_TRUE(t.define_form_with_description("login", "Login", "", login_fields()));
  EXPECT_TRUE(t.define_form_with_description("card", "Card", "a payment card",
                                             {{"holder", "Holder", FormFieldKind::Text, true},
                                              {"number", "Number", FormFieldKind::Number, true},
                                              {"expires", "Expires", FormFieldKind::Month, false},
                                              {"pin", "PIN", FormFieldKind::Secret, false}}));
  // Few records with long notes: each record costs every sweep point its load and copy.
  for (int i = 0; i < kLogins; ++i) {
    const std::string path = login_path(i);
    create_record(t, path, "login");
    set_field(t, path, "user", "user-" + std::to_string(i));
    if (i % 6 == 0) set_secret_field(t, path, "pass", letters(24, i));
    set_field(t, path, "site", "https://site-" + std::to_string(i) + ".example");
    set_field(t, path, "note", letters(2400, i + 7));
  }
  for (int i = 0; i < 4; ++i) {
    const std::string path = "/cards/card-" + std::to_string(i);
    create_record(t, path, "card");
    set_field(t, path, "holder", letters(20, i));
    set_field(t, path, "number", std::to_string(4000 + i));
    set_secret_field(t, path, "pin", std::to_string(1000 + i));
  }
  EXPECT_TRUE(t.commit());
  EXPECT_TRUE(t.forms().tree() && !t.forms().tree()->is_leaf());
  return t.try_to_bytes().value();
}

// Under a fixed id: a random one would make every run of a change another.
model::FormTypeId memo_type() {
  return model::FormTypeId::create("00000000-0000-4000-8000-0000000000aa").value();
}

// A revised type, new records in a new directory, plain and secret fields set, records
// deleted, swapped and moved to a directory the move makes, a new type, beside a new file; the
// retouch gives a changed secret field yet another value.
Fixture form_changes() {
  return {"forms defined, changed, moved and deleted",
          forms_image(),
          [](Tarnel& h) {
            auto fields = login_fields();
            fields.push_back({"otp", "One-time code", FormFieldKind::Secret, false});
            ASSERT_TRUE(h.define_form_with_description("login", "Login", "with a code", fields));
            set_secret_field(h, login_path(30), "otp", "otp seed");
            set_field(h, login_path(10), "note", letters(500, 3));
            set_secret_field(h, login_path(48), "pass", "a new password");
            ASSERT_TRUE(h.create_dir(P("/new"), false));
            for (int i = 0; i < 5; ++i) {
              create_record(h, "/new/rec-" + std::to_string(i), "card");
              set_secret_field(h, "/new/rec-" + std::to_string(i), "pin", std::to_string(i));
            }
            for (int i : {0, 33, kLogins - 1})
              ASSERT_TRUE(h.delete_form_record(P(login_path(i))));
            const std::vector<Forms::Move> moves{{P(login_path(40)), P(login_path(41))},
                                                 {P(login_path(41)), P(login_path(40))},
                                                 {P("/cards/card-3"), P("/archive/2020/card")}};
            ASSERT_TRUE(h.move_form_records(moves));
            ASSERT_TRUE(h.define_form_with_type_id_and_description(
                memo_type(), "memo", "Memo", "", {{"body", "Body", FormFieldKind::Notes, false}}));
            create_record(h, "/memo", "memo");
            set_field(h, "/memo", "body", "a memo beside the records");
            ASSERT_TRUE(h.add_file_with_permissions(P("/notes"), pattern(500, 3), 0600, false));
          },
          {},
          [](Tarnel& h) { set_secret_field(h, login_path(48), "pass", "yet another password"); }};
}

// The first forms of a tarnel that had none: the tree is written where there was none.
Fixture first_forms() {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  EXPECT_TRUE(t.create_dir(P("/a"), false));
  EXPECT_TRUE(t.commit());
  return {"first forms", t.try_to_bytes().value(), [](Tarnel& h) {
            ASSERT_TRUE(h.define_form_with_type_id_and_description(memo_type(), "memo", "Memo", "",
                                                                   login_fields()));
            create_record(h, "/a/site", "memo");
            set_secret_field(h, "/a/site", "pass", letters(64, 1));
          }};
}

// Only the leaf that holds the record and the nodes above it are rewritten.
Fixture one_field_changed() {
  return {"one secret field changed", forms_image(),
          [](Tarnel& h) { set_secret_field(h, login_path(30), "pass", "the new password"); }};
}

// Every record deleted: the definitions stay, alone in the tree.
Fixture all_records_deleted() {
  return {"all records deleted", forms_image(), [](Tarnel& h) {
            auto listed = h.list_form_records();
            ASSERT_TRUE(listed);
            for (const auto& record : *listed)
              ASSERT_TRUE(h.delete_form_record(record.path));
          }};
}

// A clean run of the fixture's commit: the old and the new state, and where its header is.
struct CleanRun {
  Observed old_state;
  Observed new_state;
  // With the retouch made before the commit.
  Observed retouched_state;
  uint64_t writes = 0;
  uint64_t syncs = 0;
  uint64_t events = 0;
  uint64_t header_write = 0;
  uint64_t header_sync_before = 0;
  uint64_t header_event = 0;
  uint64_t header_sync_event = 0;
};

CleanRun clean_run(const Fixture& f) {
  CleanRun run;
  run.old_state = reopen(f.start).value();
  auto store = std::make_shared<RecordingStore>(f.start);
  Tarnel t = open_over(store, f.options);
  f.change(t);
  EXPECT_TRUE(t.commit());
  run.writes = store->writes;
  run.syncs = store->syncs;
  run.events = store->events;
  run.header_write = store->header_write;
  run.header_sync_before = store->header_sync_before;
  run.header_event = store->header_event;
  run.header_sync_event = store->header_sync_event;
  run.new_state = reopen(store->bytes()).value();
  EXPECT_TRUE(observe(t) == run.new_state) << f.name;
  EXPECT_FALSE(run.old_state == run.new_state) << f.name;
  run.retouched_state = run.new_state;
  if (f.retouch) {
    auto other = std::make_shared<storage::MemoryStore>(f.start);
    Tarnel u = open_over(other, f.options);
    f.change(u);
    f.retouch(u);
    EXPECT_TRUE(u.commit());
    run.retouched_state = reopen(other->bytes()).value();
  }
  return run;
}

// The content a commit leaves, without where it was placed: a commit made over a file that
// holds pages of an abandoned one may place its own elsewhere.
bool same_content(const Observed& a, const Observed& b) {
  auto shapes = [](const Observed& o) {
    std::map<TarnelPath, std::tuple<toc::TocEntryKind, uint64_t, uint32_t, bool>> out;
    for (const auto& [path, e] : o.entries)
      out.emplace(path, std::tuple(e.kind, e.size, e.mode, e.tombstone));
    return out;
  };
  return shapes(a) == shapes(b) && a.files == b.files && a.variables == b.variables &&
         a.forms == b.forms && a.key_slots == b.key_slots;
}

// After a crash or failure that kept the old commit, the same change committed over what the
// store holds now must succeed and reopen with the new content.
void expect_recommit_succeeds(const Fixture& f, std::vector<uint8_t> bytes, const Observed& want,
                              const std::string& where) {
  auto store = std::make_shared<storage::MemoryStore>(std::move(bytes));
  Tarnel t = open_over(store, f.options);
  f.change(t);
  auto r = t.commit();
  ASSERT_TRUE(r) << where << ": " << r.error().message();
  auto back = reopen(store->bytes());
  ASSERT_TRUE(back) << where;
  EXPECT_TRUE(same_content(*back, want)) << where << ": recommit lost content";
}

// Every write and sync of the commit is a crash point, and at each the writes not yet synced
// are lost, kept, or kept in part.
void crash_sweep(const Fixture& f) {
  CleanRun run = clean_run(f);
  ASSERT_GT(run.header_event, 0u) << f.name;
  ASSERT_GT(run.header_sync_event, run.header_event) << f.name;
  {
    // A crashing store that never crashes sees the same calls.
    auto store = std::make_shared<CrashingStore>(f.start, 0);
    Tarnel t = open_over(store, f.options);
    f.change(t);
    ASSERT_TRUE(t.commit());
    EXPECT_EQ(store->events(), run.events) << f.name;
    EXPECT_TRUE(reopen(store->disk()) == run.new_state) << f.name;
  }
  for (uint64_t n = 1; n <= run.events; ++n) {
    for (const UnsyncedFate& fate : UnsyncedFate::sweep(n)) {
      std::string where = std::string(f.name) + ", call " + std::to_string(n) + " of " +
                          std::to_string(run.events) + ", " + fate.name();
      auto store = std::make_shared<CrashingStore>(f.start, n, fate);
      Tarnel t = open_over(store, f.options);
      f.change(t);
      ASSERT_TRUE(t.commit()) << where;
      ASSERT_TRUE(store->crashed()) << where;
      auto back = reopen(store->disk());
      ASSERT_TRUE(back) << where;
      // Up to its write the header is not on disk, and past its sync it is. In between it is
      // written but not synced: the disk may or may not have it (it is too short to tear).
      const bool old_ok = n <= run.header_sync_event;
      const bool new_ok = n > run.header_event;
      EXPECT_TRUE((old_ok && *back == run.old_state) || (new_ok && *back == run.new_state))
          << where << ": found " << describe(*back) << ", old " << describe(run.old_state)
          << ", new " << describe(run.new_state);
      if (*back == run.old_state) expect_recommit_succeeds(f, store->disk(), run.new_state, where);
    }
  }
}

// The handle's state a failed commit must give back.
struct HandleState {
  CommitState state;
  EntryTable entries;
  std::set<TarnelPath> dirty;
  SeenVariables variables;
  SeenForms forms;
  std::vector<KeySlot> key_slots;
  friend bool operator==(const HandleState&, const HandleState&) = default;
};

HandleState handle_state(const Tarnel& t) {
  return {t.commit_state(),
          t.entries(),
          t.namespace_state().dirty_toc_paths,
          test_support::seen_variables(t),
          test_support::seen_forms(t),
          t.key_slots()};
}

// Fails each write (or sync) of the commit in turn. A write that fails, or is cut short by a
// full disk, before the header leaves the handle as it was and the store at the old commit
// and its old length: once the cause is gone the same handle commits. A failed sync may have
// lost pages the kernel could not write, so the handle is marked and refuses to commit, as
// after a failure at or past the header.
void sweep_failures(const Fixture& f, const CleanRun& run, FaultOp op) {
  const bool syncs = op == FaultOp::Sync;
  const uint64_t count = syncs ? run.syncs : run.writes;
  // The first failing call at which the header may have reached the store.
  const uint64_t header_at = syncs ? run.header_sync_before + 1 : run.header_write;
  const char* text =
      op == FaultOp::ShortWrite ? FailingStore::kNoSpaceText : FailingStore::kFailureText;
  const char* kind = op == FaultOp::Sync    ? ", sync "
                     : op == FaultOp::Write ? ", write "
                                            : ", short write ";
  for (uint64_t n = 1; n <= count; ++n) {
    // The header overwrites bytes the file already has, which a full disk does not cut short.
    if (op == FaultOp::ShortWrite && n == run.header_write) continue;
    std::string where =
        std::string(f.name) + kind + std::to_string(n) + " of " + std::to_string(count);
    auto store = FailingStore::over_bytes(f.start, op, n);
    Tarnel t = open_over(store, f.options);
    f.change(t);
    const HandleState before = handle_state(t);
    auto r = t.commit();
    ASSERT_TRUE(store->failed()) << where;
    ASSERT_FALSE(r) << where;
    EXPECT_NE(r.error().message().find(text), std::string::npos)
        << where << ": " << r.error().message();
    const auto bytes = static_cast<storage::MemoryStore&>(store->inner()).bytes();
    auto back = reopen(bytes);
    ASSERT_TRUE(back) << where;

    if (n < header_at) {
      EXPECT_TRUE(handle_state(t) == before) << where << ": handle not restored";
      EXPECT_TRUE(*back == run.old_state) << where << ": store no longer at the old commit: found "
                                          << describe(*back) << ", old " << describe(run.old_state);
      EXPECT_EQ(bytes.size(), f.start.size()) << where << ": the failed commit left a tail";
      expect_recommit_succeeds(f, bytes, run.new_state, where + ", fresh handle");
      if (syncs) {
        ASSERT_TRUE(t.failed_write()) << where << ": a failed sync left no mark";
        EXPECT_FALSE(t.commit()) << where;
        continue;
      }
      EXPECT_FALSE(t.failed_write()) << where;
      // The restored handle itself commits once the store works again.
      if (f.retouch) f.retouch(t);
      auto again = t.commit();
      ASSERT_TRUE(again) << where << ": " << again.error().message();
      auto after = reopen(static_cast<storage::MemoryStore&>(store->inner()).bytes());
      ASSERT_TRUE(after) << where;
      EXPECT_TRUE(same_content(*after, run.retouched_state)) << where << ": retry lost content";
      continue;
    }

    ASSERT_TRUE(t.failed_write()) << where << ": failure at or after the header left no mark";
    EXPECT_TRUE(*back == run.old_state || *back == run.new_state)
        << where << ": neither the old nor the new commit";
    // Past the header's sync the new commit is durable and the handle stays at it.
    const bool durable = syncs ? n > run.header_sync_before + 1 : n > run.header_write;
    if (durable) {
      EXPECT_TRUE(*back == run.new_state) << where;
      EXPECT_EQ(t.commit_state(), run.new_state.state) << where;
    }
    auto refused = t.commit();
    ASSERT_FALSE(refused) << where;
    EXPECT_EQ(refused.error().kind(), model::ErrorKind::InvalidOperation) << where;
    EXPECT_EQ(refused.error().message(),
              "invalid operation: tarnel has an unresolved failed write: " + *t.failed_write())
        << where;
  }
}

void failure_sweep(const Fixture& f) {
  CleanRun run = clean_run(f);
  ASSERT_GT(run.header_write, 0u) << f.name;
  ASSERT_GT(run.syncs, run.header_sync_before) << f.name << ": no sync after the header";
  sweep_failures(f, run, FaultOp::Write);
  sweep_failures(f, run, FaultOp::ShortWrite);
  sweep_failures(f, run, FaultOp::Sync);
}

TEST(CrashSweep, DirectoriesPermissionsAndKeySlots) {
  crash_sweep(thousand_directories());
}

TEST(CrashSweep, LeavesPreparedOnWorkers) {
  crash_sweep(leaves_prepared_on_workers());
}

// A crash before the header must leave the old key directory readable.
TEST(CrashSweep, KeySlotReplacementKeepsOldMirrorsUntilTheHeader) {
  crash_sweep(key_slot_replacement());
}

// A first commit cut after its root landed must not open at that root: unsigned, it is
// neither the empty tarnel nor the commit that was made.
TEST(CrashSweep, FirstCommit) {
  crash_sweep(empty_first_commit());
  crash_sweep(keyed_first_commit());
}

TEST(CrashSweep, SmallFilesReadThroughTheFrameCache) {
  crash_sweep(frame_cache_commit(storage::WorkloadProfile::ReadMostly, "read-mostly repack"));
}

TEST(CrashSweep, SharedFramesReplacedAndRemoved) {
  crash_sweep(shared_frames_replaced_and_removed());
}

TEST(CrashSweep, LargeFileDroppedBeforeItsCommit) {
  crash_sweep(large_file_dropped_before_its_commit());
}

// Superseded variable pages are wiped only once the new header is durable: a crash at any
// point reopens with the old or the new values, secrets included.
TEST(CrashSweep, VariablesSetReplacedAndDeleted) {
  crash_sweep(variable_changes());
}

TEST(CrashSweep, FirstVariablesLastVariablesAndOneSecret) {
  crash_sweep(first_variables());
  crash_sweep(last_variables_deleted());
  crash_sweep(secret_replaced_in_freed_slots());
  crash_sweep(one_secret_replaced());
}

// Superseded form pages are wiped only once the new header is durable: a crash at any point
// reopens with the old or the new definitions and records, secret fields included.
TEST(CrashSweep, FormsDefinedChangedMovedAndDeleted) {
  crash_sweep(form_changes());
}

TEST(CrashSweep, FirstFormsOneFieldAndAllRecordsDeleted) {
  crash_sweep(first_forms());
  crash_sweep(one_field_changed());
  crash_sweep(all_records_deleted());
}

TEST(IoErrorSweep, DirectoriesPermissionsAndKeySlots) {
  failure_sweep(thousand_directories());
}

TEST(IoErrorSweep, LeavesPreparedOnWorkers) {
  failure_sweep(leaves_prepared_on_workers());
}

TEST(IoErrorSweep, KeySlotReplacement) {
  failure_sweep(key_slot_replacement());
}

TEST(IoErrorSweep, FirstCommit) {
  failure_sweep(empty_first_commit());
  failure_sweep(keyed_first_commit());
}

// The retry writes other frames under the ids the failed commit used; frames it cached under
// them must not answer for the new ones.
TEST(IoErrorSweep, SmallFilesReadThroughTheFrameCache) {
  failure_sweep(frame_cache_commit(storage::WorkloadProfile::ReadMostly, "read-mostly repack"));
}

TEST(IoErrorSweep, SharedFramesReplacedAndRemoved) {
  failure_sweep(shared_frames_replaced_and_removed());
}

// A failed commit gives the handle back its variables as they were before it, and a retry
// writes the values the handle holds then.
TEST(IoErrorSweep, VariablesSetReplacedAndDeleted) {
  failure_sweep(variable_changes());
}

TEST(IoErrorSweep, FirstVariablesLastVariablesAndOneSecret) {
  failure_sweep(first_variables());
  failure_sweep(last_variables_deleted());
  failure_sweep(one_secret_replaced());
  failure_sweep(secret_replaced_in_freed_slots());
}

// A failed commit gives the handle back its forms as they were before it, and a retry writes
// the definitions and records the handle holds then.
TEST(IoErrorSweep, FormsDefinedChangedMovedAndDeleted) {
  failure_sweep(form_changes());
}

TEST(IoErrorSweep, FirstFormsOneFieldAndAllRecordsDeleted) {
  failure_sweep(first_forms());
  failure_sweep(one_field_changed());
  failure_sweep(all_records_deleted());
}

// A sync that fails under bulk import: the import wrote its frames at once, and the kernel
// drops them when their writeback fails. A retry cannot write them again (they are no longer
// staged), so it must not be allowed to sign a commit that names them: the handle refuses to
// commit until it is reopened, and the file still holds the last commit, every file readable.
TEST(IoErrorSweep, AFailedSyncUnderBulkImportLeavesTheHandleRefusingToCommit) {
  storage::TarnelOptions options;
  options.workload = storage::WorkloadProfile::BulkImport;
  Tarnel base = Tarnel::create_with_options(kKey, options);
  ASSERT_TRUE(base.create_dir(P("/s"), false));
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(base.add_file_with_permissions(
        P(small_name(i)), pattern(400 + 53 * size_t(i), uint8_t(i)), 0600, false));
  }
  ASSERT_TRUE(base.commit());
  const auto image = base.try_to_bytes().value();
  const Observed last = reopen(image).value();

  auto store = std::make_shared<test_support::WritebackLossStore>(image, 1);
  Tarnel t = open_over(store, options);
  // Replacing a file of a shared frame rewrites the frame's other files elsewhere, at once.
  ASSERT_TRUE(t.add_file_with_permissions(P(small_name(4)), pattern(999, 77), 0600, true));
  ASSERT_TRUE(t.add_file_with_permissions(P("/big"), pattern(1048576 + 9, 78), 0600, false));
  auto r = t.commit();
  ASSERT_TRUE(store->failed());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find(test_support::WritebackLossStore::kFailureText),
            std::string::npos)
      << r.error().message();
  EXPECT_TRUE(t.failed_write());
  auto again = t.commit();
  EXPECT_FALSE(again) << "a commit over dropped pages was signed";
  if (!again && t.failed_write()) {
    EXPECT_EQ(again.error().message(),
              "invalid operation: tarnel has an unresolved failed write: " + *t.failed_write());
  }
  auto back = reopen(store->bytes());
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == last) << describe(*back);
}

}  // namespace
}  // namespace tarnel::engine

namespace tarnel::engine {
namespace {

// A read that fails while opening must fail the open: falling back to an older commit would
// let the next commit build on it and drop the newer one. Swept over every read, with the
// header intact and with the header damaged (the open then scans the whole file).
TEST(IoErrorSweep, ReadFailuresWhileOpeningNeverSelectAnOlderCommit) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  t.install_owner_signing_key(owner_key().try_clone().value());
  // A key directory lets the open recover the tarnel id when the header is damaged.
  t.replace_key_slots({fake_password_slot(1)}, 1);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(t.create_dir(P(dir_name(i)), false));
    ASSERT_TRUE(t.commit());
  }
  const Observed newest = observe(t);
  auto intact = t.try_to_bytes().value();
  auto damaged = intact;
  damaged[20] ^= 0x40;

  for (const auto* image : {&intact, &damaged}) {
    SCOPED_TRACE(image == &intact ? "intact header" : "damaged header");
    int failed_opens = 0;
    for (uint64_t n = 1;; ++n) {
      auto store = FailingStore::over_bytes(*image, FaultOp::Read, n);
      auto opened = Tarnel::open_storage_with_secret_key(StorageBackend(store), secret_key(), {});
      if (!store->failed()) {
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(observe(*opened), newest);
        break;
      }
      if (opened) {
        EXPECT_EQ(observe(*opened), newest) << "read " << n << ": " << describe(observe(*opened));
      } else {
        EXPECT_EQ(opened.error().kind(), model::ErrorKind::Io) << "read " << n;
        ++failed_opens;
      }
    }
    EXPECT_GT(failed_opens, 0);
  }
}

}  // namespace
}  // namespace tarnel::engine
