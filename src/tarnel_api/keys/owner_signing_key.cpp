/*
 * Builds, stores and uses an owner's two signing keys, Ed25519 and ML-DSA-65, and checks the
 * signatures they make. Private and public records pass through one decoder, which returns views
 * into the caller's bytes. Generating, loading and cloning a pair end in from_seeds, which derives
 * the public keys and the expanded ML-DSA-65 private key from two 32-byte seeds. Signing reads
 * both private keys from secure memory under one read access, and verification needs both
 * algorithms in the list.
 */
#include "tarnel_api/keys/owner_signing_key.h"

#include <string.h>

#include <algorithm>
#include <string>

#include "crypto/ed25519.h"
#include "crypto/ml_dsa.h"
#include "crypto/random.h"
#include "page_api/wipe.h"

namespace tarnel::keys {

namespace ml_dsa = crypto::ml_dsa65;

namespace {

Error key_error(const char* text) {
  return Error::invalid_key_material(text);
}

// Both spans point into the decoded record, so they must not outlive the caller's bytes.
struct SigningRecordFields {
  std::span<const uint8_t, kKeyRecordFixedSize> fixed;
  std::span<const uint8_t> field;
  uint32_t field_len = 0;
};

// Decodes either signing record: magic, version, algorithm, the fixed field, then the
// length-prefixed field, with nothing after it.
Result<SigningRecordFields> decode_signing_record(std::span<const uint8_t> b,
                                                  const KeyRecordMagic& magic) {
  // The size test comes first so that the comparison cannot read past a short input; a record
  // shorter than the magic is therefore reported as bad magic, not as truncated.
  if (b.size() < kKeyRecordMagicSize || !std::equal(magic.begin(), magic.end(), b.begin())) {
    return std::unexpected(key_error("owner signing key has invalid magic"));
  }
  const Error truncated = key_error("owner signing key is truncated");
  // Each load is preceded by a size check up to the next field. A record cut off after its version
  // can thus still be refused for that version rather than as truncated.
  if (b.size() < kKeyRecordAlgorithmOffset) return std::unexpected(truncated);
  if (uint16_t v = crypto::load_u16(b.data() + kKeyRecordVersionOffset); v != kKeyRecordVersion) {
    return std::unexpected(Error::invalid_key_material("owner signing key version " +
                                                       std::to_string(v) + " is not supported"));
  }
  if (b.size() < kKeyRecordFixedOffset) return std::unexpected(truncated);
  if (uint16_t a = crypto::load_u16(b.data() + kKeyRecordAlgorithmOffset);
      a != kKeyRecordAlgorithm) {
    return std::unexpected(Error::invalid_key_material("owner signing key algorithm " +
                                                       std::to_string(a) + " is not supported"));
  }
  if (b.size() < kKeyRecordHeaderSize) return std::unexpected(truncated);
  uint32_t n = crypto::load_u32(b.data() + kKeyRecordLengthOffset);
  // The header is known to fit here, so the subtraction cannot wrap, and a huge length prefix
  // simply fails the comparison.
  if (b.size() - kKeyRecordHeaderSize < n) return std::unexpected(truncated);
  return SigningRecordFields{b.subspan<kKeyRecordFixedOffset, kKeyRecordFixedSize>(),
                             b.subspan(kKeyRecordHeaderSize, n), n};
}

// The decoder accepts bytes after the length-prefixed field, so both of its callers must run this
// check too. It relies on the decoder having shown that the header plus n fits, which leaves
// surplus bytes as the one way the sizes can differ.
Status check_no_trailing(std::span<const uint8_t> b, uint32_t n) {
  if (b.size() != kKeyRecordHeaderSize + n) {
    return std::unexpected(key_error("owner signing key has trailing bytes"));
  }
  return {};
}

// A failed random draw surfaces as an Io error carrying the crypto layer's text.
Error random_error(crypto::CryptoError e) {
  return Error::io(std::string(crypto::message(e)));
}

}  // namespace

Result<SigningPrivateFields> decode_signing_private_key(std::span<const uint8_t> record) {
  auto fields = decode_signing_record(record, kSigningPrivateMagic);
  if (!fields) return std::unexpected(fields.error());
  // The exact length is required before the fixed-size view of the seed is taken below;
  // first<32>() on a shorter span would be undefined.
  if (fields->field_len != kSigningSeedSize) {
    return std::unexpected(key_error("owner signing key seed has the wrong length"));
  }
  if (auto done = check_no_trailing(record, fields->field_len); !done) {
    return std::unexpected(done.error());
  }
  return SigningPrivateFields{fields->fixed, fields->field.first<kSigningSeedSize>()};
}

Result<OwnerSigningPublicKey> OwnerSigningPublicKey::from_bytes(std::span<const uint8_t> bytes) {
  auto fields = decode_signing_record(bytes, kSigningPublicMagic);
  if (!fields) return std::unexpected(fields.error());
  if (auto done = check_no_trailing(bytes, fields->field_len); !done) {
    return std::unexpected(done.error());
  }
  // Both keys are copied out of the views, so the result no longer depends on the caller's bytes.
  std::array<uint8_t, 32> ed{};
  std::copy(fields->fixed.begin(), fields->fixed.end(), ed.begin());
  return OwnerSigningPublicKey(ed,
                               std::vector<uint8_t>(fields->field.begin(), fields->field.end()));
}

std::vector<uint8_t> OwnerSigningPublicKey::to_bytes() const {
  // The head ends with the length of the ML-DSA key, so the head followed by that key is the
  // layout from_bytes reads back.
  auto head = key_record_head(kSigningPublicMagic, ed25519_, ml_dsa_.size());
  std::vector<uint8_t> out(head.size() + ml_dsa_.size());
  std::copy(head.begin(), head.end(), out.begin());
  std::copy(ml_dsa_.begin(), ml_dsa_.end(), out.begin() + static_cast<std::ptrdiff_t>(head.size()));
  return out;
}

Result<OwnerSigningKeyPair> OwnerSigningKeyPair::generate() {
  // One draw fills both seeds: bytes 0 to 31 become the Ed25519 seed and bytes 32 to 63 the
  // ML-DSA-65 seed.
  std::array<uint8_t, 2 * kSigningSeedSize> seeds{};
  if (auto drawn = crypto::fill_random(seeds); !drawn)
    return std::unexpected(random_error(drawn.error()));
  auto pair = from_seeds(std::span(seeds).first<kSigningSeedSize>(),
                         std::span(seeds).last<kSigningSeedSize>());
  // The result is held in a variable so that the stack copy of the seeds is wiped whether or not
  // from_seeds succeeded.
  page_api::wipe_bytes(seeds.data(), seeds.size());
  return pair;
}

// Derives everything a pair holds from its seeds. The seeds are only read here, so wiping them
// stays with the caller.
Result<OwnerSigningKeyPair> OwnerSigningKeyPair::from_seeds(
    std::span<const uint8_t, kSigningSeedSize> ed25519,
    std::span<const uint8_t, kSigningSeedSize> ml_dsa_seed) {
  std::array<uint8_t, 32> ed_public{};
  if (!crypto::ed25519_public_key(ed25519, ed_public)) {
    return std::unexpected(key_error("owner signing key seed is invalid"));
  }

  page_api::SecureVec expanded;
  std::vector<uint8_t> ml_public(ml_dsa::kPublicKeySize);
  // The buffer gets its full size before key generation, because the callback takes a fixed-size
  // view of the private key from it.
  if (auto sized = expanded.resize_zeroed(ml_dsa::kPrivateKeySize); !sized) {
    return std::unexpected(Error(sized.error()));
  }
  // Key generation returns nothing; the result tested below only tells whether secure memory
  // allowed the write.
  auto keyed = expanded.with_mut_bytes([&](std::span<uint8_t> sk) {
    ml_dsa::keygen_internal(
        ml_dsa_seed,
        std::span<uint8_t, ml_dsa::kPublicKeySize>(ml_public.data(), ml_dsa::kPublicKeySize),
        sk.first<ml_dsa::kPrivateKeySize>());
  });
  if (!keyed) return std::unexpected(Error(keyed.error()));

  // The record is built in secure memory field by field; its head holds the Ed25519 seed.
  auto head = key_record_head(kSigningPrivateMagic, ed25519, kSigningSeedSize);
  page_api::SecureVec record;
  // Room is requested before any seed is appended, and each step runs only if the one before it
  // succeeded, so the first failure is the one reported.
  auto built = record.ensure_capacity(kSigningPrivateRecordSize);
  if (built) built = record.try_extend_from_slice(head);
  if (built) built = record.try_extend_from_slice(ml_dsa_seed);
  // The head is an ordinary stack copy of the Ed25519 seed, so it is wiped before the error check
  // can return.
  page_api::wipe_bytes(head.data(), head.size());
  if (!built) return std::unexpected(Error(built.error()));
  return OwnerSigningKeyPair(std::move(record), std::move(expanded), ed_public,
                             std::move(ml_public));
}

Result<OwnerSigningKeyPair> OwnerSigningKeyPair::from_private_key_record(
    page_api::SecureVec record) {
  std::array<uint8_t, 2 * kSigningSeedSize> seeds{};
  // Two results are nested here: the outer one tells whether secure memory could be read, the
  // inner one whether the record decoded. The seeds are copied out because the decoded fields are
  // views into bytes lent to the callback.
  auto decoded = record.with_bytes([&](std::span<const uint8_t> bytes) -> Status {
    auto fields = decode_signing_private_key(bytes);
    if (!fields) return std::unexpected(fields.error());
    std::copy(fields->ed25519_seed.begin(), fields->ed25519_seed.end(), seeds.begin());
    std::copy(fields->ml_dsa_seed.begin(), fields->ml_dsa_seed.end(),
              seeds.begin() + kSigningSeedSize);
    return {};
  });
  // This starting value is replaced in each branch below. The branches assign instead of returning
  // so that all of them reach the wipe of the seeds.
  Result<OwnerSigningKeyPair> pair = std::unexpected(Error::invalid_key());
  if (!decoded) {
    pair = std::unexpected(Error(decoded.error()));
  } else if (!*decoded) {
    pair = std::unexpected(decoded->error());
  } else {
    pair = from_seeds(std::span(seeds).first<kSigningSeedSize>(),
                      std::span(seeds).last<kSigningSeedSize>());
  }
  page_api::wipe_bytes(seeds.data(), seeds.size());
  // The pair keeps the caller's record (same bytes) in place of the one it built.
  if (pair) pair->record_ = std::move(record);
  return pair;
}

Result<page_api::SecureVec> OwnerSigningKeyPair::private_key_record() const {
  auto copy = record_.try_clone();
  if (!copy) return std::unexpected(Error(copy.error()));
  return std::move(*copy);
}

// Cloning copies the record and loads it again, so the keys are derived anew from the seeds and a
// clone costs a full key generation.
Result<OwnerSigningKeyPair> OwnerSigningKeyPair::try_clone() const {
  auto record = private_key_record();
  if (!record) return std::unexpected(record.error());
  return from_private_key_record(std::move(*record));
}

OwnerSigningPublicKey OwnerSigningKeyPair::public_key() const {
  return OwnerSigningPublicKey(ed25519_public_, ml_dsa_public_);
}

// The order is fixed: sign writes the Ed25519 signature into entry 0 and the ML-DSA-65 signature
// into entry 1.
std::vector<CommitSignature> OwnerSigningKeyPair::empty_signatures() const {
  std::vector<CommitSignature> list(2);
  list[0].public_key.assign(ed25519_public_.begin(), ed25519_public_.end());
  list[0].algorithm = kCommitSignatureEd25519;
  list[1].public_key = ml_dsa_public_;
  list[1].algorithm = kCommitSignatureMlDsa65;
  return list;
}

Result<std::vector<CommitSignature>> OwnerSigningKeyPair::sign(
    std::span<const uint8_t> message) const {
  std::vector<CommitSignature> list = empty_signatures();
  // Both signatures are sized before signing, since the fixed-size output spans below point
  // straight into these vectors.
  list[0].signature.resize(crypto::kEd25519SignatureSize);
  list[1].signature.resize(ml_dsa::kSignatureSize);
  auto signed_ok = page_api::read_access([&](page_api::SecureReadAccess& access) -> Status {
    auto ed = record_.with_bytes_in(access, [&](std::span<const uint8_t> record) {
      // The fixed field of a private record is the Ed25519 seed, so it is taken by offset without
      // decoding the record again.
      return crypto::ed25519_sign(record.subspan<kKeyRecordFixedOffset, kSigningSeedSize>(),
                                  message, std::span<uint8_t, 64>(list[0].signature.data(), 64))
          .has_value();
    });
    if (!ed) return std::unexpected(Error(ed.error()));
    auto ml = ml_dsa_private_.with_bytes_in(access, [&](std::span<const uint8_t> sk) {
      return ml_dsa::sign_deterministic(sk, message, {},
                                        std::span<uint8_t, ml_dsa::kSignatureSize>(
                                            list[1].signature.data(), ml_dsa::kSignatureSize))
          .has_value();
    });
    if (!ml) return std::unexpected(Error(ml.error()));
    // A pair built by this module always signs; a refusal means its memory was damaged.
    if (!*ed || !*ml) return std::unexpected(Error::invalid_key());
    return {};
  });
  if (!signed_ok) return std::unexpected(signed_ok.error());
  return list;
}

// Each signature is checked against the public key in its own entry. The keys are not compared
// with an expected signer here, so success says nothing about whose keys they are.
Status verify_commit_signatures(std::span<const uint8_t> message,
                                std::span<const CommitSignature> signatures) {
  const auto refused = std::unexpected(Error::corrupt_record());
  if (signatures.empty()) return refused;
  bool ed25519_verified = false;
  bool ml_dsa_verified = false;
  for (const CommitSignature& entry : signatures) {
    switch (entry.algorithm) {
      case kCommitSignatureEd25519:
        // The size tests must stay ahead of the verify call, which views the key as exactly 32
        // bytes.
        if (entry.public_key.size() != crypto::kEd25519PublicKeySize ||
            entry.signature.size() != crypto::kEd25519SignatureSize ||
            !crypto::ed25519_verify(std::span<const uint8_t, 32>(entry.public_key.data(), 32),
                                    message, entry.signature)) {
          return refused;
        }
        ed25519_verified = true;
        break;
      case kCommitSignatureMlDsa65:
        if (entry.public_key.size() != ml_dsa::kPublicKeySize ||
            !ml_dsa::verify(entry.public_key, message, {}, entry.signature)) {
          return refused;
        }
        ml_dsa_verified = true;
        break;
      // An unknown algorithm refuses the whole list instead of being skipped.
      default:
        return refused;
    }
  }
  // Repeated algorithms are allowed but do not stand in for each other: two valid Ed25519 entries
  // without an ML-DSA-65 one end here with ml_dsa_verified still false.
  if (!ed25519_verified || !ml_dsa_verified) return refused;
  return {};
}

}  // namespace tarnel::keys
