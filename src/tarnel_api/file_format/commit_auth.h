#pragma once

// The commit authentication record: its layout, signatures and checks.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tarnel_api/file_format/page_seal.h"
#include "tarnel_api/keys/commit_signature.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/model/tarnel_id.h"

namespace tarnel::file_format {

inline constexpr std::array<uint8_t, 8> kCommitAuthMagic = {'T', 'N', 'X', '1', 'A', 'U', 'T', 'H'};
inline constexpr uint8_t kCommitAuthVersion = 1;
inline constexpr size_t kCommitAuthFixedSize = 128;
inline constexpr size_t kMaxCommitSignatures = 64;
inline constexpr size_t kMaxCommitAuthField = 16384;
// Fixed forever: it separates commit signatures from every other use of the owner's keys.
inline constexpr std::string_view kCommitAuthLabel = "tarnel-v1-commit-auth/";
static_assert(kCommitAuthLabel.size() == 22);

// The signer entries are the keys layer's, which signs and verifies them.
using keys::CommitSignature;
inline constexpr uint16_t kSignatureEd25519 = keys::kCommitSignatureEd25519;
inline constexpr uint16_t kSignatureMlDsa65 = keys::kCommitSignatureMlDsa65;

// The signed record that ends every commit and chains it to the commit before.
struct CommitAuth {
  std::vector<CommitSignature> signatures;
  model::TarnelId tarnel_id;
  uint64_t page_sequence = 0;
  uint64_t commit_root_offset = 0;
  file_format::Checksum commit_root_checksum{};
  uint64_t previous_commit_auth_offset = 0;
  file_format::Checksum previous_commit_auth_digest{};
  uint64_t reserved = 0;

  friend bool operator==(const CommitAuth&, const CommitAuth&) = default;
};

// Appends the signed fields (everything but the magic, version and signature entries).
[[nodiscard]] Status encode_signed_fields(const CommitAuth& auth, std::vector<uint8_t>& out);
// The label followed by the signed fields: what each signature covers.
[[nodiscard]] Result<std::vector<uint8_t>> commit_auth_message(const CommitAuth& auth);
[[nodiscard]] Result<std::vector<uint8_t>> encode_commit_auth(const CommitAuth& auth);
[[nodiscard]] Result<CommitAuth> decode_commit_auth(std::span<const uint8_t> bytes);
// The digest the next commit stores as previous_commit_auth_digest.
file_format::Checksum commit_auth_digest(std::span<const uint8_t> payload) noexcept;

}  // namespace tarnel::file_format
