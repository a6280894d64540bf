// What the vault needs of the engine beyond ordinary handles: its opener with a key loader,
// telling another writer's commit, reopening with the key a handle holds, dropping what a
// failed operation staged, and a container made whole under a temporary name.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/failing_io.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {
namespace {

namespace fs = std::filesystem;
using model::ErrorKind;

// Every container opened by key in these tests uses these bytes, including the one swapped in by
// rename, so a handle held on the old file can also read its replacement.
constexpr std::array<uint8_t, 32> kKey{2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5,
                                       2, 3, 5, 3, 6, 0, 2, 8, 7, 4, 7, 1, 3, 5, 2, 6};

page_api::SecureVec raw_key() {
  return page_api::SecureVec::try_from_slice(kKey).value();
}

TarnelPath P(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}

// The closing false asks not to replace an entry already at the path. The byte span only borrows
// content, which has to stay alive until the call returns.
Status add(Tarnel& t, const std::string& path, std::string_view content) {
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(content.data()),
                                       content.size());
  return t.add_file_with_permissions(P(path), bytes, 0600, false);
}

// Reports NotFound, the one loader error the opener does not pass on, so open_unlocked still
// succeeds and the handle it gives can commit.
OwnerSigningKeyLoader none_stored() {
  return [](const TarnelCore&, std::string_view name) -> Result<OwnerSigningKeyPair> {
    return std::unexpected(Error::not_found(std::string(name)));
  };
}

// Sorted because directory iteration has no fixed order. Every entry is listed whatever its name,
// so a comparison with the exact list also catches leftover temporaries.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class VaultSupportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the pattern has to be a mutable string, and
    // it holds the real directory name afterwards.
    std::string pattern = (fs::temp_directory_path() / "tarnel-vault-support-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "v.tnlx").string();
  }
  void TearDown() override {
    // Cleared even when a test ends early on a fatal assertion, so that no injected fault reaches
    // the next test.
    platform::set_io_faults(nullptr);
    fs::remove_all(dir_);
  }
  Tarnel create() {
    auto t = Tarnel::create_file(path_, TarnelProtection::key(raw_key()),
                                 OwnerSigningKeyPair::generate().value());
    // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a function
    // that returns void.
    EXPECT_TRUE(t) << t.error().message();
    return std::move(*t);
  }
  // Two handles from this helper can be open for writing on the same path at once, which the stale
  // commit test depends on.
  Tarnel open_unlocked(const OwnerSigningKeyLoader& loader) {
    auto t = Tarnel::open_for_write_with_signing_key_assuming_locked(
        path_, TarnelOpen::key(raw_key()), loader);
    EXPECT_TRUE(t) << t.error().message();
    return std::move(*t);
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(VaultSupportTest, VaultOpenerSignsWithTheKeyItsLoaderFindsUnderDefault) {
  { Tarnel t = create(); }
  // Not the key that create() generated and dropped, so a matching fingerprint at the end can only
  // come from the loader's key.
  auto stored = OwnerSigningKeyPair::generate().value();
  std::string asked;
  Tarnel t = open_unlocked([&](const TarnelCore&, std::string_view name) {
    // Copied into a string because the view is only known to be valid during the loader call.
    asked = std::string(name);
    return stored.try_clone();
  });
  EXPECT_EQ(asked, "default");
  ASSERT_TRUE(t.create_dir(P("/d"), false));
  ASSERT_TRUE(t.commit());

  // A second container, given no path and signed with the same stored key, supplies the expected
  // fingerprint. Its content key plays no part in the comparison.
  Tarnel reference = Tarnel::create_with_options(kKey, TarnelOptions{});
  reference.install_owner_signing_key(stored.try_clone().value());
  ASSERT_TRUE(reference.create_dir(P("/d"), false));
  ASSERT_TRUE(reference.commit());
  EXPECT_EQ(t.owner_inspection().value().owner_fingerprint,
            reference.owner_inspection().value().owner_fingerprint);
}

TEST_F(VaultSupportTest, VaultOpenerReturnsEveryLoaderErrorButNotFound) {
  { Tarnel t = create(); }
  // Three different kinds of failure, each of which has to come back from the opener with both its
  // kind and its message unchanged.
  for (const Error& e :
       {Error::invalid_key_material("owner signing key hex has odd length"),
        Error::io("read failed"), Error::invalid_operation("variable is not secret")}) {
    auto t = Tarnel::open_for_write_with_signing_key_assuming_locked(
        path_, TarnelOpen::key(raw_key()),
        [&](const TarnelCore&, std::string_view) -> Result<OwnerSigningKeyPair> {
          return std::unexpected(e);
        });
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), e.kind());
    EXPECT_EQ(t.error().message(), e.message());
  }
}

TEST_F(VaultSupportTest, AHandleTellsAnotherHandlesCommitAndReopensOnIt) {
  { Tarnel t = create(); }
  Tarnel first = open_unlocked(none_stored());
  Tarnel second = open_unlocked(none_stored());
  // Both handles start on the same commit, so neither may report a foreign one yet. After the
  // first commits, only the second does: a handle's own commit does not count.
  EXPECT_FALSE(first.committed_elsewhere().value());
  EXPECT_FALSE(second.committed_elsewhere().value());

  ASSERT_TRUE(add(first, "/a", "from first"));
  ASSERT_TRUE(first.commit());
  EXPECT_FALSE(first.committed_elsewhere().value());
  EXPECT_TRUE(second.committed_elsewhere().value());
  // Committing on the stale state would drop the first handle's commit.
  ASSERT_TRUE(add(second, "/b", "from second"));
  EXPECT_FALSE(second.commit());

  // Reopened from the handle whose commit was just refused, so the change to /b has to be staged
  // again on top of the first handle's commit.
  auto fresh = second.reopen();
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_FALSE(fresh->committed_elsewhere().value());
  EXPECT_TRUE(fresh->stat(P("/a")));
  EXPECT_FALSE(fresh->stat(P("/b"))) << "nothing staged is carried into the reopened handle";
  ASSERT_TRUE(add(*fresh, "/b", "from second"));
  ASSERT_TRUE(fresh->commit());
  // The roles are now swapped: the commit through the reopened handle makes the first one stale.
  EXPECT_TRUE(first.committed_elsewhere().value());

  auto check = Tarnel::open(path_, TarnelOpen::key(raw_key()));
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_TRUE(check->stat(P("/a")));
  EXPECT_TRUE(check->stat(P("/b")));
}

TEST_F(VaultSupportTest, AContainerReplacedByRenameCountsAsAnotherCommitAndIsReopened) {
  {
    Tarnel t = create();
    ASSERT_TRUE(add(t, "/old", "x"));
    ASSERT_TRUE(t.commit());
  }
  Tarnel held = open_unlocked(none_stored());
  // In the same directory as the container, so the rename stays within one filesystem and replaces
  // the name in a single step.
  const std::string replacement = (dir_ / "new.tnlx").string();
  {
    auto t = Tarnel::create_file(replacement, TarnelProtection::key(raw_key()),
                                 OwnerSigningKeyPair::generate().value());
    ASSERT_TRUE(t) << t.error().message();
    ASSERT_TRUE(add(*t, "/new", "y"));
    ASSERT_TRUE(t->commit());
  }
  fs::rename(replacement, path_);
  // The old file is unchanged but no longer the container: a commit to it would be lost.
  EXPECT_TRUE(held.committed_elsewhere().value());
  // Nothing is staged here. The call matters because it moves the handle to the file now at the
  // path, after which /new is visible and a commit is accepted.
  ASSERT_TRUE(held.discard_staged_changes());
  EXPECT_FALSE(held.committed_elsewhere().value());
  EXPECT_TRUE(held.stat(P("/new")));
  ASSERT_TRUE(add(held, "/after", "z"));
  ASSERT_TRUE(held.commit());
  auto check = Tarnel::open(path_, TarnelOpen::key(raw_key()));
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_TRUE(check->stat(P("/new")));
  EXPECT_TRUE(check->stat(P("/after")));
  // Had the handle carried its earlier state into the commit, /old would have come back with it.
  EXPECT_FALSE(check->stat(P("/old")));
}

TEST_F(VaultSupportTest, ReopeningKeepsTheOwnerKeyAndThePasswordOpenedContentKey) {
  auto made = Tarnel::create_file(
      path_, TarnelProtection::password(page_api::SecureString::try_from_slice("pw").value()),
      OwnerSigningKeyPair::generate().value());
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE(add(*made, "/a", "x"));
  ASSERT_TRUE(made->commit());
  const auto owner = made->owner_inspection().value().owner_fingerprint;
  // No password or signing key is passed here, so reopening has to take both the content key and
  // the owner key from the handle itself.
  auto again = made->reopen();
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(add(*again, "/b", "y"));
  ASSERT_TRUE(again->commit());
  EXPECT_EQ(again->owner_inspection().value().owner_fingerprint, owner);
  EXPECT_EQ(again->get_file(P("/a")).value().size(), 1u);
}

TEST_F(VaultSupportTest, DiscardingStagedChangesLeavesNothingForTheNextCommit) {
  Tarnel t = create();
  const auto name = model::VariableName::create("KEPT").value();
  const auto dropped = model::VariableName::create("DROPPED").value();
  ASSERT_TRUE(t.set_variable(name, "1"));
  ASSERT_TRUE(t.commit());

  // One addition, one new variable and one deletion are staged, so the discard has to undo each
  // sort of change, bringing KEPT back as well as removing the others.
  ASSERT_TRUE(add(t, "/staged", "never committed"));
  ASSERT_TRUE(t.set_variable(dropped, "2"));
  ASSERT_TRUE(t.delete_variable(name));
  ASSERT_TRUE(t.discard_staged_changes());
  EXPECT_FALSE(t.stat(P("/staged")));
  EXPECT_EQ(t.get_variable(name).value(), "1");

  ASSERT_TRUE(add(t, "/later", "committed"));
  ASSERT_TRUE(t.commit());
  // Read through a new handle, since the first one could look right in memory while the later
  // commit still wrote the dropped changes.
  auto check = Tarnel::open(path_, TarnelOpen::key(raw_key()));
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_FALSE(check->stat(P("/staged")));
  EXPECT_TRUE(check->stat(P("/later")));
  EXPECT_EQ(check->get_variable(name).value(), "1");
  // A missing variable is a successful read that holds nullopt, not an error.
  EXPECT_EQ(check->get_variable(dropped).value(), std::nullopt);
}

TEST_F(VaultSupportTest, DiscardingAfterAFailedCommitAtEveryWriteLeavesOnlyTheNextChange) {
  test_support::FailNthIo faults({platform::IoOp::Write, platform::IoOp::Sync});
  // Each round fails a later write or sync of the commit, until one finishes untouched. If a
  // commit made five such calls, rounds 1 to 5 would fail and round 6 would end the loop.
  for (uint64_t n = 1;; ++n) {
    // Each round needs an empty directory, because the container of the round before still
    // occupies the path.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Tarnel t = create();
    const auto secret = model::VariableName::create("S").value();
    ASSERT_TRUE(
        t.set_secret_variable(secret, page_api::SecureString::try_from_slice("failed").value()));
    ASSERT_TRUE(add(t, "/failed", "staged"));
    platform::ScopedIoFaults installed(faults);
    // Armed only after creation and staging, and disarmed right after the commit, so the fault
    // falls within the commit and the discard and second commit run with working I/O.
    faults.arm(n);
    auto r = t.commit();
    faults.disarm();
    if (!faults.failed()) {
      ASSERT_TRUE(r) << r.error().message();
      break;
    }
    ASSERT_FALSE(r) << "write " << n;
    ASSERT_TRUE(t.discard_staged_changes()) << "write " << n;
    ASSERT_TRUE(add(t, "/next", "kept")) << "write " << n;
    ASSERT_TRUE(t.commit()) << "write " << n;
    auto check = Tarnel::open(path_, TarnelOpen::key(raw_key()));
    ASSERT_TRUE(check) << "write " << n << ": " << check.error().message();
    EXPECT_TRUE(check->stat(P("/next"))) << "write " << n;
    // A failed commit whose header still became durable may have kept its change; nothing
    // the failed operation staged is written a second time by the next commit.
    const bool kept = check->stat(P("/failed")).has_value();
    // The file and the secret were staged together, so they must share one fate: both present if
    // the failed commit took hold, both absent otherwise.
    EXPECT_EQ(check->variable_sensitivity(secret).value().has_value(), kept) << "write " << n;
  }
}

TEST_F(VaultSupportTest, AnUnpublishedCreationIsInPlaceOnlyWhenPublished) {
  const auto password = page_api::SecureString::try_from_slice("pw").value();
  {
    auto t = Tarnel::create_file_unpublished_assuming_locked(
        path_, TarnelProtection::password(password), OwnerSigningKeyPair::generate().value());
    ASSERT_TRUE(t) << t.error().message();
    ASSERT_TRUE(add(*t, "/a", "x"));
    // This commit goes to the temporary file, so the final path still does not exist after it.
    ASSERT_TRUE(t->commit());
    EXPECT_FALSE(fs::exists(path_));
  }
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{}) << "a dropped creation leaves nothing";

  auto t = Tarnel::create_file_unpublished_assuming_locked(
      path_, TarnelProtection::password(password), OwnerSigningKeyPair::generate().value());
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_TRUE(add(*t, "/a", "x"));
  ASSERT_TRUE(t->commit());
  ASSERT_TRUE(t->publish_created_file());
  // The same handle goes on committing after publication, now to the file at its final name.
  ASSERT_TRUE(add(*t, "/b", "y"));
  ASSERT_TRUE(t->commit());
  // Checked while the handle is still open: the temporary name must be gone once the file is in
  // place.
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"v.tnlx"});
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto check = Tarnel::open(path_, TarnelOpen::password(password));
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_TRUE(check->stat(P("/a")));
  EXPECT_TRUE(check->stat(P("/b")));
}

TEST_F(VaultSupportTest, AnUnpublishedCreationRefusesAPathThatIsTaken) {
  { Tarnel t = create(); }
  auto t = Tarnel::create_file_unpublished_assuming_locked(path_, TarnelProtection::key(raw_key()),
                                                           OwnerSigningKeyPair::generate().value());
  // The taken path is refused at creation, before anything is staged, rather than at publication.
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), ErrorKind::AlreadyExists);
}

}  // namespace
}  // namespace tarnel::engine
