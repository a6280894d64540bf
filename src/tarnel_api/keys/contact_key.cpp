/*
 * Parses and builds contact key records, and wraps data to a contact with X25519 and ML-KEM-768
 * together. Encrypting makes a fresh X25519 key, gets one shared secret from each scheme and feeds
 * both through HKDF into the key of a single AEAD seal. Decrypting reads the private record under
 * its access callback, rebuilds the ML-KEM decapsulation key from the stored seed and repeats the
 * same derivation. Public and private records share one parser, and a generated pair goes through
 * the same import as a loaded one.
 */
#include "tarnel_api/keys/contact_key.h"

#include <string.h>

#include <algorithm>
#include <string>

#include "crypto/aead.h"
#include "crypto/hkdf.h"
#include "crypto/ml_kem.h"
#include "crypto/random.h"
#include "crypto/x25519.h"
#include "page_api/wipe.h"

namespace tarnel::keys {

namespace ml_kem = crypto::ml_kem768;

namespace {

// The nonce can stay fixed because encrypt derives a new wrapping key on every call and seals one
// message with it. A second message under the same key would repeat the key and nonce pair, which
// breaks the AEAD's protection.
constexpr std::array<uint8_t, crypto::kAeadNonceSize> kZeroNonce{};
constexpr size_t kSecretSize = 32;

Error key_error(const char* text) {
  return Error::invalid_key_material(text);
}

// A failed random source is reported as an I/O error with its text; every other failure becomes
// the same invalid-key error.
Error crypto_failure(crypto::CryptoError e) {
  if (e == crypto::CryptoError::RandomFailed) return Error::io(std::string(crypto::message(e)));
  return Error::invalid_key();
}

// Both spans borrow from the record and are valid only as long as its bytes are.
struct ContactRecordFields {
  std::span<const uint8_t, kKeyRecordFixedSize> fixed;
  std::span<const uint8_t> field;
};

// Both contact records: magic, version, algorithm, the X25519 key, the length-prefixed field,
// nothing after it.
Result<ContactRecordFields> decode_contact_record(std::span<const uint8_t> b,
                                                  const KeyRecordMagic& magic) {
  // The checks follow the order of the fields, each size test before the read it covers. A record
  // of an unsupported version is therefore reported as such even when it is too short for the
  // fields after it.
  if (b.size() < kKeyRecordMagicSize || !std::equal(magic.begin(), magic.end(), b.begin())) {
    return std::unexpected(key_error("contact key has invalid magic"));
  }
  const Error truncated = key_error("contact key is truncated");
  if (b.size() < kKeyRecordAlgorithmOffset) return std::unexpected(truncated);
  if (uint16_t v = crypto::load_u16(b.data() + kKeyRecordVersionOffset); v != kKeyRecordVersion) {
    return std::unexpected(Error::invalid_key_material("contact key version " + std::to_string(v) +
                                                       " is not supported"));
  }
  if (b.size() < kKeyRecordFixedOffset) return std::unexpected(truncated);
  if (uint16_t a = crypto::load_u16(b.data() + kKeyRecordAlgorithmOffset);
      a != kKeyRecordAlgorithm) {
    return std::unexpected(Error::invalid_key_material("contact key algorithm " +
                                                       std::to_string(a) + " is not supported"));
  }
  if (b.size() < kKeyRecordLengthOffset) {
    return std::unexpected(key_error("contact key is missing X25519 material"));
  }
  if (b.size() < kKeyRecordHeaderSize) return std::unexpected(truncated);
  uint32_t n = crypto::load_u32(b.data() + kKeyRecordLengthOffset);
  // The header is known to fit by now, so the subtraction cannot wrap. This test and the next
  // together demand that the field end exactly where the record does.
  if (b.size() - kKeyRecordHeaderSize < n) {
    return std::unexpected(key_error("contact key field is truncated"));
  }
  if (b.size() - kKeyRecordHeaderSize > n) {
    return std::unexpected(key_error("contact key contains trailing bytes"));
  }
  return ContactRecordFields{b.subspan<kKeyRecordFixedOffset, kKeyRecordFixedSize>(),
                             b.subspan(kKeyRecordHeaderSize, n)};
}

// The record parser takes a field of any length, so this must pass before derive_ml_kem: seed_d
// and seed_z slice with fixed sizes, which is undefined on a span that is too short.
Status check_seed_length(std::span<const uint8_t> seed) {
  if (seed.size() != kMlKemSeedSize) {
    return std::unexpected(key_error("ML-KEM private seed has the wrong length"));
  }
  return {};
}

// The seed is stored as d followed by z. Swapping the halves would derive a different key pair
// from the same record.
std::span<const uint8_t, ml_kem::kSeedSize> seed_d(std::span<const uint8_t> seed) {
  return seed.first<ml_kem::kSeedSize>();
}
std::span<const uint8_t, ml_kem::kSeedSize> seed_z(std::span<const uint8_t> seed) {
  return seed.subspan<ml_kem::kSeedSize, ml_kem::kSeedSize>();
}

// ML-KEM-768 key generation from the stored seed; the decapsulation key goes to wiped memory.
void derive_ml_kem(std::span<const uint8_t> seed, std::vector<uint8_t>& ek,
                   page_api::ZeroizingBuffer& dk) {
  // Both buffers are sized first because the spans below have fixed extents. The derivation is
  // deterministic, so a seed gives the same pair each time and the record need not hold the
  // decapsulation key.
  ek.resize(ml_kem::kEncapsulationKeySize);
  dk.resize(ml_kem::kDecapsulationKeySize);
  ml_kem::keygen_internal(seed_d(seed), seed_z(seed),
                          std::span<uint8_t, ml_kem::kEncapsulationKeySize>(ek.data(), ek.size()),
                          std::span<uint8_t, ml_kem::kDecapsulationKeySize>(dk.data(), dk.size()));
}

}  // namespace

// The seed's length is left unchecked; the callers here run check_seed_length before they use the
// seed.
Result<ContactPrivateFields> decode_private_key(std::span<const uint8_t> record) {
  auto fields = decode_contact_record(record, kContactPrivateMagic);
  if (!fields) return std::unexpected(fields.error());
  return ContactPrivateFields{fields->fixed, fields->field};
}

Result<page_api::ZeroizingBuffer> derive_wrapping_key(std::span<const uint8_t, 32> x25519_secret,
                                                      std::span<const uint8_t, 32> ml_kem_secret) {
  // Holds two length-prefixed secrets, 72 bytes in all: a 4-byte little-endian 32 at offset 0, the
  // X25519 secret at 4, another 32 at 36 and the ML-KEM secret at 40. Setting the low byte of each
  // length is enough because the array starts as zeros. Encrypting and decrypting must agree on
  // this layout, or they derive different keys.
  std::array<uint8_t, 8 + 2 * kSecretSize> ikm{};
  ikm[0] = kSecretSize;
  std::copy(x25519_secret.begin(), x25519_secret.end(), ikm.begin() + 4);
  ikm[4 + kSecretSize] = kSecretSize;
  std::copy(ml_kem_secret.begin(), ml_kem_secret.end(), ikm.begin() + 8 + kSecretSize);
  page_api::ZeroizingBuffer key(kWrappingKeySize);
  auto salt =
      std::span(reinterpret_cast<const uint8_t*>(kContactWrapSalt.data()), kContactWrapSalt.size());
  auto info =
      std::span(reinterpret_cast<const uint8_t*>(kContactWrapInfo.data()), kContactWrapInfo.size());
  // A 32-byte output is within HKDF's range, but the library can still fail (memory, a
  // missing algorithm): the key would then be zeros, which must never wrap a content key.
  auto derived = crypto::hkdf_sha256(ikm, salt, info, key.span());
  // Wiped before the result is looked at, so the failure return does not leave the secrets in this
  // array.
  page_api::wipe_bytes(ikm.data(), ikm.size());
  if (!derived) return std::unexpected(crypto_failure(derived.error()));
  return key;
}

Result<ContactPublicKey> ContactPublicKey::from_bytes(std::span<const uint8_t> bytes) {
  auto fields = decode_contact_record(bytes, kContactPublicMagic);
  if (!fields) return std::unexpected(fields.error());
  if (fields->field.size() != kMlKemEncapsulationKeySize) {
    return std::unexpected(key_error("ML-KEM public key bytes have the wrong length"));
  }
  // Checked on import, so a malformed key is refused here and not first when something is
  // encrypted to it.
  if (!ml_kem::check_encapsulation_key(fields->field)) {
    return std::unexpected(key_error("ML-KEM public key bytes are invalid"));
  }
  std::array<uint8_t, 32> x{};
  std::copy(fields->fixed.begin(), fields->fixed.end(), x.begin());
  return ContactPublicKey(x, std::vector<uint8_t>(fields->field.begin(), fields->field.end()));
}

std::vector<uint8_t> ContactPublicKey::to_bytes() const {
  auto head = key_record_head(kContactPublicMagic, x25519_, ml_kem_.size());
  std::vector<uint8_t> out(head.size() + ml_kem_.size());
  std::copy(head.begin(), head.end(), out.begin());
  std::copy(ml_kem_.begin(), ml_kem_.end(), out.begin() + static_cast<std::ptrdiff_t>(head.size()));
  return out;
}

// The result carries the ephemeral public key, the ML-KEM ciphertext and the sealed bytes, which
// is what the private key's holder needs to derive the wrapping key again. The ephemeral private
// key is not returned, so the sender keeps nothing that opens the result.
Result<ContactWrappedKey> ContactPublicKey::encrypt(std::span<const uint8_t> plaintext) const {
  page_api::ZeroizingBuffer ephemeral(32);
  if (auto drawn = crypto::fill_random(ephemeral.span()); !drawn) {
    return std::unexpected(crypto_failure(drawn.error()));
  }
  auto eph_secret = std::span<const uint8_t, 32>(ephemeral.data(), 32);
  std::vector<uint8_t> eph_public(32);
  if (!crypto::x25519_public_key(eph_secret, std::span<uint8_t, 32>(eph_public.data(), 32))) {
    return std::unexpected(Error::invalid_key());
  }
  page_api::ZeroizingBuffer secrets(2 * kSecretSize);
  auto x_secret = std::span<uint8_t, 32>(secrets.data(), 32);
  auto k_secret = std::span<uint8_t, 32>(secrets.data() + kSecretSize, 32);
  // A low-order public key gives an all-zero shared secret whatever the ephemeral key is, so the
  // X25519 half would add nothing to the wrapping key.
  if (!crypto::x25519(eph_secret, x25519_, x_secret)) {
    return std::unexpected(key_error("contact X25519 public key has low order"));
  }
  std::vector<uint8_t> ciphertext(ml_kem::kCiphertextSize);
  if (auto enc = ml_kem::encaps(
          ml_kem_,
          std::span<uint8_t, ml_kem::kCiphertextSize>(ciphertext.data(), ciphertext.size()),
          k_secret);
      !enc) {
    // Keeps a local failure of the random source apart from a fault in the contact's key.
    if (enc.error() == crypto::CryptoError::RandomFailed) {
      return std::unexpected(crypto_failure(enc.error()));
    }
    return std::unexpected(key_error("ML-KEM public key bytes are invalid"));
  }
  auto derived = derive_wrapping_key(x_secret, k_secret);
  if (!derived) return std::unexpected(std::move(derived.error()));
  const page_api::ZeroizingBuffer& key = *derived;

  std::vector<uint8_t> encrypted(plaintext.size() + crypto::kAeadTagSize);
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes. The
  // output is then the tag alone.
  if (!plaintext.empty()) std::memcpy(encrypted.data(), plaintext.data(), plaintext.size());
  auto sealed =
      crypto::aead_seal_in_place(std::span<const uint8_t, 32>(key.data(), 32), kZeroNonce, {},
                                 std::span<uint8_t>(encrypted.data(), plaintext.size()),
                                 std::span<uint8_t, crypto::kAeadTagSize>(
                                     encrypted.data() + plaintext.size(), crypto::kAeadTagSize));
  if (!sealed) {
    // The buffer was filled with plaintext and may still hold it when sealing fails.
    page_api::wipe_bytes(encrypted.data(), encrypted.size());
    return std::unexpected(Error::invalid_key());
  }
  return ContactWrappedKey::from_parts(std::move(eph_public), std::move(ciphertext),
                                       std::move(encrypted));
}

Result<ContactKeyPair> ContactKeyPair::generate() {
  // X25519 private key then the ML-KEM seed d || z, exactly as the record stores them.
  page_api::ZeroizingBuffer fresh(32 + kMlKemSeedSize);
  if (auto drawn = crypto::fill_random(fresh.span()); !drawn) {
    return std::unexpected(crypto_failure(drawn.error()));
  }
  auto x_secret = std::span<const uint8_t, 32>(fresh.data(), 32);
  auto seed = std::span<const uint8_t>(fresh.data() + 32, kMlKemSeedSize);
  auto head = key_record_head(kContactPrivateMagic, x_secret, kMlKemSeedSize);
  page_api::SecureVec record;
  // Room for the whole record is taken first, so the appends need not move private bytes. Each
  // step runs only when the one before it succeeded, and the first error is kept until the wipe is
  // done.
  auto built = record.ensure_capacity(kContactPrivateRecordSize);
  if (built) built = record.try_extend_from_slice(head);
  if (built) built = record.try_extend_from_slice(seed);
  // The head contains the X25519 private key, so it is wiped on success and on failure alike.
  page_api::wipe_bytes(head.data(), head.size());
  if (!built) return std::unexpected(Error(built.error()));
  return from_private_key_record(std::move(record));
}

// Takes over the record and computes the public key from it, so the two halves of a pair cannot
// disagree.
Result<ContactKeyPair> ContactKeyPair::from_private_key_record(page_api::SecureVec record) {
  auto derived = record.with_bytes([&](std::span<const uint8_t> bytes) -> Result<ContactPublicKey> {
    auto fields = decode_private_key(bytes);
    if (!fields) return std::unexpected(fields.error());
    std::array<uint8_t, 32> x_public{};
    if (!crypto::x25519_public_key(fields->x25519, x_public)) {
      return std::unexpected(key_error("contact key is missing X25519 material"));
    }
    if (auto ok = check_seed_length(fields->seed); !ok) return std::unexpected(ok.error());
    std::vector<uint8_t> ek;
    // Only the encapsulation key is kept from this derivation; decrypt derives the decapsulation
    // key again when it needs it.
    page_api::ZeroizingBuffer dk;
    derive_ml_kem(fields->seed, ek, dk);
    return ContactPublicKey(x_public, std::move(ek));
  });
  // The outer result tells whether the record could be read, the inner one what the callback
  // returned. The outer must be tested first, since the inner exists only when it holds a value.
  if (!derived) return std::unexpected(Error(derived.error()));
  if (!*derived) return std::unexpected(derived->error());
  return ContactKeyPair(std::move(record), std::move(**derived));
}

// Hands out a separate secure copy; the pair keeps its own record and can still decrypt.
Result<page_api::SecureVec> ContactKeyPair::private_key_record() const {
  auto copy = record_.try_clone();
  if (!copy) return std::unexpected(Error(copy.error()));
  return std::move(*copy);
}

Result<page_api::ZeroizingBuffer> ContactKeyPair::decrypt(const ContactWrappedKey& wrapped) const {
  auto opened =
      record_.with_bytes([&](std::span<const uint8_t> bytes) -> Result<page_api::ZeroizingBuffer> {
        auto fields = decode_private_key(bytes);
        if (!fields) return std::unexpected(fields.error());
        page_api::ZeroizingBuffer secrets(2 * kSecretSize);
        auto x_secret = std::span<uint8_t, 32>(secrets.data(), 32);
        auto k_secret = std::span<uint8_t, 32>(secrets.data() + kSecretSize, 32);
        if (!crypto::x25519(fields->x25519, wrapped.ephemeral_public_key(), x_secret)) {
          return std::unexpected(Error::invalid_key());
        }
        if (auto ok = check_seed_length(fields->seed); !ok) return std::unexpected(ok.error());
        std::vector<uint8_t> ek;
        page_api::ZeroizingBuffer dk;
        derive_ml_kem(fields->seed, ek, dk);
        // ML-KEM rejects implicitly: an altered ciphertext of the right size yields an unrelated
        // secret, not an error. The change then shows as a failed tag check below.
        if (!ml_kem::decaps(dk.span(), wrapped.ciphertext(), k_secret)) {
          return std::unexpected(Error::invalid_key());
        }
        auto derived = derive_wrapping_key(x_secret, k_secret);
        if (!derived) return std::unexpected(std::move(derived.error()));
        const page_api::ZeroizingBuffer& key = *derived;

        const auto& encrypted = wrapped.encrypted();
        // Without this test the subtraction would wrap to a huge length. Exactly one tag's worth
        // of bytes is allowed and stands for an empty plaintext.
        if (encrypted.size() < crypto::kAeadTagSize) return std::unexpected(Error::invalid_key());
        size_t body_len = encrypted.size() - crypto::kAeadTagSize;
        // The ciphertext is copied first so that it is decrypted in place in a zeroizing buffer
        // and the wrapped key stays unchanged.
        page_api::ZeroizingBuffer plain(std::span<const uint8_t>(encrypted.data(), body_len));
        // The contents of plain count as plaintext only once the tag has matched; on a mismatch
        // the buffer is dropped and the caller gets just the error.
        if (!crypto::aead_open_in_place(std::span<const uint8_t, 32>(key.data(), 32), kZeroNonce,
                                        {}, plain.span(),
                                        std::span<const uint8_t, crypto::kAeadTagSize>(
                                            encrypted.data() + body_len, crypto::kAeadTagSize))) {
          return std::unexpected(Error::invalid_key());
        }
        return plain;
      });
  if (!opened) return std::unexpected(Error(opened.error()));
  return std::move(*opened);
}

}  // namespace tarnel::keys
