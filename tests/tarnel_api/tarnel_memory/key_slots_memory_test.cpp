// Key slots changed while memory runs out: each sampled allocation of a run of slot changes
// fails in turn, in a child process per try. A change that fails leaves the handle's slots as
// they were, and the file opens afterwards with every key whose slot was made durable and not
// removed since, and with no key whose removal went through.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/failing_allocations.h"
#include "tarnel_api/keys/contact_key.h"
#include "tarnel_api/keys/owner_signing_key.h"
#include "tarnel_api/model/variable_name.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {
namespace {

namespace fs = std::filesystem;
using test_support::ChildRun;
using test_support::failure_points;
using test_support::in_child;
using test_support::SuspendFailures;

constexpr std::array<uint8_t, 32> kKey{1, 4, 1, 4, 2, 1, 3, 5, 6, 2, 3, 7, 3, 0, 9, 5,
                                       0, 4, 8, 8, 0, 1, 6, 8, 8, 7, 2, 4, 2, 0, 9, 6};

// What a child reports besides 0.
enum Code : int { kFailed = 1, kChangedOnFailure = 2, kLostAccess = 3, kStillOpens = 4 };

Result<page_api::SecureVec> content_key() {
  return page_api::SecureVec::try_from_slice(kKey);
}

bool opens_with(const std::string& path, const keys::ContactKeyPair& pair) {
  return Tarnel::open_path_with_contact(path, pair).has_value();
}

// Adds a contact and commits, adds another and removes the first (a removal is durable at
// once), then commits. Where a step fails, what it was to change may or may not be on the
// file; where it went through, it must be.
int change_slots(const std::string& path, const keys::ContactKeyPair& first,
                 const keys::ContactKeyPair& second) {
  auto key = content_key();
  if (!key) return kFailed;
  auto signing = keys::OwnerSigningKeyPair::generate();
  if (!signing) return kFailed;
  auto t = Tarnel::open_for_write(path, TarnelOpen::key(std::move(*key)), *signing);
  if (!t) return kFailed;
  // Each step with whether it went through; a failed one must leave the slots as they were.
  bool failed_once = false;
  const auto step = [&](const char* what, auto&& change) {
    std::vector<KeySlotInfo> before;
    {
      SuspendFailures checking;
      before = t->list_key_slots();
    }
    bool done = false;
    try {
      done = change();
    } catch (const std::bad_alloc&) {
    }
    SuspendFailures checking;
    if (!done) failed_once = true;
    const bool changed = !done && t->list_key_slots() != before;
    if (changed) std::fprintf(stderr, "%s failed and changed the slots\n", what);
    return std::pair(done, changed);
  };
  std::optional<uint64_t> first_id;
  const auto [added, added_changed] = step("add a contact", [&] {
    auto id = t->add_contact(first.public_key());
    if (id) first_id = *id;
    return id.has_value();
  });
  const auto [committed, committed_changed] =
      step("commit", [&] { return t->commit().has_value(); });
  bool removed = false;
  bool removal_failed = false;
  bool second_durable = false;
  bool variable_durable = false;
  bool unchanged_after_failure = !added_changed && !committed_changed;
  if (added && committed) {
    const auto [second_added, c1] = step("add a named contact", [&] {
      return t->add_contact_named("second", second.public_key()).has_value();
    });
    const auto [gone, c2] =
        step("remove a contact", [&] { return t->delete_key(*first_id).has_value(); });
    const auto [last, c3] = step("commit again", [&] { return t->commit().has_value(); });
    // The handle goes on after a failure; one whose file is no longer known for sure must
    // refuse to commit, and one that commits must have its commit on the file.
    const auto [set, c4] = step("commit a variable", [&] {
      return t->set_variable(model::VariableName::create("/after").value(), "x").has_value() &&
             t->commit().has_value();
    });
    removed = gone;
    removal_failed = !gone;
    second_durable = second_added && last;
    variable_durable = set;
    unchanged_after_failure = unchanged_after_failure && !c1 && !c2 && !c3 && !c4;
  }
  SuspendFailures checking;
  t = std::unexpected(Error::invalid_operation("closed"));  // lets the lock go
  if (!unchanged_after_failure) return kChangedOnFailure;
  auto reader = Tarnel::open_path_with_secret_key_options(path, content_key().value(), {});
  if (!reader) {
    std::fprintf(stderr, "the content key opens the file no more\n");
    return kLostAccess;
  }
  if (variable_durable) {
    auto value = reader->get_variable(model::VariableName::create("/after").value());
    if (!value || !*value) {
      std::fprintf(stderr, "a commit that went through is not on the file\n");
      return kLostAccess;
    }
  }
  // A removal that failed may have rewritten the file before it failed.
  if (added && committed && !removed && !removal_failed && !opens_with(path, first)) {
    std::fprintf(stderr, "the first contact, never removed, opens the file no more\n");
    return kLostAccess;
  }
  if (removed && opens_with(path, first)) return kStillOpens;
  if (second_durable && !opens_with(path, second)) {
    std::fprintf(stderr, "the second contact, committed, does not open the file\n");
    return kLostAccess;
  }
  return failed_once ? kFailed : 0;
}

TEST(KeySlotsMemory, SlotChangesThatRunOutOfMemoryKeepEveryDurableKeyAndNoRemovedOne) {
  const fs::path dir =
      fs::path(::testing::TempDir()) / ("tarnel-key-slots-memory-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string base = (dir / "base.tnlx").string();
  const std::string path = (dir / "t.tnlx").string();
  // Made before any child forks, so that every try uses the same pairs.
  const keys::ContactKeyPair first = keys::ContactKeyPair::generate().value();
  const keys::ContactKeyPair second = keys::ContactKeyPair::generate().value();
  ASSERT_EQ(in_child(0,
                     [&]() -> int {
                       auto signing = keys::OwnerSigningKeyPair::generate();
                       auto key = content_key();
                       if (!signing || !key) return kFailed;
                       auto t = Tarnel::create_file(base, TarnelProtection::key(std::move(*key)),
                                                    *signing);
                       return t ? 0 : kFailed;
                     })
                .exit_code,
            0);
  const auto fresh_copy = [&] {
    fs::remove(path);
    fs::copy_file(base, path);
  };
  fresh_copy();
  const ChildRun clean = in_child(0, [&] { return change_slots(path, first, second); });
  ASSERT_EQ(clean.exit_code, 0);
  for (int64_t n : failure_points(clean.allocations)) {
    fresh_copy();
    const ChildRun run = in_child(n, [&] { return change_slots(path, first, second); });
    EXPECT_TRUE(run.exit_code == 0 || run.exit_code == kFailed)
        << "allocation " << n << ": exit " << run.exit_code << ", signal " << run.signal;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnel::engine
