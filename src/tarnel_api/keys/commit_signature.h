#pragma once

// The signatures a commit carries and their algorithm numbers.

#include <cstdint>
#include <vector>

namespace tarnel::keys {

// Algorithm codes of a commit signature entry.
inline constexpr uint16_t kCommitSignatureEd25519 = 1;
inline constexpr uint16_t kCommitSignatureMlDsa65 = 2;

// One entry of a commit's signer list: the key that signs, its signature (empty before
// signing) and the algorithm code.
struct CommitSignature {
  std::vector<uint8_t> public_key;
  std::vector<uint8_t> signature;
  uint16_t algorithm = 0;

  friend bool operator==(const CommitSignature&, const CommitSignature&) = default;
};

}  // namespace tarnel::keys
