// The agent's entry names of the vault's keys: one name per vault, whatever the spelling.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "vault_api/agent_entry_names.h"
#include "vault_api/agent_test_support.h"

namespace tarnel::vault {
namespace {

using testing::ScratchDirectory;

// Checks the names under which the agent keeps a vault's keys: a prefix, the path text of the
// vault and, for signing keys, a NUL and the owner. The path text resolves links, dots and
// relative paths, so that one vault has one name. The sizes add up as 14 + 19 + 1 + 7 = 41 bytes,
// or 34 with an empty owner, where the NUL stays. Expected strings are built with a length, since
// a plain literal would end at the NUL.
TEST(AgentEntryNames, FixThePrefixesTheNulAndTheOwner) {
  // A directory that does not exist is kept as written: 19 bytes of path.
  const std::string path = "/v/local-vault.tnlx";
  EXPECT_EQ(vault_unlock_entry_name(path), "vault-unlock:/v/local-vault.tnlx");
  const std::string owner = owner_signing_entry_name(path, "default");
  EXPECT_EQ(owner.size(), 41u);
  EXPECT_EQ(owner, std::string("owner-signing:/v/local-vault.tnlx\0default", 41));
  EXPECT_EQ(owner_signing_entry_name(path, ""),
            std::string("owner-signing:/v/local-vault.tnlx\0", 34));
}

TEST(AgentEntryNames, EverySpellingOfOneVaultIsOnePathTextAndTwoVaultsAreTwo) {
  ScratchDirectory scratch;
  const std::filesystem::path real = std::filesystem::canonical(scratch.path());
  std::filesystem::create_directory(real / "vault");
  std::filesystem::create_directory_symlink(real / "vault", real / "link");
  // The vault file itself is never created; the existing directory is enough for the spellings to
  // resolve.
  const std::string expected = (real / "vault" / "local-vault.tnlx").string();

  const std::filesystem::path cwd = std::filesystem::current_path();
  // The current directory belongs to the whole process. The loop uses EXPECT, which does not
  // return on failure, so the line that restores it is still reached.
  std::filesystem::current_path(real);
  const struct {
    const char* what;
    std::string spelling;
  } cases[] = {
      {"as it is", expected},
      {"with . and ..", (real / "." / "vault" / ".." / "vault" / "local-vault.tnlx").string()},
      {"with doubled separators", real.string() + "//vault///local-vault.tnlx"},
      {"through a link to the directory", (real / "link" / "local-vault.tnlx").string()},
      {"relative to the current directory", "vault/local-vault.tnlx"},
      {"relative through the link", "./link/../link/local-vault.tnlx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vault_path_text(c.spelling), expected) << c.what;
  }
  std::filesystem::current_path(cwd);

  EXPECT_NE(vault_path_text((real / "other" / "local-vault.tnlx").string()), expected);
  EXPECT_NE(vault_unlock_entry_name((real / "other" / "local-vault.tnlx").string()),
            vault_unlock_entry_name(expected));
  // A directory made later keeps the name it had before it existed.
  const std::string later = (real / "later" / "local-vault.tnlx").string();
  const std::string before = vault_path_text(later);
  std::filesystem::create_directory(real / "later");
  EXPECT_EQ(vault_path_text(later), before);
}

TEST(AgentEntryNames, BytesThatAreNotUtf8BecomeTheReplacementCharacter) {
  // The single byte FF turns into EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(vault_path_text("/v\xff/local-vault.tnlx"), "/v\xEF\xBF\xBD/local-vault.tnlx");
}

}  // namespace
}  // namespace tarnel::vault
