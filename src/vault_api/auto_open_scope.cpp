/*
 * Works out how far automatic opening of the default vault may go, and stores that choice. Reading
 * tries the environment variable, then the marker file, then the scope file, and the first that
 * decides ends the search. Writing touches only the files, so a variable that is set still wins
 * afterwards. Each file is replaced atomically but the two are not switched together, which makes
 * the order of the steps matter. The only state kept between calls is a counter for temporary file
 * names.
 */
#include "vault_api/auto_open_scope.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <span>
#include <string>

#include "platform/files.h"
#include "tarnel_api/storage/storage.h"
#include "vault_api/agent_environment.h"
#include "vault_api/vault_directory.h"
#include "vault_api/white_space.h"

namespace tarnel::vault {

namespace {

constexpr std::array<std::string_view, 7> kAutoWords = {"1",    "on",     "yes",    "auto",
                                                        "true", "enable", "enabled"};
constexpr std::array<std::string_view, 6> kDisabledWords = {"0",     "no",      "off",
                                                            "false", "disable", "disabled"};
constexpr std::string_view kDisabledMarkerText = "disabled\n";
// A scope file holds one short word; anything far longer is not one, and is not read whole.
constexpr size_t kMaxScopeFileBytes = 4096;

Error io_error_of(int err) {
  // This code comes from the platform layer and gets its text here; other values are passed on as
  // system error numbers.
  if (err == platform::kNotRegularFile) return Error::io("not a regular file");
  return Error::io(storage::os_error_text(err));
}

bool contains(std::span<const std::string_view> words, std::string_view word) noexcept {
  for (std::string_view w : words) {
    if (w == word) return true;
  }
  return false;
}

// Makes text the whole content of dir/name in one step: it is written to a new file beside
// it, synced and renamed over the old one, so a crash or a full disk leaves the old content or
// the new, never a cut word.
Status replace_small_file(const std::string& dir, std::string_view name, std::string_view text) {
  // Shared by all threads, so two writers in one process never use the same temporary name. In
  // process 812 the second call, if for ".auto-open-scope", writes ".auto-open-scope.tmp-812-1".
  // Relaxed order is enough, because only the number must be distinct and no other data depends on
  // it.
  static std::atomic<uint64_t> counter{0};
  // Creation, rename and sync all go through this one descriptor, so they act on the same
  // directory even if its path is renamed meanwhile.
  auto dir_fd = platform::open_directory(platform::kCurrentDirectory, dir.c_str(), true);
  if (!dir_fd) return std::unexpected(io_error_of(dir_fd.error()));
  const std::string temp = std::string(name) + ".tmp-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
  // A leftover of a killed process that had this process's id.
  (void)platform::remove_file(dir_fd->get(), temp.c_str());
  auto fd = platform::create_file(dir_fd->get(), temp.c_str(), 0600);
  if (!fd) return std::unexpected(io_error_of(fd.error()));
  // err keeps the first failure and skips the steps after it: a failed write or sync never reaches
  // the rename, so the old file stays untouched. The sync must precede the rename, or a crash
  // could leave the new name on disk without its content.
  int err = platform::write_all(
      fd->get(), std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (err == 0) err = platform::sync_file(fd->get());
  fd->reset();
  if (err == 0) {
    err = platform::replace_file(dir_fd->get(), temp.c_str(), dir_fd->get(),
                                 std::string(name).c_str());
  }
  if (err != 0) {
    (void)platform::remove_file(dir_fd->get(), temp.c_str());
    return std::unexpected(io_error_of(err));
  }
  // Makes the rename itself durable. An error from here on does not mean that the old content
  // still stands, since the new file is already in place.
  if (err = platform::sync_directory(dir_fd->get()); err != 0) {
    return std::unexpected(io_error_of(err));
  }
  return {};
}

Status remove_marker(const std::string& dir) {
  const std::string marker = join_vault_path(dir, kDisabledMarkerName);
  // A marker that is already gone counts as removed, so the switch can be repeated. When the scope
  // file is written next, its directory sync covers this removal too.
  if (const int err = platform::remove_file(platform::kCurrentDirectory, marker.c_str());
      err != 0 && err != ENOENT) {
    return std::unexpected(io_error_of(err));
  }
  return {};
}

Result<AutoOpenScope> scope_from_files(const std::string& dir) {
  const std::string marker = join_vault_path(dir, kDisabledMarkerName);
  // Whatever is there, it disables; a marker that cannot be looked at does not.
  if (platform::entry_info(platform::kCurrentDirectory, marker.c_str(), true)) {
    return AutoOpenScope::Off;
  }
  const std::string path = join_vault_path(dir, kAutoOpenScopeFileName);
  auto text = platform::read_regular_file(path.c_str(), kMaxScopeFileBytes);
  if (!text) {
    // A missing vault directory gives ENOENT as well, so the default applies before anything has
    // been created.
    if (text.error() == ENOENT) return AutoOpenScope::Vault;
    return std::unexpected(io_error_of(text.error()));
  }
  // Checked before the text is trimmed as Unicode and before a word from it can appear in an error
  // message.
  if (!page_api::is_utf8(std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()))) {
    return std::unexpected(Error::io("auto-open scope file is not valid UTF-8"));
  }
  const std::string_view word = trim_unicode_white_space(*text);
  // No case folding here, unlike for the variable: "vault\n" is trimmed and accepted, "Vault\n" is
  // refused.
  if (auto scope = auto_open_scope_from_word(word)) return *scope;
  return std::unexpected(Error::configuration(
      "auto-open scope must be off, vault, or tarnels, got " + std::string(word)));
}

}  // namespace

std::string_view auto_open_scope_word(AutoOpenScope scope) noexcept {
  switch (scope) {
    case AutoOpenScope::Off:
      return "off";
    case AutoOpenScope::Vault:
      return "vault";
    case AutoOpenScope::Tarnels:
      return "tarnels";
  }
  // Reached only by a value outside the enumeration, such as one made by a cast; it then gets the
  // most restrictive word.
  return "off";
}

std::optional<AutoOpenScope> auto_open_scope_from_word(std::string_view word) noexcept {
  // Compares with the words auto_open_scope_word gives, so writing and reading cannot drift apart.
  // A new scope must join this list too, or its word would be written but not read back.
  for (AutoOpenScope scope : {AutoOpenScope::Off, AutoOpenScope::Vault, AutoOpenScope::Tarnels}) {
    if (word == auto_open_scope_word(scope)) return scope;
  }
  return std::nullopt;
}

Result<bool> parse_disabled_mode(std::string_view value) {
  std::string word(trim_unicode_white_space(value));
  for (char& c : word) {
    // Changes ASCII letters only, whatever the locale; the bytes of longer UTF-8 characters fall
    // outside the range. " ON " becomes "on" and gives false, "Off" becomes "off" and gives true.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (contains(kAutoWords, word)) return false;
  if (contains(kDisabledWords, word)) return true;
  return std::unexpected(Error::configuration(std::string(kPlatformSecretStoreVariable) +
                                              " must be auto or disabled, got " + word));
}

Result<AutoOpenScope> auto_open_scope(const platform::Environment& env) {
  if (auto value = text_variable(env, kPlatformSecretStoreVariable)) {
    auto disabled = parse_disabled_mode(*value);
    // A set variable with an unknown word is an error, not a reason to fall back to the files. The
    // variable cannot express Tarnels; only the scope file can.
    if (!disabled) return std::unexpected(disabled.error());
    return *disabled ? AutoOpenScope::Off : AutoOpenScope::Vault;
  }
  auto dir = default_vault_dir(env);
  if (!dir) return std::unexpected(dir.error());
  return scope_from_files(*dir);
}

Result<bool> platform_secret_store_disabled(const platform::Environment& env) {
  auto scope = auto_open_scope(env);
  if (!scope) return std::unexpected(scope.error());
  return *scope == AutoOpenScope::Off;
}

// Leaves the marker alone: while one exists, the scope written here does not take effect.
// write_auto_open_scope_files handles both files.
Status write_auto_open_scope(AutoOpenScope scope, const platform::Environment& env) {
  auto dir = default_vault_dir(env);
  if (!dir) return std::unexpected(dir.error());
  if (auto made = create_private_dir(*dir); !made) return made;
  std::string text(auto_open_scope_word(scope));
  text += '\n';
  return replace_small_file(*dir, kAutoOpenScopeFileName, text);
}

Status write_auto_open_scope_files(AutoOpenScope scope, const platform::Environment& env) {
  auto dir = default_vault_dir(env);
  if (!dir) return std::unexpected(dir.error());
  // The marker goes first in both directions. For Off, it already disables everything if writing
  // the scope file then fails. For the other scopes, a failure after the removal leaves the old
  // scope file in charge, which may still say "off".
  if (scope == AutoOpenScope::Off) {
    if (auto made = create_private_dir(*dir); !made) return made;
    if (auto marked = replace_small_file(*dir, kDisabledMarkerName, kDisabledMarkerText); !marked) {
      return marked;
    }
  } else if (auto removed = remove_marker(*dir); !removed) {
    return removed;
  }
  return write_auto_open_scope(scope, env);
}

}  // namespace tarnel::vault
