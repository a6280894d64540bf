// Importing into and extracting from a tarnel file while memory runs out: each sampled
// allocation of the work is made to fail in turn, in a child process per try. A try must end
// cleanly (its call failing with an error, or a std::bad_alloc out of it), never end the
// process, and leave the file at one of its commits and the host without a partial
// destination.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/failing_allocations.h"
#include "support/seen_forms.h"
#include "tarnel_api/keys/owner_signing_key.h"
#include "tarnel_api/model/form.h"
#include "tarnel_api/model/variable_name.h"
#include "tarnel_api/tarnel/extraction_options.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {
namespace {

namespace fs = std::filesystem;
using test_support::ChildRun;
using test_support::failure_points;
using test_support::in_child;
using test_support::SuspendFailures;

constexpr std::array<uint8_t, 32> kKey{2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5,
                                       2, 3, 5, 3, 6, 0, 2, 8, 7, 4, 7, 1, 3, 5, 2, 6};
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// What a child's body reports, besides 0 (it held).
enum Code : int {
  kFailed = 1,
  kUnopenable = 2,
  kPartial = 3,
  kWrongContent = 4,
  kSetUp = 6,
  kRetryFailed = 7
};

page_api::SecureVec secret_key() {
  return page_api::SecureVec::try_from_slice(kKey).value();
}

TarnelPath P(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}

std::vector<uint8_t> content_of(size_t i) {
  // A 5 MiB file among small ones, so that the import writes large frames as well as packs.
  const size_t n = i == 0 ? (5u << 20) : 1 + (i * 37) % 3000;
  std::vector<uint8_t> v(n);
  uint32_t x = static_cast<uint32_t>(i) * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

constexpr size_t kFiles = 301;

constexpr size_t kDirs = 7;

std::string dir_name(size_t d) {
  char name[16];
  std::snprintf(name, sizeof name, "/d%02zu", d);
  return name;
}

std::string name_of(size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "/file-%04zu", i);
  return dir_name(i % kDirs) + name;
}

// Adds every file under bulk import and commits; kFailed when a step failed cleanly.
int import_all(const std::string& path) {
  storage::TarnelOptions options;
  options.workload = storage::WorkloadProfile::BulkImport;
  auto key = page_api::SecureVec::try_from_slice(kKey);
  if (!key) return kFailed;
  auto t = Tarnel::open_path_with_secret_key_options_for_write(path, std::move(*key), options);
  if (!t) return kFailed;
  auto signing = keys::OwnerSigningKeyPair::generate();
  if (!signing) return kFailed;
  t->install_owner_signing_key(std::move(*signing));
  for (size_t d = 0; d < kDirs; ++d) {
    if (!t->create_dir(P(dir_name(d)), false)) return kFailed;
  }
  for (size_t i = 0; i < kFiles; ++i) {
    if (!t->add_file_with_permissions(P(name_of(i)), content_of(i), 0640, false)) return kFailed;
  }
  return t->commit() ? 0 : kFailed;
}

// 0 when the file opens with none of the files or with all of them, whole.
int at_a_commit(const std::string& path) {
  auto t = Tarnel::open_path_with_secret_key_options(path, secret_key(), {});
  if (!t) return kUnopenable;
  size_t files = 0;
  for (const auto& [p, e] : t->entries()) {
    if (e.kind == toc::TocEntryKind::File) ++files;
  }
  if (files == 0) return 0;
  if (files != kFiles) return kPartial;
  for (size_t i = 0; i < kFiles; i += 50) {
    auto got = t->get_file(P(name_of(i)));
    const std::vector<uint8_t> want = content_of(i);
    if (!got || !std::ranges::equal(got->span(), want)) {
      return kWrongContent;
    }
  }
  return 0;
}

class FilesMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("tarnel-files-memory-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Creates the file with one empty commit, in a child: the parent starts no threads, so
  // that every try forks from a process of one thread.
  void create_empty(const std::string& path) {
    const ChildRun made = in_child(0, [&]() -> int {
      auto t = Tarnel::create_path_with_secret_key_and_options(path, secret_key(),
                                                               TarnelId::new_random().value(), {});
      if (!t) return kSetUp;
      t->install_owner_signing_key(keys::OwnerSigningKeyPair::generate().value());
      return t->commit() ? 0 : kSetUp;
    });
    ASSERT_TRUE(made.ended_cleanly());
  }

  fs::path dir_;
};

std::string describe(int64_t n, const ChildRun& run) {
  return "allocation " + std::to_string(n) + ": exit " + std::to_string(run.exit_code) +
         ", signal " + std::to_string(run.signal) + (run.escaped ? ", std::bad_alloc out" : "");
}

TEST_F(FilesMemory, AnImportThatRunsOutOfMemoryLeavesTheFileAtOneOfItsCommits) {
  const std::string base = (dir_ / "base.tnlx").string();
  create_empty(base);
  const std::string path = (dir_ / "t.tnlx").string();
  const auto fresh_copy = [&] {
    fs::remove(path);
    fs::copy_file(base, path);
  };
  fresh_copy();
  const ChildRun clean = in_child(0, [&] { return import_all(path); });
  ASSERT_TRUE(clean.ended_cleanly()) << describe(0, clean);
  ASSERT_EQ(in_child(0, [&] { return at_a_commit(path); }).exit_code, 0);
  ASSERT_GT(clean.allocations, 1000);

  for (int64_t n : failure_points(clean.allocations)) {
    fresh_copy();
    const ChildRun run = in_child(n, [&] { return import_all(path); });
    EXPECT_TRUE(run.exit_code == 0 || run.exit_code == kFailed) << describe(n, run);
    const ChildRun check = in_child(0, [&] { return at_a_commit(path); });
    EXPECT_EQ(check.exit_code, 0) << "after " << describe(n, run);
  }
}

// 0 when dest holds every file whole.
int extracted_whole(const fs::path& dest) {
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dest)) {
    if (e.is_regular_file()) ++files;
  }
  if (files != kFiles) return kPartial;
  for (size_t i = 0; i < kFiles; i += 50) {
    std::ifstream in(dest.string() + name_of(i), std::ios::binary);
    const std::vector<uint8_t> got{std::istreambuf_iterator<char>(in), {}};
    if (got != content_of(i)) return kWrongContent;
  }
  return 0;
}

TEST_F(FilesMemory, AnExtractionThatRunsOutOfMemoryFailsCleanlyAndLeavesNoDestination) {
  const std::string path = (dir_ / "t.tnlx").string();
  create_empty(path);
  ASSERT_TRUE(in_child(0, [&] { return import_all(path); }).ended_cleanly());
  const fs::path out = dir_ / "out";
  const fs::path dest = out / "tree";
  const auto extract = [&]() -> int {
    auto key = page_api::SecureVec::try_from_slice(kKey);
    if (!key) return kFailed;
    auto t = Tarnel::open_path_with_secret_key_options(path, std::move(*key), {});
    if (!t) return kFailed;
    t->set_worker_policy(storage::WorkerPolicy::with_threads(4));
    return t->extract_to_directory(dest.string(),
                                   ExtractOptions{kMax, kMax, kMax, true, false, false})
               ? 0
               : kFailed;
  };
  fs::create_directories(out);
  const ChildRun clean = in_child(0, extract);
  ASSERT_TRUE(clean.ended_cleanly()) << describe(0, clean);
  ASSERT_EQ(extracted_whole(dest), 0);

  for (int64_t n : failure_points(clean.allocations)) {
    fs::remove_all(out);
    fs::create_directories(out);
    const ChildRun run = in_child(n, extract);
    EXPECT_TRUE(run.exit_code == 0 || run.exit_code == kFailed) << describe(n, run);
    // Nothing but the destination itself, whole, or nothing at all: no staging left beside.
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(out))
      left.push_back(e.path());
    if (left.empty()) continue;
    EXPECT_EQ(left, std::vector<fs::path>{dest}) << describe(n, run);
    if (left == std::vector<fs::path>{dest}) {
      EXPECT_EQ(extracted_whole(dest), 0) << describe(n, run);
    }
  }
}

// Everything a reader sees of a handle: each live entry with its kind, size, mode and content
// or target, and each variable with its value.
std::string fingerprint(const Tarnel& t) {
  std::string out;
  for (const auto& [path, e] : t.entries()) {
    if (e.tombstone) continue;
    out += path.text() + ' ' + std::to_string(static_cast<int>(e.kind)) + ' ' +
           std::to_string(e.size) + ' ' + std::to_string(e.mode);
    if (e.kind == toc::TocEntryKind::File) {
      auto content = t.get_file(path);
      out += content ? " " + std::to_string(std::hash<std::string_view>{}(std::string_view(
                                 reinterpret_cast<const char*>(content->data()), content->size())))
                     : " unreadable";
    } else if (e.kind == toc::TocEntryKind::Symlink) {
      auto target = t.get_symlink_target(path);
      out += target ? " -> " + target->text() : " -> unreadable";
    }
    out += '\n';
  }
  // Forms as a reader sees them, a record's values in the order of their ids: a failed change
  // may leave the order they were first set in as it found it or not, which no reader relies on.
  const test_support::SeenForms forms = test_support::seen_forms(t);
  out += forms.error + '\n';
  for (const auto& [key, d] : forms.definitions) {
    out += key + ' ' + d.alias + ' ' + d.name + ' ' + d.description;
    for (const auto& f : d.fields)
      out += ' ' + f.id + ':' + f.label + ':' + std::to_string(static_cast<int>(f.kind));
    out += '\n';
  }
  for (auto [path, r] : forms.records) {
    out += path + ' ' + r.name + ' ' + r.type_id + ' ' + std::to_string(r.revision);
    std::sort(r.values.begin(), r.values.end(),
              [](const auto& a, const auto& b) { return a.id < b.id; });
    for (const auto& v : r.values)
      out += ' ' + v.id + (v.secret ? "=(secret)" : "=" + v.text);
    out += '\n';
  }
  auto variables = t.list_variables();
  if (!variables) return out + "variables unreadable\n";
  for (const auto& [name, sensitivity] : *variables) {
    out += name.text() + " = ";
    auto value = t.get_variable(name);
    if (value && *value) {
      out += **value;
    } else {
      // A secret's text stays out of the fingerprint: only that it reads.
      auto secret =
          t.with_secret_variable(name, [](const page_api::SecureString&) { return true; });
      out += secret && *secret ? "(secret)" : "(unreadable)";
    }
    out += '\n';
  }
  return out;
}

// Only whether a call that gives a value went well.
template <class T>
Status outcome(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

model::VariableName V(const std::string& text) {
  return model::VariableName::create(text).value();
}

// The edits tried, in order, over the committed fixture; each is one call.
const std::vector<std::pair<const char*, std::function<Status(Tarnel&)>>>& edits() {
  static const std::vector<std::pair<const char*, std::function<Status(Tarnel&)>>> all = {
      {"rename a file", [](Tarnel& t) { return t.rename(P(name_of(0)), P("/d01/moved")); }},
      {"rename a directory", [](Tarnel& t) { return t.rename(P("/d02"), P("/renamed")); }},
      {"remove a file", [](Tarnel& t) { return t.delete_entry(P(name_of(3))); }},
      {"remove a tree", [](Tarnel& t) { return t.remove_dir_recursive(P("/d04")); }},
      {"add a file",
       [](Tarnel& t) {
         return t.add_file_with_permissions(P("/d05/new"), content_of(1000), 0600, false);
       }},
      {"replace a file",
       [](Tarnel& t) {
         return t.add_file_with_permissions(P(name_of(6)), content_of(1001), 0644, true);
       }},
      {"replace the large file",
       [](Tarnel& t) {
         return t.add_file_with_permissions(P("/d01/moved"), std::vector<uint8_t>(1500000, 7), 0600,
                                            true);
       }},
      {"add a large file",
       [](Tarnel& t) {
         return t.add_file_with_permissions(P("/d05/large"), std::vector<uint8_t>(1200000, 9), 0600,
                                            false);
       }},
      {"add a symlink",
       [](Tarnel& t) { return t.add_symlink(P("/link"), P("/d01/moved"), false); }},
      {"make directories", [](Tarnel& t) { return t.create_dir(P("/fresh/sub"), true); }},
      {"rename over a pending file",
       [](Tarnel& t) { return t.rename(P(name_of(5)), P("/d05/new")); }},
      {"rename over a pending symlink",
       [](Tarnel& t) { return t.rename(P(name_of(12)), P("/link")); }},
      {"set a variable", [](Tarnel& t) { return t.set_variable(V("/v/new"), "a new value"); }},
      {"set a secret variable",
       [](Tarnel& t) {
         auto secret = page_api::SecureString::try_from_slice("a secret value");
         if (!secret) return Status(std::unexpected(Error(secret.error())));
         return t.set_secret_variable(V("/v/secret"), *secret);
       }},
      {"move variables",
       [](Tarnel& t) {
         const std::vector<Variables::Move> moves = {{V("/v/b"), V("/v/moved")},
                                                     {V("/v/new"), V("/v/b")}};
         return t.move_variables(moves);
       }},
      {"delete a variable", [](Tarnel& t) { return t.delete_variable(V("/v/a")); }},
      {"define a form",
       [](Tarnel& t) {
         return outcome(t.define_form_with_description(
             "note", "Note", "", {{"body", "Body", model::FormFieldKind::Notes}}));
       }},
      {"revise a form",
       [](Tarnel& t) {
         auto login = t.resolve_form_definition("login");
         if (!login) return Status(std::unexpected(login.error()));
         return outcome(t.revise_form_definition(login->type_id, "Login", "revised",
                                                 {{"user", "User", model::FormFieldKind::Text},
                                                  {"pin", "PIN", model::FormFieldKind::Secret}}));
       }},
      {"create a record",
       [](Tarnel& t) {
         return outcome(t.create_form_record(P("/d01/new-record"), "login", "New"));
       }},
      {"set a field",
       [](Tarnel& t) {
         return t.set_form_field(P("/d00/record"), "user", model::FormValue::plain("bob"));
       }},
      {"set a secret field",
       [](Tarnel& t) {
         auto secret = page_api::SecureString::try_from_slice("1234");
         if (!secret) return Status(std::unexpected(Error(secret.error())));
         return t.set_form_field_secret(P("/d00/record"), "pin", *secret);
       }},
      // Into two new directory chains, which appear together or not at all.
      {"move records",
       [](Tarnel& t) {
         const std::vector<Forms::Move> moves = {{P("/d00/record"), P("/n1/a/moved-record")},
                                                 {P("/d01/new-record"), P("/n2/b/moved-record")}};
         return t.move_form_records(moves);
       }},
      {"delete a record", [](Tarnel& t) { return t.delete_form_record(P("/d03/record")); }},
  };
  return all;
}

// The fixture: the files of import_all, committed, with two variables.
int create_edit_fixture(const std::string& path) {
  auto t = Tarnel::create_path_with_secret_key_and_options(path, secret_key(),
                                                           TarnelId::new_random().value(), {});
  if (!t) return kSetUp;
  t->install_owner_signing_key(keys::OwnerSigningKeyPair::generate().value());
  if (!t->commit()) return kSetUp;
  t = std::unexpected(Error::invalid_operation("closed"));  // lets the lock go
  if (import_all(path) != 0) return kSetUp;
  auto again = Tarnel::open_path_with_secret_key_options_for_write(path, secret_key(), {});
  if (!again) return kSetUp;
  again->install_owner_signing_key(keys::OwnerSigningKeyPair::generate().value());
  if (!again->set_variable(V("/v/a"), "first") || !again->set_variable(V("/v/b"), "second")) {
    return kSetUp;
  }
  if (!again->define_form_with_description(
          "login", "", "",
          {{"user", "User", model::FormFieldKind::Text},
           {"password", "Password", model::FormFieldKind::Secret}})) {
    return kSetUp;
  }
  for (const char* record : {"/d00/record", "/d03/record"}) {
    if (!again->create_form_record(P(record), "login", "Bank") ||
        !again->set_form_field(P(record), "user", model::FormValue::plain("ann"))) {
      return kSetUp;
    }
  }
  if (!again->commit()) return kSetUp;
  return 0;
}

// Opens the fixture, makes every edit and commits, with failures where armed. A call that
// fails must leave the handle as it was; a commit that fails must leave the file at its last
// commit or at the new one, and the handle able to commit whole once memory is back.
// every_edit: with nothing failing, each edit must go through.
int edit_all(const std::string& path, const std::string& before_file, bool every_edit = false) {
  auto key = page_api::SecureVec::try_from_slice(kKey);
  if (!key) return kFailed;
  auto t = Tarnel::open_path_with_secret_key_options_for_write(path, std::move(*key), {});
  if (!t) return kFailed;
  auto signing = keys::OwnerSigningKeyPair::generate();
  if (!signing) return kFailed;
  t->install_owner_signing_key(std::move(*signing));
  for (const auto& [what, edit] : edits()) {
    std::string before;
    {
      SuspendFailures checking;
      before = fingerprint(*t);
    }
    bool done = false;
    try {
      auto r = edit(*t);
      done = r.has_value();
      if (!done && every_edit) {
        std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
        return kSetUp;
      }
    } catch (const std::bad_alloc&) {
    }
    SuspendFailures checking;
    if (!done && fingerprint(*t) != before) {
      std::fprintf(stderr, "%s failed and changed the handle\n", what);
      return kPartial;
    }
  }
  std::string wanted;
  {
    SuspendFailures checking;
    wanted = fingerprint(*t);
  }
  bool committed = false;
  try {
    committed = t->commit().has_value();
  } catch (const std::bad_alloc&) {
  }
  SuspendFailures checking;
  const auto on_file = [&]() -> std::string {
    auto reader = Tarnel::open_path_with_secret_key_options(path, secret_key(), {});
    return reader ? fingerprint(*reader) : "unopenable";
  };
  if (!committed) {
    const std::string found = on_file();
    if (found != wanted && found != before_file) return kPartial;
    if (fingerprint(*t) != wanted) return kPartial;
    // A handle whose commit failed once its header was under way no longer knows what its
    // file holds, and refuses until reopened; the file holds one of the two commits.
    if (!t->commit()) return found == wanted || found == before_file ? 0 : kRetryFailed;
  }
  return on_file() == wanted ? 0 : kWrongContent;
}

TEST_F(FilesMemory, EditsThatRunOutOfMemoryChangeNothingOrAllAndCommitWholeAfter) {
  const std::string base = (dir_ / "base.tnlx").string();
  ASSERT_EQ(in_child(0, [&] { return create_edit_fixture(base); }).exit_code, 0);
  const std::string path = (dir_ / "t.tnlx").string();
  const std::string before_file = (dir_ / "before.txt").string();
  // What the fixture reads as, worked out in a child too.
  ASSERT_EQ(in_child(0,
                     [&]() -> int {
                       auto t = Tarnel::open_path_with_secret_key_options(base, secret_key(), {});
                       if (!t) return kUnopenable;
                       std::ofstream(before_file) << fingerprint(*t);
                       return 0;
                     })
                .exit_code,
            0);
  std::ifstream in(before_file);
  const std::string before{std::istreambuf_iterator<char>(in), {}};
  const auto fresh_copy = [&] {
    fs::remove(path);
    fs::copy_file(base, path);
  };
  fresh_copy();
  const ChildRun clean = in_child(0, [&] { return edit_all(path, before, true); });
  ASSERT_EQ(clean.exit_code, 0) << describe(0, clean);
  for (int64_t n : failure_points(clean.allocations)) {
    fresh_copy();
    const ChildRun run = in_child(n, [&] { return edit_all(path, before); });
    EXPECT_TRUE(run.exit_code == 0 || run.exit_code == kFailed) << describe(n, run);
  }
}

}  // namespace
}  // namespace tarnel::engine
