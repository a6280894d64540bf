#pragma once

// The auto-open scope: whether the library may remember the default vault's unlock material
// (in the platform secret store and in the session agent) and how far. It lives in two small
// files in the default vault directory and is overridden by TARNEL_PLATFORM_SECRET_STORE; it
// is read anew at every call, since another process may have switched it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/environment.h"
#include "tarnel_api/model/error.h"

namespace tarnel::vault {

// Off: nothing is remembered. Vault: the vault's unlock material may be remembered. Tarnels:
// auto-opening extends to tarnels; inside the library it acts as Vault.
enum class AutoOpenScope : uint8_t { Off, Vault, Tarnels };

inline constexpr const char* kPlatformSecretStoreVariable = "TARNEL_PLATFORM_SECRET_STORE";
// Present: the scope is Off, whatever the scope file says. Written as "disabled\n".
inline constexpr std::string_view kDisabledMarkerName = ".platform-secret-store-disabled";
// The scope word and a line feed; absent means Vault.
inline constexpr std::string_view kAutoOpenScopeFileName = ".auto-open-scope";

// "off", "vault" or "tarnels".
std::string_view auto_open_scope_word(AutoOpenScope scope) noexcept;
// The scope of exactly one of the three words (case-sensitive); none for anything else.
std::optional<AutoOpenScope> auto_open_scope_from_word(std::string_view word) noexcept;

// Whether a TARNEL_PLATFORM_SECRET_STORE value disables the store: the value trimmed of white
// space and lower-cased (ASCII) must be one of the auto words ("1", "on", "yes", "auto",
// "true", "enable", "enabled": false) or the disabled words ("0", "no", "off", "false",
// "disable", "disabled": true); anything else, the empty text included, is Configuration
// "TARNEL_PLATFORM_SECRET_STORE must be auto or disabled, got {value}". value must be UTF-8.
[[nodiscard]] Result<bool> parse_disabled_mode(std::string_view value);

// The scope in force: the variable when it is set to UTF-8 (auto gives Vault, disabled Off;
// the files are not read), else Off when the marker exists, else the scope file's word
// (white space around it ignored), Vault when there is no scope file. A scope file with
// another word is Configuration "auto-open scope must be off, vault, or tarnels, got {text}";
// other failures to read it are Io.
[[nodiscard]] Result<AutoOpenScope> auto_open_scope(
    const platform::Environment& env = platform::process_environment());

// Whether the scope in force is Off (the variable's parse error, or the scope's, returned).
[[nodiscard]] Result<bool> platform_secret_store_disabled(
    const platform::Environment& env = platform::process_environment());

// Replaces the scope file with the scope's word and a line feed, making the vault directory
// (0700) when missing. Each file is replaced whole, so a crash leaves the old word or the new.
[[nodiscard]] Status write_auto_open_scope(
    AutoOpenScope scope, const platform::Environment& env = platform::process_environment());

// The files' part of switching the scope. Vault and Tarnels remove the marker and write the
// scope file; Off writes the marker, then the scope file. Forgetting what was remembered
// before switching to Off is the caller's part (the platform secret store does it).
[[nodiscard]] Status write_auto_open_scope_files(
    AutoOpenScope scope, const platform::Environment& env = platform::process_environment());

}  // namespace tarnel::vault
