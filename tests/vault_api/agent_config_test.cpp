// The agent's settings: where the configuration file is, how its lines are read, and how the
// environment overrides them.
#include "vault_api/agent_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent_test_support.h"
#include "support/fake_platform.h"
#include "vault_api/agent_log.h"

namespace tarnel::vault {
namespace {

namespace fs = std::filesystem;
using tarnel::testing::FakeEnvironment;
using testing::read_text;
using testing::ScratchDirectory;
using testing::write_text;

// Checks how the agent finds its configuration file, reads boolean words and settles its two
// settings. A load starts from these defaults, applies the usable lines of the file in order and
// then lets the environment override the result. The fixture writes a file, loads it through a
// fake environment and collects the notes about skipped lines or unread files. Config literals
// give prevent_sleep first and terminate_on_suspend second.
constexpr AgentConfig kDefaults{true, true};

TEST(AgentConfigPath, TheVariablesAreTakenInOrder) {
  struct Case {
    const char* what;
    FakeEnvironment env;
    std::optional<std::string> path;
  };
  // The two TARNEL variables name the file itself, while XDG_CONFIG_HOME and HOME name a directory
  // to which the rest is added, without doubling a slash. A value that is empty or not UTF-8
  // counts as unset, so the search moves on; with an unusable HOME and nothing else there is no
  // path.
  const std::vector<Case> cases = {
      {"both variables",
       {{"TARNEL_AGENT_CONFIG", "/a"}, {"TARNEL_CONFIG", "/b"}, {"HOME", "/h"}},
       "/a"},
      {"the second variable", {{"TARNEL_CONFIG", "/b"}, {"HOME", "/h"}}, "/b"},
      {"a first variable that is not UTF-8",
       {{"TARNEL_AGENT_CONFIG", "/a\xFF"}, {"TARNEL_CONFIG", "/b"}},
       "/b"},
      {"an empty first variable", {{"TARNEL_AGENT_CONFIG", ""}, {"TARNEL_CONFIG", "/b"}}, "/b"},
      {"XDG_CONFIG_HOME", {{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/x/tarnel/config.toml"},
      {"XDG_CONFIG_HOME alone", {{"XDG_CONFIG_HOME", "/x/"}}, "/x/tarnel/config.toml"},
      {"a relative XDG_CONFIG_HOME, which the layout ignores",
       {{"XDG_CONFIG_HOME", "x"}, {"HOME", "/h"}},
       "/h/.config/tarnel/config.toml"},
      {"HOME", {{"HOME", "/h"}}, "/h/.config/tarnel/config.toml"},
      {"HOME with a slash", {{"HOME", "/h/"}}, "/h/.config/tarnel/config.toml"},
      {"HOME that is not UTF-8", {{"HOME", "/h\xC0"}}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(agent_config_path(c.env), c.path) << c.what;
}

TEST(AgentConfigParseBool, EveryWordAndNothingElse) {
  struct Case {
    const char* text;
    // Empty stands for blank text, which is not an error. A word that is not known makes the outer
    // result an error instead.
    std::optional<bool> value;
  };
  const Case words[] = {
      {"1", true},        {"on", true},
      {"yes", true},      {"true", true},
      {"enabled", true},  {"0", false},
      {"no", false},      {"off", false},
      {"false", false},   {"disabled", false},
      {" YES ", true},    {"\tOff\n", false},
      {"EnAbLeD", true},  {"\xE2\x80\x83no\xC2\xA0", false},  // Unicode white space is trimmed too
      {"", std::nullopt}, {"  ", std::nullopt},
  };
  for (const Case& c : words) {
    auto parsed = parse_bool(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.value) << c.text;
  }
  // The messages show the text after trimming and lowering its case, so " MayBe " is reported as
  // maybe. Quotes are not removed at this level: a quoted "on" is refused here, though the file
  // reader strips quotes before it parses.
  const std::pair<const char*, const char*> refused[] = {
      {"maybe", "invalid boolean value: maybe"},   {" MayBe ", "invalid boolean value: maybe"},
      {"2", "invalid boolean value: 2"},           {"o n", "invalid boolean value: o n"},
      {"\"on\"", "invalid boolean value: \"on\""},
  };
  for (const auto& [text, message] : refused) {
    auto parsed = parse_bool(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(parsed.error().text, message);
  }
}

class AgentConfigFile : public ::testing::Test {
 protected:
  AgentConfig load_text(std::string_view text) {
    write_text(config_, text);
    return load();
  }
  AgentConfig load() {
    // Cleared on each load so that the notes belong to the latest one, as several tests load more
    // than once.
    notes_.clear();
    return AgentConfig::load(env_, [&](std::string_view note) { notes_.emplace_back(note); });
  }

  // The order of these members matters: config_ is built from scratch_, and env_ from config_.
  ScratchDirectory scratch_;
  std::string config_ = scratch_ / "config.toml";
  FakeEnvironment env_{{"TARNEL_AGENT_CONFIG", config_}};
  std::vector<std::string> notes_;
};

TEST_F(AgentConfigFile, EachUsableLineSetsItsSetting) {
  struct Case {
    const char* text;
    AgentConfig config;
  };
  // Both "=" and ":" separate key and value, and agent.suspend_inhibit is a second key for
  // prevent_sleep. With two spellings in one file the later line wins, so "on" followed by
  // suspend_inhibit "off" ends as off.
  const Case cases[] = {
      {"", kDefaults},
      {"agent.prevent_sleep = \"off\"\n", {false, true}},
      {"agent.terminate_on_suspend: No # comment\n", {true, false}},
      {"agent.suspend_inhibit=0", {false, true}},
      {"agent.prevent_sleep = OFF\r\nagent.terminate_on_suspend = disabled\r\n", {false, false}},
      // Later lines override earlier ones.
      {"agent.prevent_sleep = off\nagent.prevent_sleep = on\n", kDefaults},
      {"agent.prevent_sleep = on\nagent.suspend_inhibit = off\n", {false, true}},
      // Quotes: every double quote at either end, then every single quote.
      {"agent.prevent_sleep = \"'off'\"\n", {false, true}},
      {"agent.prevent_sleep = \"\"\"no\"\n", {false, true}},
      {"\xC2\xA0 agent.prevent_sleep\xE3\x80\x80=\xE2\x80\x83off\xC2\xA0\n", {false, true}},
      // Comments, blank lines and sections say nothing.
      {"# agent.prevent_sleep = off\n\n   \n[agent]\n", kDefaults},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(load_text(c.text), c.config) << c.text;
    EXPECT_TRUE(notes_.empty()) << c.text << ": " << (notes_.empty() ? "" : notes_[0]);
  }
}

TEST_F(AgentConfigFile, ALineThatCannotBeUsedIsSkippedAndNotedAndLaterLinesStillCount) {
  struct Case {
    const char* text;
    AgentConfig config;
    const char* note;  // of line 2
  };
  // Lines count from 1, blank ones included, and the usable lines around the bad one must still
  // take effect. A "#" starts a comment even inside quotes, so "#off" leaves a lone quote, which
  // is stripped, and the value is empty. The split is at the first "=", so "off = on" is all
  // value. Keys are matched with their case.
  const Case cases[] = {
      {"agent.terminate_on_suspend = off\nagent.prevent_sleep = maybe\nagent.prevent_sleep = no\n",
       {false, false},
       "invalid boolean value: maybe"},
      {"agent.terminate_on_suspend = off\nfoo = bar\nagent.prevent_sleep = off\n",
       {false, false},
       "unknown key foo"},  // noted without its value
      {"\n[agent]\nprevent_sleep = false\nagent.prevent_sleep = false\n", {false, true}, nullptr},
      {"agent.prevent_sleep = off\nAgent.Terminate_On_Suspend = off\n",
       {false, true},
       "unknown key Agent.Terminate_On_Suspend"},
      {"\nagent.prevent_sleep =   # nothing\nagent.terminate_on_suspend = off",
       {true, false},
       "no value"},
      {"\nagent.prevent_sleep = \"#off\"\nagent.terminate_on_suspend = off",
       {true, false},
       "no value"},
      {"\nagent.prevent_sleep off\nagent.terminate_on_suspend = off",
       {true, false},
       "not a key and a value"},
      // "=" comes before ":" when a line has both.
      {"\nagent.prevent_sleep: x = off\nagent.terminate_on_suspend = off\n",
       {true, false},
       "unknown key agent.prevent_sleep: x"},
      {"\nagent.prevent_sleep = off = on\nagent.terminate_on_suspend = off\n",
       {true, false},
       "invalid boolean value: off = on"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(load_text(c.text), c.config) << c.text;
    if (c.note == nullptr) {
      // The section line says nothing; the key without its prefix is unknown.
      ASSERT_EQ(notes_.size(), 1u) << c.text;
      EXPECT_EQ(notes_[0],
                "agent config " + config_ + " line 3 skipped: unknown key prevent_sleep");
      continue;
    }
    ASSERT_EQ(notes_.size(), 1u) << c.text;
    EXPECT_EQ(notes_[0], "agent config " + config_ + " line 2 skipped: " + c.note);
  }
}

TEST_F(AgentConfigFile, AFileThatCannotBeReadLeavesTheDefaults) {
  EXPECT_EQ(load(), kDefaults);  // no file at all
  EXPECT_TRUE(notes_.empty());

  // One bad byte rejects the whole file: the valid first line is dropped too, and there is one
  // note without a line number.
  EXPECT_EQ(load_text("agent.prevent_sleep = off\n\xFF\n"), kDefaults);
  EXPECT_EQ(notes_, std::vector<std::string>{"agent config " + config_ + " not read: not UTF-8"});

  // The comment alone is 1 MiB, so with the 26 bytes before it the file is 1,048,602 bytes long.
  // The setting ahead of it is not applied either.
  EXPECT_EQ(load_text("agent.prevent_sleep = off\n" + std::string(1 << 20, '#')), kDefaults);
  EXPECT_EQ(notes_,
            std::vector<std::string>{"agent config " + config_ + " not read: file too large"});

  // The previous load left a file at this path, which has to go before a directory can take its
  // place.
  fs::remove(config_);
  fs::create_directory(config_);
  EXPECT_EQ(load(), kDefaults);
  EXPECT_EQ(notes_,
            std::vector<std::string>{"agent config " + config_ + " not read: not a regular file"});
}

TEST_F(AgentConfigFile, AFileIsReadThroughALink) {
  // Dotfile managers keep configuration files elsewhere and link them in.
  const std::string target = scratch_ / "kept.toml";
  write_text(target, "agent.terminate_on_suspend = off\n");
  fs::create_symlink(target, config_);
  EXPECT_EQ(load(), (AgentConfig{true, false}));
}

TEST_F(AgentConfigFile, TheEnvironmentOverridesTheFileWithBooleanWordsOnly) {
  // Both settings are off in the file, so a true below can come from the environment alone.
  write_text(config_, "agent.prevent_sleep = off\nagent.terminate_on_suspend = off\n");
  struct Case {
    const char* value;
    bool prevent_sleep;
  };
  // Values that are blank, unknown or not UTF-8 leave the file's off in place. "0" gives the same
  // result as the file; turning a setting off against a true default is checked at the end.
  const Case cases[] = {
      {"", false},     {"maybe", false}, {"\xFFyes", false},
      {" YES ", true}, {"on", true},     {"0", false},
  };
  for (const Case& c : cases) {
    env_.set("TARNEL_AGENT_PREVENT_SLEEP", c.value);
    EXPECT_EQ(load().prevent_sleep, c.prevent_sleep) << c.value;
  }
  // With the variable gone, prevent_sleep falls back to the file's off while the other setting is
  // overridden.
  env_.unset("TARNEL_AGENT_PREVENT_SLEEP");
  env_.set("TARNEL_AGENT_TERMINATE_ON_SUSPEND", "enabled");
  EXPECT_EQ(load(), (AgentConfig{false, true}));
  // Without a file, over the defaults.
  fs::remove(config_);
  env_.set("TARNEL_AGENT_TERMINATE_ON_SUSPEND", "off");
  env_.set("TARNEL_AGENT_PREVENT_SLEEP", "no");
  EXPECT_EQ(load(), (AgentConfig{false, false}));
}

TEST_F(AgentConfigFile, TheDefaultLoadWritesItsNotesToTheAgentLog) {
  // The one test here that uses the process environment; it puts back what it changed.
  const std::string log = scratch_ / "agent.log";
  write_text(config_, "agent.prevent_sleep = maybe\nagent.terminate_on_suspend = off\n");
  // These are the variables that could sway the result. TARNEL_CONFIG, XDG_CONFIG_HOME and HOME
  // can stay, since TARNEL_AGENT_CONFIG is consulted before them.
  const char* names[] = {"TARNEL_AGENT_CONFIG", "TARNEL_SESSION_AGENT_LOG",
                         "TARNEL_AGENT_PREVENT_SLEEP", "TARNEL_AGENT_TERMINATE_ON_SUSPEND"};
  std::vector<std::optional<std::string>> saved;
  for (const char* name : names) {
    const char* value = ::getenv(name);
    // The text is copied before unsetenv, after which the pointer from getenv may no longer be
    // valid. An unset variable is kept apart from an empty one, so that each is put back as it
    // was.
    saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    ::unsetenv(name);
  }
  ::setenv("TARNEL_AGENT_CONFIG", config_.c_str(), 1);
  ::setenv("TARNEL_SESSION_AGENT_LOG", log.c_str(), 1);
  const AgentConfig loaded = AgentConfig::load();
  // The environment is restored before the checks, so a failing assertion cannot leave it changed
  // for later tests.
  for (size_t i = 0; i < std::size(names); ++i) {
    if (saved[i]) {
      ::setenv(names[i], saved[i]->c_str(), 1);
    } else {
      ::unsetenv(names[i]);
    }
  }
  EXPECT_EQ(loaded, (AgentConfig{true, false}));
  const std::string text = read_text(log);
  const std::string line =
      "\tagent config " + config_ + " line 1 skipped: invalid boolean value: maybe\n";
  // The log puts text of its own before the tab, so only the end is compared. Without this check a
  // shorter log would make the subtraction below wrap around and substr throw.
  ASSERT_GT(text.size(), line.size()) << text;
  EXPECT_EQ(text.substr(text.size() - line.size()), line);
}

}  // namespace
}  // namespace tarnel::vault
