// The auto-open scope: the environment's words, the marker and the scope file, their
// precedence, and switching the scope.
#include "vault_api/auto_open_scope.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent_test_support.h"
#include "platform/io_faults.h"
#include "support/fake_platform.h"

namespace tarnel::vault {
namespace {

namespace fs = std::filesystem;
using model::ErrorKind;
using tarnel::testing::FakeEnvironment;
using testing::read_text;
using testing::ScratchDirectory;
using testing::write_text;

uint32_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string describe(const Result<AutoOpenScope>& scope) {
  if (!scope) return "error " + scope.error().text();
  return std::string(auto_open_scope_word(*scope));
}

class AutoOpenScopeTest : public ::testing::Test {
 protected:
  AutoOpenScopeTest() { env_.set("TARNEL_VAULT_DIR", dir()); }
  std::string dir() const { return scratch_ / "vault"; }
  std::string marker() const { return dir() + "/.platform-secret-store-disabled"; }
  std::string scope_file() const { return dir() + "/.auto-open-scope"; }
  void make_dir() const { fs::create_directories(dir()); }

  ScratchDirectory scratch_;
  FakeEnvironment env_;
};

TEST(AutoOpenScopeWords, TheEnvironmentWordsAreTrimmedAndCaseInsensitive) {
  struct Case {
    const char* value;
    std::optional<bool> disabled;  // none: the Configuration error
  };
  const std::vector<Case> cases = {
      {"1", false},
      {"on", false},
      {"yes", false},
      {"auto", false},
      {"true", false},
      {"enable", false},
      {"enabled", false},
      {"ENABLE", false},
      {" Auto\n", false},
      {"0", true},
      {"no", true},
      {"off", true},
      {"false", true},
      {"disable", true},
      {"Disabled\t", true},
      {"\u3000off\u3000", true},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"vault", std::nullopt},
      {"tarnels", std::nullopt},
      {"o n", std::nullopt},
  };
  for (const Case& c : cases) {
    auto disabled = parse_disabled_mode(c.value);
    if (c.disabled) {
      ASSERT_TRUE(disabled) << c.value << ": " << disabled.error().message();
      EXPECT_EQ(*disabled, *c.disabled) << c.value;
    } else {
      ASSERT_FALSE(disabled) << c.value;
      EXPECT_EQ(disabled.error().kind(), ErrorKind::Configuration) << c.value;
    }
  }
  auto bad = parse_disabled_mode("  MAYBE \n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "TARNEL_PLATFORM_SECRET_STORE must be auto or disabled, got maybe");
}

TEST(AutoOpenScopeWords, FileWordsAreExactAndRoundTrip) {
  for (AutoOpenScope scope : {AutoOpenScope::Off, AutoOpenScope::Vault, AutoOpenScope::Tarnels}) {
    EXPECT_EQ(auto_open_scope_from_word(auto_open_scope_word(scope)), scope);
  }
  EXPECT_EQ(auto_open_scope_word(AutoOpenScope::Tarnels), "tarnels");
  for (const char* word : {"Vault", "OFF", "", "vault\n", "1", "auto"}) {
    EXPECT_EQ(auto_open_scope_from_word(word), std::nullopt) << word;
  }
}

TEST_F(AutoOpenScopeTest, TheScopeFollowsTheVariableThenTheMarkerThenTheScopeFile) {
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    bool marker;
    std::optional<std::string> scope_file;
    std::string expected;  // a scope word, or "error " + the message
  };
  const std::vector<Case> cases = {
      {"neither file", std::nullopt, false, std::nullopt, "vault"},
      {"tarnels with blanks", std::nullopt, false, "  tarnels \n", "tarnels"},
      {"vault", std::nullopt, false, "vault\n", "vault"},
      {"off", std::nullopt, false, "off\n", "off"},
      {"capitalised word", std::nullopt, false, "Vault\n",
       "error auto-open scope must be off, vault, or tarnels, got Vault"},
      {"empty scope file", std::nullopt, false, "",
       "error auto-open scope must be off, vault, or tarnels, got "},
      {"marker beats tarnels", std::nullopt, true, "tarnels\n", "off"},
      {"marker beats a broken file", std::nullopt, true, "nonsense", "off"},
      {"marker alone", std::nullopt, true, std::nullopt, "off"},
      {"auto beats the marker", "auto", true, "off\n", "vault"},
      {"ENABLE", "ENABLE", false, std::nullopt, "vault"},
      {"disabled beats tarnels", "disabled", false, "tarnels\n", "off"},
      {"auto never reads a broken file", "yes", false, "nonsense", "vault"},
      {"empty variable", "", false, "vault\n",
       "error TARNEL_PLATFORM_SECRET_STORE must be auto or disabled, got "},
      {"variable not UTF-8 counts as unset", std::string("\xff"), false, "tarnels\n", "tarnels"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir());
    make_dir();
    if (c.variable) {
      env_.set("TARNEL_PLATFORM_SECRET_STORE", *c.variable);
    } else {
      env_.unset("TARNEL_PLATFORM_SECRET_STORE");
    }
    if (c.marker) write_text(marker(), "disabled\n");
    if (c.scope_file) write_text(scope_file(), *c.scope_file);
    const auto scope = auto_open_scope(env_);
    EXPECT_EQ(describe(scope), c.expected) << c.name;
    auto disabled = platform_secret_store_disabled(env_);
    if (scope) {
      ASSERT_TRUE(disabled) << c.name;
      EXPECT_EQ(*disabled, *scope == AutoOpenScope::Off) << c.name;
    } else {
      ASSERT_FALSE(disabled) << c.name;
      EXPECT_EQ(disabled.error(), scope.error()) << c.name;
    }
  }
}

TEST_F(AutoOpenScopeTest, AnUnreadableScopeFileIsAnIoErrorAndNothingBlocks) {
  make_dir();
  // A directory, a FIFO, text that is not UTF-8 and a file far larger than any word.
  fs::create_directory(scope_file());
  EXPECT_EQ(auto_open_scope(env_).error().kind(), ErrorKind::Io);
  fs::remove(scope_file());
  ASSERT_EQ(::mkfifo(scope_file().c_str(), 0600), 0);
  EXPECT_EQ(auto_open_scope(env_).error().kind(), ErrorKind::Io);
  fs::remove(scope_file());
  write_text(scope_file(), "vault\xff");
  EXPECT_EQ(auto_open_scope(env_).error().kind(), ErrorKind::Io);
  write_text(scope_file(), std::string(1 << 20, ' ') + "vault");
  EXPECT_EQ(auto_open_scope(env_).error().kind(), ErrorKind::Io);
  // No vault directory at all reads as the default.
  fs::remove_all(dir());
  EXPECT_EQ(describe(auto_open_scope(env_)), "vault");
}

TEST_F(AutoOpenScopeTest, WithoutAVaultDirectoryTheScopeIsItsError) {
  FakeEnvironment bare;
  EXPECT_EQ(describe(auto_open_scope(bare)), "error HOME is not set");
  bare.set("TARNEL_PLATFORM_SECRET_STORE", "off");
  EXPECT_EQ(describe(auto_open_scope(bare)), "off");
}

TEST_F(AutoOpenScopeTest, SwitchingWritesTheFilesAndMakesAPrivateDirectory) {
  // The directory does not exist yet: it is made, private.
  ASSERT_TRUE(write_auto_open_scope_files(AutoOpenScope::Off, env_));
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(read_text(marker()), "disabled\n");
  EXPECT_EQ(read_text(scope_file()), "off\n");
  EXPECT_EQ(mode_of(marker()), 0600u);
  EXPECT_EQ(mode_of(scope_file()), 0600u);
  EXPECT_EQ(describe(auto_open_scope(env_)), "off");

  ASSERT_TRUE(write_auto_open_scope_files(AutoOpenScope::Vault, env_));
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(read_text(scope_file()), "vault\n");
  EXPECT_EQ(describe(auto_open_scope(env_)), "vault");

  ASSERT_TRUE(write_auto_open_scope_files(AutoOpenScope::Tarnels, env_));
  EXPECT_EQ(read_text(scope_file()), "tarnels\n");
  EXPECT_EQ(describe(auto_open_scope(env_)), "tarnels");

  // Writing the scope file alone leaves the marker's decision in force.
  write_text(marker(), "");
  ASSERT_TRUE(write_auto_open_scope(AutoOpenScope::Vault, env_));
  EXPECT_EQ(describe(auto_open_scope(env_)), "off");

  // A widened directory is narrowed again, and nothing is left beside the two files.
  fs::permissions(dir(), fs::perms::all);
  ASSERT_TRUE(write_auto_open_scope_files(AutoOpenScope::Vault, env_));
  EXPECT_EQ(mode_of(dir()), 0700u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{".auto-open-scope"});
}

TEST_F(AutoOpenScopeTest, SwitchingFailsWithTheFileSystemsErrorAndTheOldScopeStays) {
  // The vault directory's place is taken by a file: nothing can be written below it.
  write_text(dir(), "not a directory");
  for (AutoOpenScope scope : {AutoOpenScope::Off, AutoOpenScope::Vault}) {
    auto switched = write_auto_open_scope_files(scope, env_);
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error().kind(), ErrorKind::Io);
  }
  fs::remove(dir());
  make_dir();
  write_text(scope_file(), "tarnels\n");
  // A directory where the marker goes cannot be replaced by the marker file.
  fs::create_directory(marker());
  fs::create_directory(marker() + "/inside");
  auto off = write_auto_open_scope_files(AutoOpenScope::Off, env_);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().kind(), ErrorKind::Io);
  EXPECT_EQ(read_text(scope_file()), "tarnels\n");
}

TEST_F(AutoOpenScopeTest, AFailedWriteKeepsTheOldWordWholeAndLeavesNothingBeside) {
  // Fails every operation of one kind with one error.
  class FailOne final : public platform::IoFaults {
   public:
    FailOne(platform::IoOp op, int err) : op_(op), err_(err) {}
    int fail(platform::IoOp op) noexcept override { return op == op_ ? err_ : 0; }

   private:
    platform::IoOp op_;
    int err_;
  };
  make_dir();
  write_text(scope_file(), "tarnels\n");
  for (auto [op, err] :
       {std::pair{platform::IoOp::Write, ENOSPC}, std::pair{platform::IoOp::Sync, EIO},
        std::pair{platform::IoOp::Rename, EIO}}) {
    FailOne faults(op, err);
    Status written;
    {
      platform::ScopedIoFaults scoped(faults);
      written = write_auto_open_scope_files(AutoOpenScope::Vault, env_);
    }
    ASSERT_FALSE(written) << static_cast<int>(op);
    EXPECT_EQ(written.error().kind(), ErrorKind::Io);
    EXPECT_NE(written.error().text().find(std::strerror(err)), std::string::npos)
        << written.error().text();
    EXPECT_EQ(read_text(scope_file()), "tarnels\n");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir()))
      names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{".auto-open-scope"});
  }
}

}  // namespace
}  // namespace tarnel::vault
