// The agent directory: where it is, and what is refused as one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/fake_platform.h"
#include "vault_api/agent_socket_dir.h"
#include "vault_api/agent_test_support.h"

namespace tarnel::vault {
namespace {

using tarnel::testing::FakeEnvironment;
using testing::ScratchDirectory;

// One setting of the two variables and what socket_dir must answer for it. An unset variable is
// nullopt and is left out of the fake environment, while "" is set as empty; the table expects
// both to count as absent.
struct DirCase {
  const char* name;
  std::optional<std::string> agent_dir;
  std::optional<std::string> runtime_dir;
  IoOutcome<std::string> expected;
};

TEST(AgentSocketDir, IsTheAgentVariableElseTheRuntimeDirectoryAndNeverAGuess) {
  const IoError none{IoErrorKind::NotFound,
                     "no session agent directory: set XDG_RUNTIME_DIR or TARNEL_SESSION_AGENT_DIR"};
  const DirCase cases[] = {
      {"agent variable", "/a/b", std::nullopt, "/a/b"},
      {"agent variable over runtime", "/a/b", "/run/user/7", "/a/b"},
      {"runtime", std::nullopt, "/run/user/7", "/run/user/7/tarnel"},
      {"runtime with slash", std::nullopt, "/run/user/7/", "/run/user/7/tarnel"},
      {"empty agent variable", "", "/run/user/7", "/run/user/7/tarnel"},
      {"agent variable not UTF-8", "/a/\xff", "/r", "/r/tarnel"},
      {"neither", std::nullopt, std::nullopt, std::unexpected(none)},
      {"both empty", "", "", std::unexpected(none)},
  };
  for (const auto& c : cases) {
    // USER and TMPDIR are present in each case, so a directory guessed from them would show as a
    // wrong path; for "neither" the answer has to stay an error.
    FakeEnvironment env{{"USER", "someone"}, {"TMPDIR", "/tmp"}};
    if (c.agent_dir) env.set("TARNEL_SESSION_AGENT_DIR", *c.agent_dir);
    if (c.runtime_dir) env.set("XDG_RUNTIME_DIR", *c.runtime_dir);
    EXPECT_EQ(socket_dir(env), c.expected) << c.name;
  }
}

TEST(AgentSocketDir, ASocketPathTooLongForASocketAddressIsAClearError) {
  const std::string fits(95, 'd');  // 107 bytes with "/agent.sock"
  EXPECT_EQ(agent_socket_path("/" + fits), "/" + fits + "/agent.sock");
  // One byte more than fits: 1 for the slash, 96 for the name and 11 for "/agent.sock" make 108. A
  // Linux socket address has 108 bytes for the path, and the closing zero takes one.
  const std::string long_dir = "/" + std::string(96, 'd');
  auto refused = agent_socket_path(long_dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(refused.error().text, "session agent socket path is too long (at most 107 bytes): " +
                                      long_dir + "/agent.sock");
}

TEST(AgentSocketDir, PrepareMakesAMissingDirectoryPrivateAndClosesAnOpenOne) {
  ScratchDirectory scratch;
  // Both parents are missing too, so prepare has to make the whole chain.
  const std::string missing = scratch / "run/user/tarnel";
  ASSERT_TRUE(prepare_socket_dir(missing));
  EXPECT_EQ(std::filesystem::status(missing).permissions(), std::filesystem::perms::owner_all);

  const std::string open = scratch / "open";
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  // The umask can take bits from 0755, so this first proves that the directory is refused as it
  // stands; only then does the later success show that prepare closed it.
  ASSERT_FALSE(validate_socket_dir(open));
  ASSERT_TRUE(prepare_socket_dir(open));
  EXPECT_TRUE(validate_socket_dir(open));
}

TEST(AgentSocketDir, ALinkAFileOrAnOpenDirectoryIsRefused) {
  ScratchDirectory scratch;
  const std::string private_dir = scratch / "private";
  // The link's target would pass by itself, so the refusal can only come from the link.
  ASSERT_EQ(::mkdir(private_dir.c_str(), 0700), 0);
  const std::string link = scratch / "link";
  ASSERT_EQ(::symlink(private_dir.c_str(), link.c_str()), 0);
  const std::string file = scratch / "file";
  testing::write_text(file, "x");
  const std::string open = scratch / "open";
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  // mkdir's mode is cut by the umask and chmod's is not, so the group bits, and the "mode 770" in
  // the expected text, need this second call.
  ASSERT_EQ(::chmod(open.c_str(), 0770), 0);

  struct Refusal {
    std::string path;
    IoError error;
    bool prepare_too;  // prepare makes an open directory private instead
  };
  std::vector<Refusal> refusals = {
      {link,
       {IoErrorKind::PermissionDenied, "session agent directory must not be a symlink: " + link},
       true},
      {file,
       {IoErrorKind::InvalidInput, "session agent directory path is not a directory: " + file},
       true},
      {open,
       {IoErrorKind::PermissionDenied,
        "session agent directory is accessible by other users: " + open + " (mode 770)"},
       false},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(validate_socket_dir(r.path), std::unexpected(r.error)) << r.path;
    if (r.prepare_too) {
      EXPECT_EQ(prepare_socket_dir(r.path), std::unexpected(r.error)) << r.path;
    }
  }
  // Nothing refused was changed.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

TEST(AgentSocketDir, ADirectoryOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "a directory of another user needs root to make";
  ScratchDirectory scratch;
  const std::string foreign = scratch / "foreign";
  // Mode 0700 leaves the owner as the one thing to object to.
  ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  const IoError refused{IoErrorKind::PermissionDenied,
                        "session agent directory is not owned by the current user: " + foreign};
  EXPECT_EQ(validate_socket_dir(foreign), std::unexpected(refused));
  EXPECT_EQ(prepare_socket_dir(foreign), std::unexpected(refused));
  struct stat st {};
  // Prepare ran as root and could have taken the directory over, so owner and mode are read back.
  // The 07777 mask drops the file type and keeps the permission, set-id and sticky bits.
  ASSERT_EQ(::stat(foreign.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace tarnel::vault
