// Every write and sync of the vault's operations failed in turn, and the process killed at
// each of its file operations: an operation is made whole or not at all (however many records
// it changes), leaves nothing staged, the agent never keeps a signing key the vault does not
// hold, and running the operation again completes it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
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

  // Runs op with the n-th write or sync failing (a full disk), for n = 1, 2, ... until op runs
  // through without reaching the failure; check sees each failed point. Returns the points
  // swept. A failure before the commit's header is durable undoes it, one in the wipe after it
  // keeps the commit and still fails the call.
  uint64_t sweep(const std::function<void(uint64_t n)>& prepare,
                 const std::function<Status(uint64_t n)>& op,
                 const std::function<void(uint64_t n, const VaultState& before)>& check) {
    test_support::FailNthIo faults({platform::IoOp::Write, platform::IoOp::Sync}, ENOSPC);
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
    if (!agent_shared_) return;
    auto stored = v().load_owner_signing_key_existing(name);
    auto held = cached(name);
    if (!held) return;
    ASSERT_TRUE(stored) << "point " << n << ": the agent keeps a key the vault no longer has";
    EXPECT_EQ(*held, private_hex(*stored)) << "point " << n;
  }

  // A profile whose history, generation copies and current keys agree.
  void expect_whole_profile(std::string_view name, uint64_t n) {
    const auto stored = v().read_profile_history(name).value();
    ASSERT_TRUE(stored) << "point " << n << ": a profile without a history";
    const ProfileHistory& h = *stored;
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

  // Nothing of the profile is left: no current key of either kind, no copy, no history.
  void expect_no_profile(std::string_view name, uint64_t n) {
    EXPECT_FALSE(v().private_key_exists(name).value()) << "point " << n;
    EXPECT_FALSE(v().owner_signing_key_exists(name).value()) << "point " << n;
    EXPECT_FALSE(v().read_profile_history(name).value()) << "point " << n;
    EXPECT_FALSE(v().profile_email(name).value()) << "point " << n;
    EXPECT_FALSE(v().load_private_key_generation(name, 1)) << "point " << n;
    EXPECT_FALSE(v().load_owner_signing_key_generation(name, 1)) << "point " << n;
    if (agent_shared_) {
      EXPECT_FALSE(cached(name)) << "point " << n;
    }
  }

  // Whether the durable vault differs from before at all.
  bool changed_since(const VaultState& before) {
    return !changed(before, testing::durable_snapshot(v())).empty();
  }

  static std::string name_of(const char* prefix, uint64_t n) { return prefix + std::to_string(n); }

  // False while operations run in a child: its copy of the fake agent is its own.
  bool agent_shared_ = true;
};

TEST_F(VaultOperationFaultsTest, StoringAProfileIsAllOrNothingAndCompletesWhenRunAgain) {
  std::vector<ContactKeyPair> keys;
  const uint64_t points =
      sweep([&](uint64_t) { keys.push_back(ContactKeyPair::generate().value()); },
            [&](uint64_t n) { return v().store_private_key(name_of("p", n), keys.back()); },
            [&](uint64_t n, const VaultState& before) {
              const std::string name = name_of("p", n);
              if (changed_since(before)) {
                expect_whole_profile(name, n);
              } else {
                expect_no_profile(name, n);
              }
              ASSERT_TRUE(v().store_private_key(name, keys.back())) << "point " << n;
              expect_whole_profile(name, n);
              EXPECT_EQ(private_hex(v().load_private_key(name).value()), private_hex(keys.back()));
            });
  EXPECT_GT(points, 3u);
}

TEST_F(VaultOperationFaultsTest, ARotationIsAllOrNothingAndTheNextOneCompletes) {
  std::string old_key;
  const uint64_t points = sweep(
      [&](uint64_t n) {
        ASSERT_TRUE(v().store_private_key(name_of("r", n), ContactKeyPair::generate().value()));
        // The agent holds the profile's key, as after any use of it.
        ASSERT_TRUE(v().load_owner_signing_key(name_of("r", n)));
        old_key = private_hex(v().load_private_key(name_of("r", n)).value());
      },
      [&](uint64_t n) -> Status {
        auto rotated = v().rotate_private_key(name_of("r", n));
        if (!rotated) return std::unexpected(rotated.error());
        return {};
      },
      [&](uint64_t n, const VaultState& before) {
        const std::string name = name_of("r", n);
        expect_whole_profile(name, n);
        const ProfileHistory h = v().read_profile_history(name).value().value();
        if (changed_since(before)) {
          EXPECT_EQ(h.generations.size(), 2u) << "point " << n;
          EXPECT_NE(private_hex(v().load_private_key(name).value()), old_key) << "point " << n;
        } else {
          EXPECT_EQ(h.generations.size(), 1u) << "point " << n;
          EXPECT_EQ(private_hex(v().load_private_key(name).value()), old_key) << "point " << n;
        }
        auto again = v().rotate_private_key(name);
        ASSERT_TRUE(again) << "point " << n << ": " << again.error().message();
        expect_whole_profile(name, n);
        EXPECT_EQ(again->current_generation, again->generations.back().generation);
      });
  EXPECT_GT(points, 3u);
}

TEST_F(VaultOperationFaultsTest, ADeletionIsAllOrNothingAndCompletesWhenRunAgain) {
  const uint64_t points = sweep(
      [&](uint64_t n) {
        const std::string name = name_of("d", n);
        ASSERT_TRUE(v().store_private_key(name, ContactKeyPair::generate().value()));
        ASSERT_TRUE(v().store_profile_email(name, "d@example.org"));
        ASSERT_TRUE(v().load_owner_signing_key(name));
      },
      [&](uint64_t n) { return v().delete_private_key(name_of("d", n)); },
      [&](uint64_t n, const VaultState& before) {
        const std::string name = name_of("d", n);
        if (changed_since(before)) {
          expect_no_profile(name, n);
        } else {
          expect_whole_profile(name, n);
          EXPECT_EQ(v().profile_email(name).value(), "d@example.org") << "point " << n;
        }
        ASSERT_TRUE(v().delete_private_key(name)) << "point " << n;
        expect_no_profile(name, n);
      });
  EXPECT_GT(points, 3u);
}

// An overwrite onto a whole profile whose signing key the agent holds: the old profile stays
// whole, or the restored one replaces it whole.
TEST_F(VaultOperationFaultsTest, ARestoreIsAllOrNothingAndCompletesWhenRunAgain) {
  std::vector<ContactKeyPair> keys;
  std::vector<OwnerSigningKeyPair> signing;
  std::string old_key;
  const uint64_t points = sweep(
      [&](uint64_t n) {
        const std::string name = name_of("s", n);
        ASSERT_TRUE(v().store_private_key(name, ContactKeyPair::generate().value()));
        ASSERT_TRUE(v().rotate_private_key(name));
        ASSERT_TRUE(v().load_owner_signing_key(name));
        old_key = private_hex(v().load_private_key(name).value());
        keys.push_back(ContactKeyPair::generate().value());
        signing.push_back(OwnerSigningKeyPair::generate().value());
      },
      [&](uint64_t n) {
        return v().restore_private_key(name_of("s", n), keys.back(), &signing.back(), true);
      },
      [&](uint64_t n, const VaultState& before) {
        const std::string name = name_of("s", n);
        expect_whole_profile(name, n);
        const ProfileHistory h = v().read_profile_history(name).value().value();
        if (changed_since(before)) {
          EXPECT_EQ(h.generations.size(), 1u) << "point " << n;
          EXPECT_EQ(private_hex(v().load_private_key(name).value()), private_hex(keys.back()));
        } else {
          EXPECT_EQ(h.generations.size(), 2u) << "point " << n;
          EXPECT_EQ(private_hex(v().load_private_key(name).value()), old_key) << "point " << n;
        }
        ASSERT_TRUE(v().restore_private_key(name, keys.back(), &signing.back(), true))
            << "point " << n;
        expect_whole_profile(name, n);
        EXPECT_EQ(private_hex(v().load_owner_signing_key_existing(name).value()),
                  private_hex(signing.back()));
      });
  EXPECT_GT(points, 3u);
}

std::vector<std::string> aliases_of(const engine::TarnelCore& t) {
  std::vector<std::string> out;
  const auto definitions = t.latest_form_definitions().value();
  for (const auto& d : definitions)
    out.push_back(d.alias);
  return out;
}

// Seeding defines every built-in form or none of them, and seeding again defines the rest.
TEST_F(VaultOperationFaultsTest, SeedingIsAllOrNothingAndCompletesWhenRunAgain) {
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
        EXPECT_TRUE(durable.empty() || durable == all) << "point " << n << ": " << durable.size();
        EXPECT_EQ(v().seed_default_form_definitions().value(), all.size() - durable.size())
            << "point " << n;
        EXPECT_EQ(aliases_of(v().tarnel()), all) << "point " << n;
      });
  EXPECT_EQ(seeded.value(), all.size());
  EXPECT_GT(points, 3u);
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
      {"delete a contact and its signing key",
       [&](uint64_t n) {
         ASSERT_TRUE(v().store_contact(name_of("x", n), contact));
         ASSERT_TRUE(v().store_contact_signing_key(name_of("x", n), signing));
       },
       [&](uint64_t n) { return v().delete_contact(name_of("x", n)); }},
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

// Dies at its n-th file operation, before the operation reaches the kernel, as a process killed
// there would: what it wrote before stays (in the page cache), nothing after it happens.
class DieAtNth final : public platform::IoFaults {
 public:
  explicit DieAtNth(uint64_t n) : n_(n) {}
  int fail(platform::IoOp) noexcept override {
    if (++seen_ == n_) ::_exit(9);
    return 0;
  }

 private:
  uint64_t n_;
  uint64_t seen_ = 0;
};

// The operations of several records, run in a child killed at each of its file operations in
// turn: the vault holds the operation whole or not at all, and running it again completes it.
TEST_F(VaultOperationFaultsTest, AnOperationKilledAtAnyFileOperationIsWholeOrAbsent) {
  std::vector<std::string> all;
  for (const DefaultFormTemplate& t : default_form_templates())
    all.emplace_back(t.alias);
  const auto contact = ContactKeyPair::generate().value().public_key();
  const auto signing = OwnerSigningKeyPair::generate().value().public_key();
  std::optional<ContactKeyPair> key;
  std::optional<OwnerSigningKeyPair> signing_key;
  std::string old_key;
  struct Case {
    const char* what;
    std::function<void(const std::string& name, uint64_t n)> prepare;
    std::function<Status(const std::string& name)> op;
    // Sees the vault after the kill (changed: whether it differs from before) and after the
    // operation ran again.
    std::function<void(const std::string& name, uint64_t n, bool changed)> killed;
    std::function<void(const std::string& name, uint64_t n)> completed;
  };
  const std::vector<Case> cases = {
      {"store a profile",
       [&](const std::string&, uint64_t) { key.emplace(ContactKeyPair::generate().value()); },
       [&](const std::string& name) { return v().store_private_key(name, *key); },
       [&](const std::string& name, uint64_t n, bool changed) {
         if (changed) {
           expect_whole_profile(name, n);
         } else {
           expect_no_profile(name, n);
         }
       },
       [&](const std::string& name, uint64_t n) {
         expect_whole_profile(name, n);
         EXPECT_EQ(private_hex(v().load_private_key(name).value()), private_hex(*key));
       }},
      {"rotate a profile",
       [&](const std::string& name, uint64_t) {
         ASSERT_TRUE(v().store_private_key(name, ContactKeyPair::generate().value()));
         old_key = private_hex(v().load_private_key(name).value());
       },
       [&](const std::string& name) -> Status {
         auto rotated = v().rotate_private_key(name);
         if (!rotated) return std::unexpected(rotated.error());
         return {};
       },
       [&](const std::string& name, uint64_t n, bool changed) {
         expect_whole_profile(name, n);
         EXPECT_EQ(v().read_profile_history(name).value().value().generations.size(),
                   changed ? 2u : 1u)
             << "point " << n;
         EXPECT_EQ(private_hex(v().load_private_key(name).value()) == old_key, !changed);
       },
       [&](const std::string& name, uint64_t n) { expect_whole_profile(name, n); }},
      {"delete a profile",
       [&](const std::string& name, uint64_t) {
         ASSERT_TRUE(v().store_private_key(name, ContactKeyPair::generate().value()));
         ASSERT_TRUE(v().store_profile_email(name, "d@example.org"));
       },
       [&](const std::string& name) { return v().delete_private_key(name); },
       [&](const std::string& name, uint64_t n, bool changed) {
         if (changed) {
           expect_no_profile(name, n);
         } else {
           expect_whole_profile(name, n);
         }
       },
       [&](const std::string& name, uint64_t n) { expect_no_profile(name, n); }},
      {"restore a profile over one",
       [&](const std::string& name, uint64_t) {
         ASSERT_TRUE(v().store_private_key(name, ContactKeyPair::generate().value()));
         ASSERT_TRUE(v().rotate_private_key(name));
         key.emplace(ContactKeyPair::generate().value());
         signing_key.emplace(OwnerSigningKeyPair::generate().value());
       },
       [&](const std::string& name) {
         return v().restore_private_key(name, *key, &*signing_key, true);
       },
       [&](const std::string& name, uint64_t n, bool changed) {
         expect_whole_profile(name, n);
         EXPECT_EQ(v().read_profile_history(name).value().value().generations.size(),
                   changed ? 1u : 2u)
             << "point " << n;
       },
       [&](const std::string& name, uint64_t n) {
         expect_whole_profile(name, n);
         EXPECT_EQ(private_hex(v().load_owner_signing_key_existing(name).value()),
                   private_hex(*signing_key));
       }},
      {"delete a contact",
       [&](const std::string& name, uint64_t) {
         ASSERT_TRUE(v().store_contact(name, contact));
         ASSERT_TRUE(v().store_contact_signing_key(name, signing));
       },
       [&](const std::string& name) { return v().delete_contact(name); },
       [&](const std::string& name, uint64_t n, bool changed) {
         EXPECT_EQ(v().contact_exists(name).value(), !changed) << "point " << n;
         EXPECT_EQ(v().load_contact_signing_key(name).has_value(), !changed) << "point " << n;
       },
       [&](const std::string& name, uint64_t n) {
         EXPECT_FALSE(v().contact_exists(name).value()) << "point " << n;
         EXPECT_FALSE(v().load_contact_signing_key(name)) << "point " << n;
       }},
      {"seed the forms",
       [&](const std::string& name, uint64_t) {
         auto fresh = VaultDirectory::open_or_create(scratch_ / name, testing::secret("vault pw"));
         ASSERT_TRUE(fresh) << fresh.error().message();
         vault_.emplace(std::move(*fresh));
         vault_->use_owner_key_cache(cache_);
       },
       [&](const std::string&) -> Status {
         auto seeded = v().seed_default_form_definitions();
         if (!seeded) return std::unexpected(seeded.error());
         return {};
       },
       [&](const std::string&, uint64_t n, bool) {
         // Forms are not in the snapshot of files and variables: the durable tree tells.
         const auto durable = aliases_of(v().tarnel().reopen().value());
         EXPECT_TRUE(durable.empty() || durable == all) << "point " << n << ": " << durable.size();
       },
       [&](const std::string&, uint64_t n) {
         EXPECT_EQ(aliases_of(v().tarnel()), all) << "point " << n;
       }},
  };
  agent_shared_ = false;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    uint64_t n = 1;
    for (;; ++n) {
      const std::string name = name_of(("k" + std::to_string(i) + "_").c_str(), n);
      c.prepare(name, n);
      if (::testing::Test::HasFatalFailure()) return;
      const VaultState before = testing::durable_snapshot(v());
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        DieAtNth die(n);
        platform::set_io_faults(&die);
        auto r = c.op(name);
        ::_exit(r ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      if (WEXITSTATUS(status) == 0) break;
      ASSERT_EQ(WEXITSTATUS(status), 9) << "point " << n;
      c.killed(name, n, changed_since(before));
      auto again = c.op(name);
      ASSERT_TRUE(again) << "point " << n << ": " << again.error().message();
      c.completed(name, n);
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(n, 5u);
  }
}

}  // namespace
}  // namespace tarnel::vault
