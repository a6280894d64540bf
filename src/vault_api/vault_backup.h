#pragma once

// A backup of the default vault: one archive file holding a short manifest and the vault
// container's bytes exactly as they lie on disk. The container stays encrypted with the vault
// password; neither the backup nor the restore needs it.
//
// Archive layout (integers big-endian):
//
//   offset  size  content
//   0       8     magic "TNVBK001"
//   8       8     manifest length L (at most 1 MiB)
//   16      L     manifest: UTF-8 JSON
//   16 + L  rest  the container bytes (vault_size of them)
//
// The manifest is written as one compact object with the five fields in the order of
// VaultBackupManifest. The reader also takes them in any order among other members (whose
// values it skips), or as an array of the five values in that order, with white space
// anywhere JSON allows it.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.h"
#include "tarnel_api/model/error.h"

namespace tarnel::vault {

inline constexpr std::array<uint8_t, 8> kVaultBackupMagic = {'T', 'N', 'V', 'B',
                                                             'K', '0', '0', '1'};
inline constexpr size_t kVaultBackupHeaderLen = 16;
inline constexpr uint64_t kMaxVaultBackupManifestLen = 1 << 20;
inline constexpr uint16_t kVaultBackupFormatVersion = 1;
// The temporary a restore writes beside the container before it takes the container's name.
inline constexpr std::string_view kVaultRestoreTemporaryName = "local-vault.tnlx.restore.tmp";

struct VaultBackupManifest {
  uint16_t format_version = kVaultBackupFormatVersion;
  uint64_t created_at_unix_ms = 0;
  std::string vault_file_name;
  uint64_t vault_size = 0;
  // Lower-case hex of the container bytes' SHA-256.
  std::string vault_sha256;
  friend bool operator==(const VaultBackupManifest&, const VaultBackupManifest&) = default;
};

struct VaultBackup {
  VaultBackupManifest manifest;
  std::vector<uint8_t> container;
};

// The manifest as the writer puts it into an archive; Io when a text is not UTF-8.
[[nodiscard]] Result<std::string> encode_vault_backup_manifest(const VaultBackupManifest& manifest);
// The lenient reader of a manifest's L bytes: InvalidInput with the reader's message ("missing
// field `{}`", "duplicate field `{}`", a type or syntax failure) for anything else.
[[nodiscard]] Result<VaultBackupManifest> decode_vault_backup_manifest(
    std::span<const uint8_t> bytes);

// An archive's checks over its bytes, in the order read_vault_backup_archive makes them.
[[nodiscard]] Result<VaultBackup> decode_vault_backup_archive(std::span<const uint8_t> archive);
// Reads and verifies the archive at path: magic, manifest, version, file name, size, digest.
[[nodiscard]] Result<VaultBackup> read_vault_backup_archive(const std::string& path);

// Writes a new archive file (mode 0600, never through a link). Without overwrite, anything at
// path is AlreadyExists "{path}; pass --overwrite to replace it"; with it, the archive is
// written beside path and renamed over it, so the old one stays whole until the new one is.
// The archive is synced, with its directory, before success; a failed write leaves nothing.
[[nodiscard]] Status write_vault_backup_archive(const std::string& path, bool overwrite,
                                                const VaultBackupManifest& manifest,
                                                std::span<const uint8_t> container);

// Archives the default vault's container, read under the vault lock.
[[nodiscard]] Result<VaultBackupManifest> backup_default_vault(
    const std::string& archive_path, bool overwrite,
    const platform::Environment& env = platform::process_environment());

// Installs the archive's container as the default vault: verified first, then written to a
// temporary beside the container, synced and renamed over it under the vault lock, so that
// the directory holds the old vault or the new one at every moment. Without overwrite an
// existing container is AlreadyExists. The session agent forgets its keys of the vault.
[[nodiscard]] Result<VaultBackupManifest> restore_default_vault(
    const std::string& archive_path, bool overwrite,
    const platform::Environment& env = platform::process_environment());

}  // namespace tarnel::vault
