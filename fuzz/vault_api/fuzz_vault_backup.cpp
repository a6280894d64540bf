// The vault backup archive's reader over arbitrary bytes, read both as a whole archive and as
// a manifest alone: a result or a refusal, never a crash or a hang. An accepted archive holds
// exactly what its manifest describes, and its manifest written back by the writer reads as
// the same manifest.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "vault_api/vault_backup.h"

namespace {

void check_round_trip(const tarnel::vault::VaultBackupManifest& manifest) {
  auto text = tarnel::vault::encode_vault_backup_manifest(manifest);
  if (!text) abort();
  auto again = tarnel::vault::decode_vault_backup_manifest(
      {reinterpret_cast<const uint8_t*>(text->data()), text->size()});
  if (!again || !(*again == manifest)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnel::vault;
  const std::span<const uint8_t> bytes(data, size);

  if (auto manifest = decode_vault_backup_manifest(bytes)) {
    check_round_trip(*manifest);
  } else if (manifest.error().kind() != tarnel::model::ErrorKind::InvalidInput) {
    abort();
  }

  auto archive = decode_vault_backup_archive(bytes);
  if (!archive) return 0;
  const auto& m = archive->manifest;
  if (m.format_version != kVaultBackupFormatVersion || m.vault_file_name != "local-vault.tnlx" ||
      m.vault_size != archive->container.size() ||
      m.vault_sha256 !=
          tarnel::crypto::hex::encode_hex(tarnel::crypto::sha256(archive->container))) {
    abort();
  }
  check_round_trip(m);
  return 0;
}
