// Every sync of the vault's record operations failed in turn: the failed commit
// leaves nothing staged and nothing half-written, the commits before it stand, the agent never
// keeps a signing key the vault does not hold, and running the operation again completes it.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/failing_io.h"
#include "vault_api/vault_form_templates.h"
#include "vault_test_support.h"

namespace tarnel::vault {
namespace {

using keys::ContactKeyPair;
using keys::OwnerSigningKeyPair;
using testing::private_hex;
using testing::VaultState;

// The names whose value differs between two states (added, removed or changed).
std::set<std::string> changed(const VaultState& a, const VaultState& b) {
  std::set<std::string> out;
  auto diff = [&](const std::map<std::string, std::string>& x,
                  const std::map<std::string, std::string>& y) {
    for (const auto& [k, value] : x) {
      auto it = y.find(k);
      if (it == y.end() || it->second != value) out.insert(k);
    }
  };
  diff(a.files, b.files);
  diff(b.files, a.files);
  diff(a.variables, b.variables);
  diff(b.variables, a.variables);
  return out;
}

class VaultOperationFaultsTest : public testing::VaultOperationsTest {
 protected:
  VaultOperationFaultsTest() : VaultOperationsTest(testing::memory_backed_temp_directory()) {}

  void TearDown() override { platform::set_io_faults(nullptr); }

  // Runs op with the n-th sync failing, for n = 1, 2, ... until op runs through without
  // reaching the failure; check sees each failed point. Returns the points swept. Syncs are
  // enough to reach both outcomes of every commit of an operation: a failure before its
  // header is durable undoes the commit, one in the wipe after it keeps the commit and still
  // fails the call (what a failed write does inside one commit, the engine's own tests sweep).
  uint64_t sweep(const std::function<void(uint64_t n)>& prepare,
                 const std::function<Status(uint64_t n)>& op,
                 const std::function<void(uint64_t n, const VaultState& before)>& check) {
    test_support::FailNthIo faults({platform::IoOp::Sync});
    for (uint64_t n = 1;; ++n) {
      prepare(n);
      const VaultState before = testing::durable_snapshot(v());
      Status result;
      {
        platform::ScopedIoFaults installed(faults);
        faults.arm(n);
        result = op(n);
        faults.disarm();
      }
      if (!faults.failed()) {
        EXPECT_TRUE(result) << "point " << n << ": " << result.error().message();
        return n - 1;
      }
      // Nothing staged or half-written: the handle reads what the disk holds.
      EXPECT_EQ(testing::snapshot(v().tarnel()), testing::durable_snapshot(v())) << "point " << n;
      check(n, before);
      if (::testing::Test::HasFailure()) return n;
    }
  }

  // The agent holds no signing key of the name but the one the vault holds as current.
  void expect_agent_consistent(std::string_view name, uint64_t n) {
    auto stored = v().load_owner_signing_key_existing(name);
    auto held = cached(name);
    if (!held) return;
    ASSERT_TRUE(stored) << "point " << n << ": the agent keeps a key the vault no longer has";
    EXPECT_EQ(*held, private_hex(*stored)) << "point " << n;
  }

  // A profile whose history, generation copies and current keys agree.
  void expect_whole_profile(std::string_view name, uint64_t n) {
    const ProfileHistory h = v().read_profile_history(name).value().value();
    int active = 0;
    for (const auto& g : h.generations) {
      active += g.status == ProfileGenerationStatus::Active ? 1 : 0;
      EXPECT_TRUE(v().load_private_key_generation(name, g.generation)) << "point " << n;
      EXPECT_TRUE(v().load_owner_signing_key_generation(name, g.generation)) << "point " << n;
    }
    EXPECT_EQ(active, 1) << "point " << n;
    EXPECT_EQ(private_hex(v().load_private_key(name).value()),
              private_hex(v().load_private_key_generation(name, h.current_generation).value()))
        << "point " << n;
    EXPECT_EQ(
        private_hex(v().load_owner_signing_key_existing(name).value()),
        private_hex(v().load_owner_signing_key_generation(name, h.current_generation).value()))
        << "point " << n;
    expect_agent_consistent(name, n);
  }

  static std::string name_of(const char* prefix, uint64_t n) { return prefix + std::to_string(n); }
};

TEST_F(VaultOperationFaultsTest, StoringAProfileStopsCleanlyAndCompletesWhenRunAgain) {
  std::vector<ContactKeyPair> keys;
  const uint64_t points =
      sweep([&](uint64_t) { keys.push_back(ContactKeyPair::generate().value()); },
            [&](uint64_t n) { return v().store_private_key(name_of("p", n), keys.back()); },
            [&](uint64_t n, const VaultState&) {
              const std::string name = name_of("p", n);
              expect_agent_consistent(name, n);
              ASSERT_TRUE(v().store_private_key(name, keys.back())) << "point " << n;
              expect_whole_profile(name, n);
              EXPECT_EQ(private_hex(v().load_private_key(name).value()), private_hex(keys.back()));
            });
  EXPECT_GT(points, 6u);
}

TEST_F(VaultOperationFaultsTest, ARotationStopsCleanlyAndTheNextOneCompletes) {
  const uint64_t points = sweep(
      [&](uint64_t n) {
        ASSERT_TRUE(v().store_private_key(name_of("r", n), ContactKeyPair::generate().value()));
        // The agent holds the profile's key, as after any use of it.
        ASSERT_TRUE(v().load_owner_signing_key(name_of("r", n)));
      },
      [&](uint64_t n) -> Status {
        auto rotated = v().rotate_private_key(name_of("r", n));
        if (!rotated) return std::unexpected(rotated.error());
        return {};
      },
      [&](uint64_t n, const VaultState&) {
        const std::string name = name_of("r", n);
        expect_agent_consistent(name, n);
        auto again = v().rotate_private_key(name);
        ASSERT_TRUE(again) << "point " << n << ": " << again.error().message();
        expect_whole_profile(name, n);
        EXPECT_EQ(again->current_generation, again->generations.back().generation);
      });
  EXPECT_GT(points, 5u);
}

TEST_F(VaultOperationFaultsTest, ADeletionStopsCleanlyAndCompletesWhenRunAgain) {
  const uint64_t points = sweep(
      [&](uint64_t n) {
        const std::string name = name_of("d", n);
        ASSERT_TRUE(v().store_private_key(name, ContactKeyPair::generate().value()));
        ASSERT_TRUE(v().store_profile_email(name, "d@example.org"));
        ASSERT_TRUE(v().load_owner_signing_key(name));
      },
      [&](uint64_t n) { return v().delete_private_key(name_of("d", n)); },
      [&](uint64_t n, const VaultState&) {
        const std::string name = name_of("d", n);
        expect_agent_consistent(name, n);
        ASSERT_TRUE(v().delete_private_key(name)) << "point " << n;
        EXPECT_FALSE(v().private_key_exists(name).value());
        EXPECT_FALSE(v().owner_signing_key_exists(name).value());
        EXPECT_FALSE(v().read_profile_history(name).value());
        EXPECT_FALSE(cached(name));
      });
  EXPECT_GT(points, 6u);
}

// The deletion an overwrite starts with is swept above; here the restore's own steps, on a
// name whose signing key the agent already holds.
TEST_F(VaultOperationFaultsTest, ARestoreStopsCleanlyAndCompletesWhenRunAgain) {
  std::vector<ContactKeyPair> keys;
  std::vector<OwnerSigningKeyPair> signing;
  const uint64_t points = sweep(
      [&](uint64_t n) {
        ASSERT_TRUE(v().load_owner_signing_key(name_of("s", n)));
        keys.push_back(ContactKeyPair::generate().value());
        signing.push_back(OwnerSigningKeyPair::generate().value());
      },
      [&](uint64_t n) {
        return v().restore_private_key(name_of("s", n), keys.back(), &signing.back(), true);
      },
      [&](uint64_t n, const VaultState&) {
        const std::string name = name_of("s", n);
        expect_agent_consistent(name, n);
        ASSERT_TRUE(v().restore_private_key(name, keys.back(), &signing.back(), true))
            << "point " << n;
        expect_whole_profile(name, n);
        EXPECT_EQ(private_hex(v().load_owner_signing_key_existing(name).value()),
                  private_hex(signing.back()));
      });
  EXPECT_GT(points, 6u);
}

std::vector<std::string> aliases_of(const engine::TarnelCore& t) {
  std::vector<std::string> out;
  const auto definitions = t.latest_form_definitions().value();
  for (const auto& d : definitions)
    out.push_back(d.alias);
  return out;
}

// Seeding is one commit per form: a failure stops it with the forms before it defined and
// nothing of the failed one staged, and seeding again defines exactly the rest.
TEST_F(VaultOperationFaultsTest, SeedingStopsCleanlyAtAFailureAndCompletesWhenRunAgain) {
  std::vector<std::string> all;
  for (const DefaultFormTemplate& t : default_form_templates())
    all.emplace_back(t.alias);
  Result<uint64_t> seeded = 0;
  const uint64_t points = sweep(
      [&](uint64_t n) {
        // A new vault each time: the forms are fixed, so each point starts with none.
        auto fresh = VaultDirectory::open_or_create(scratch_ / name_of("seed", n),
                                                    testing::secret("vault pw"));
        ASSERT_TRUE(fresh) << fresh.error().message();
        vault_.emplace(std::move(*fresh));
        vault_->use_owner_key_cache(cache_);
      },
      [&](uint64_t) -> Status {
        seeded = v().seed_default_form_definitions();
        if (!seeded) return std::unexpected(seeded.error());
        return {};
      },
      [&](uint64_t n, const VaultState&) {
        const auto reopened = v().tarnel().reopen().value();
        const std::vector<std::string> durable = aliases_of(reopened);
        EXPECT_EQ(aliases_of(v().tarnel()), durable) << "point " << n;
        // The forms that stand are the first ones of the list, in its order.
        ASSERT_LE(durable.size(), all.size()) << "point " << n;
        EXPECT_EQ(durable, std::vector<std::string>(
                               all.begin(), all.begin() + static_cast<long>(durable.size())))
            << "point " << n;
        EXPECT_EQ(v().seed_default_form_definitions().value(), all.size() - durable.size())
            << "point " << n;
        EXPECT_EQ(aliases_of(v().tarnel()), all) << "point " << n;
      });
  EXPECT_EQ(seeded.value(), all.size());
  EXPECT_GT(points, 6u);
}

// Operations of one commit: a failure leaves the vault exactly as it was, or (when only the
// wipe after the durable header failed) with the whole change made.
TEST_F(VaultOperationFaultsTest, AOneCommitChangeIsMadeWholeOrNotAtAll) {
  const auto contact = ContactKeyPair::generate().value().public_key();
  const auto signing = OwnerSigningKeyPair::generate().value().public_key();
  const auto tid = [](uint64_t n) {
    model::TarnelId::Bytes b{};
    b[0] = static_cast<uint8_t>(n);
    b[1] = static_cast<uint8_t>(n >> 8);
    return model::TarnelId(b);
  };
  struct Case {
    const char* what;
    std::function<void(uint64_t)> prepare;
    std::function<Status(uint64_t)> op;
  };
  const std::vector<Case> cases = {
      {"store a contact", [](uint64_t) {},
       [&](uint64_t n) { return v().store_contact(name_of("c", n), contact); }},
      {"store a contact's signing key", [](uint64_t) {},
       [&](uint64_t n) { return v().store_contact_signing_key(name_of("c", n), signing); }},
      {"remember a tarnel", [](uint64_t) {},
       [&](uint64_t n) { return v().remember_known_tarnel(tid(n), name_of("/t/", n)); }},
      {"label a slot", [](uint64_t) {},
       [&](uint64_t n) { return v().remember_access_slot_label(tid(n), n, "label"); }},
      {"remember a password", [](uint64_t) {},
       [&](uint64_t n) { return v().remember_tarnel_password(tid(n), testing::secret("pw")); }},
      {"back up a key directory", [](uint64_t) {},
       [&](uint64_t n) {
         return v().store_key_directory_backup(tid(n), std::vector<uint8_t>(100, 7));
       }},
      {"store an e-mail",
       [&](uint64_t n) {
         ASSERT_TRUE(v().store_private_key_current_only(name_of("e", n),
                                                        ContactKeyPair::generate().value()));
       },
       [&](uint64_t n) { return v().store_profile_email(name_of("e", n), "e@example.org"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::set<std::string> whole;
    sweep(c.prepare, c.op, [&](uint64_t n, const VaultState& before) {
      const auto diff = changed(before, testing::durable_snapshot(v()));
      if (diff.empty()) return;
      // Made whole: the same names change as in a run without a failure.
      if (whole.empty()) whole = diff;
      EXPECT_EQ(diff.size(), whole.size()) << "point " << n;
    });
  }
}

}  // namespace
}  // namespace tarnel::vault
