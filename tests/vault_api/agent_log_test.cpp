// The agent's log: where it goes, the line of each event, and the file's opening (never through a
// link, 0600, in a directory of the user's).
#include "vault_api/agent_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent_test_support.h"
#include "support/fake_platform.h"

namespace tarnel::vault {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using tarnel::testing::FakeClock;
using tarnel::testing::FakeEnvironment;
using testing::read_text;
using testing::ScratchDirectory;
using testing::write_text;

// lstat reports on a link itself instead of what it points to. The mask drops the file type bits
// and keeps the permission, set-id and sticky bits, so a private file compares equal to 0600. If
// lstat fails, the expectation records it and the zeroed struct gives mode 0.
uint32_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Runs body with the process's umask set to mask.
template <class F>
void with_umask(mode_t mask, F body) {
  // The umask belongs to the whole process, so it is put back once body returns. An ASSERT that
  // fails inside a lambda leaves only that lambda, and the old mask still comes back.
  const mode_t old = ::umask(mask);
  body();
  ::umask(old);
}

// The order of choice: the variable if it is non-empty UTF-8, even when relative; then
// XDG_STATE_HOME if absolute; then HOME; then the home from the user database. With none of these
// there is no path.
TEST(AgentLogPath, TheVariableThenTheStateDirectory) {
  struct Case {
    const char* what;
    FakeEnvironment env;
    std::optional<std::string> user_home;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"the variable",
       {{"TARNEL_SESSION_AGENT_LOG", "/l/a.log"}, {"HOME", "/h"}},
       std::nullopt,
       "/l/a.log"},
      {"a relative variable", {{"TARNEL_SESSION_AGENT_LOG", "a.log"}}, std::nullopt, "a.log"},
      {"an empty variable",
       {{"TARNEL_SESSION_AGENT_LOG", ""}, {"HOME", "/h"}},
       std::nullopt,
       "/h/.local/state/tarnel/agent.log"},
      {"a variable that is not UTF-8",
       {{"TARNEL_SESSION_AGENT_LOG", "\xFF"}, {"HOME", "/h"}},
       std::nullopt,
       "/h/.local/state/tarnel/agent.log"},
      {"XDG_STATE_HOME",
       {{"XDG_STATE_HOME", "/s"}, {"HOME", "/h"}},
       std::nullopt,
       "/s/tarnel/agent.log"},
      {"a relative XDG_STATE_HOME",
       {{"XDG_STATE_HOME", "s"}, {"HOME", "/h"}},
       std::nullopt,
       "/h/.local/state/tarnel/agent.log"},
      {"HOME", {{"HOME", "/h/"}}, "/u", "/h/.local/state/tarnel/agent.log"},
      {"the user database's home without HOME", {}, "/u", "/u/.local/state/tarnel/agent.log"},
      {"nothing: never a shared temporary directory", {}, std::nullopt, std::nullopt},
  };
  // Each case is taken by value because set_user_home changes the environment and the table is
  // const.
  for (Case c : cases) {
    c.env.set_user_home(c.user_home);
    EXPECT_EQ(agent_log_path(c.env), c.path) << c.what;
    // The destination is the same choice as a plain string, with "" standing for no log.
    EXPECT_EQ(agent_log_destination(c.env), c.path.value_or("")) << c.what;
  }
}

// Each test gets its own directory and clock. The clock starts at 0, which is why tests that never
// set it expect lines beginning with "0" and a tab.
class AgentLogFile : public ::testing::Test {
 protected:
  ScratchDirectory scratch_;
  FakeClock clock_;
};

TEST_F(AgentLogFile, EachEventAppendsOneLineInMissingDirectoriesMadePrivate) {
  // Neither "new" nor "dir" exists yet, so both levels have to be made by the logging call.
  const fs::path log = scratch_.path() / "new" / "dir" / "agent.log";
  FakeEnvironment env{{"TARNEL_SESSION_AGENT_LOG", log.string()}};
  // With no umask at all, the modes are the log's own.
  with_umask(0, [&] {
    clock_.set_unix_ms(1765843200123);
    log_agent_event("agent starting", env, clock_);
    // Zero is printed as a bare 0, without padding. The s suffix on the text below carries it past
    // its embedded NUL; as a char pointer it would end after "a".
    clock_.set_unix_ms(0);
    // Entry names come from clients: none may start a line of its own or cut one short.
    log_agent_event("cache miss a\0b\tc\nd\re\x1b\x7f\\f \xC3\xA9"s, env, clock_);
  });
  // The only raw tab in a line parts the time from the text. Control bytes become escapes, a
  // backslash is doubled so that it can't be mistaken for one, and the two bytes of the non-ASCII
  // letter pass unchanged.
  EXPECT_EQ(read_text(log),
            "1765843200123\tagent starting\n"
            "0\tcache miss a\\0b\\tc\\nd\\re\\x1b\\x7f\\\\f \xC3\xA9\n"s);
  EXPECT_EQ(mode_of(log), 0600u);
  EXPECT_EQ(mode_of(log.parent_path()), 0700u);
  EXPECT_EQ(mode_of(log.parent_path().parent_path()), 0700u);
}

TEST_F(AgentLogFile, WithoutTheVariableEventsGoToTheStateDirectory) {
  FakeEnvironment env{{"HOME", scratch_.path().string()}};
  // A directory made with mode 0777 under this umask would end as 0755, so 0700 on the three
  // levels below shows that the log asks for it.
  with_umask(022, [&] { log_agent_event("agent stopped by request", env, clock_); });
  const fs::path log = scratch_.path() / ".local" / "state" / "tarnel" / "agent.log";
  EXPECT_EQ(read_text(log), "0\tagent stopped by request\n");
  EXPECT_EQ(mode_of(log), 0600u);
  for (const fs::path& dir :
       {log.parent_path(), log.parent_path().parent_path(), scratch_.path() / ".local"}) {
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  // An existing file keeps its lines.
  log_agent_event("agent starting", env, clock_);
  EXPECT_EQ(read_text(log), "0\tagent stopped by request\n0\tagent starting\n");
}

TEST_F(AgentLogFile, TheLogIsNeverOpenedThroughALinkOrAtSomethingElse) {
  const fs::path target = scratch_.path() / "target";
  write_text(target, "kept");
  struct Case {
    const char* what;
    // Puts the obstacle at the path the log is then told to use.
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"a link to a file", [&](const fs::path& p) { fs::create_symlink(target, p); }},
      {"a dangling link",
       [&](const fs::path& p) { fs::create_symlink(scratch_.path() / "made", p); }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }},
  };
  // The counter gives each case a fresh path, log0 to log3, so no obstacle meets the one before
  // it.
  int n = 0;
  for (const Case& c : cases) {
    const fs::path log = scratch_.path() / ("log" + std::to_string(n++));
    c.make(log);
    FakeEnvironment env{{"TARNEL_SESSION_AGENT_LOG", log.string()}};
    log_agent_event("cache hit x", env, clock_);  // returns: a FIFO without a reader is no wait
    EXPECT_EQ(read_text(target), "kept") << c.what;
    // Opening the dangling link with creation allowed would make this file in the link's place.
    EXPECT_FALSE(fs::exists(scratch_.path() / "made")) << c.what;
    // symlink_status looks at the path itself. Following the link would find the regular target
    // and fail the first case wrongly.
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(log))) << c.what;
  }
}

TEST_F(AgentLogFile, TheLogStaysOutOfADirectoryOfAnotherUser) {
  // Only root may give a directory away with chown, so the test can't be set up for an ordinary
  // user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to hand a directory to another user";
  const fs::path theirs = scratch_.path() / "theirs";
  fs::create_directory(theirs);
  // Any id but the effective user's would do; the test runs as 0 here.
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  FakeEnvironment env{{"TARNEL_SESSION_AGENT_LOG", (theirs / "agent.log").string()}};
  log_agent_event("agent starting", env, clock_);
  EXPECT_FALSE(fs::exists(theirs / "agent.log"));
  // The check is of the directory itself: one of the user's below it is fine.
  const fs::path mine = theirs / "mine";
  // The new directory belongs to the user who makes it, although its parent belongs to another.
  fs::create_directory(mine);
  env.set("TARNEL_SESSION_AGENT_LOG", (mine / "agent.log").string());
  log_agent_event("agent starting", env, clock_);
  EXPECT_EQ(read_text(mine / "agent.log"), "0\tagent starting\n");
  // Nor does it go to a file of theirs in a directory of the user's.
  ASSERT_EQ(::chown((mine / "agent.log").c_str(), 65534, 65534), 0);
  // The file has changed hands since the line above was written, so the second event must leave it
  // at that one line.
  log_agent_event("cache hit x", env, clock_);
  EXPECT_EQ(read_text(mine / "agent.log"), "0\tagent starting\n");
}

TEST_F(AgentLogFile, AnEventThatCannotBeWrittenIsLostQuietly) {
  write_text(scratch_.path() / "file", "x");
  // The first path has a regular file where a directory is needed; the second ends in a slash and
  // so names no file.
  for (const std::string& path :
       {(scratch_.path() / "file" / "agent.log").string(), (scratch_.path() / "dir/").string()}) {
    FakeEnvironment env{{"TARNEL_SESSION_AGENT_LOG", path}};
    log_agent_event("agent starting", env, clock_);
  }
  EXPECT_EQ(read_text(scratch_.path() / "file"), "x");
  // With no variable and no home there is no path at all, and the call has only to return.
  log_agent_event("agent starting", FakeEnvironment{}, clock_);  // no log anywhere
}

}  // namespace
}  // namespace tarnel::vault
