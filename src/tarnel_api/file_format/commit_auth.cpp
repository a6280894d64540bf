/*
 * Converts a CommitAuth to and from its byte layout and builds the message its signatures cover.
 * encode_signed_fields is shared: commit_auth_message puts the label before its output, while
 * encode_commit_auth puts a 16-byte header before it and the signature entries after it. The
 * signer list therefore appears twice in a record, first without and then with the signatures, and
 * decode_commit_auth insists that the two agree. Decoding checks structure only and verifies no
 * signature.
 */
#include "tarnel_api/file_format/commit_auth.h"

#include <algorithm>
#include <cstring>

#include "crypto/little_endian.h"

namespace tarnel::file_format {
namespace {

Error too_many_signatures() {
  return Error::security_limit("commit auth contains too many signatures");
}
Error field_too_large() {
  return Error::security_limit("commit auth field is too large");
}

// The length is checked before anything is appended, so the cast to 32 bits loses nothing. A
// 32-byte key takes 36 bytes: 4 for its length, then the key.
Status put_field(std::vector<uint8_t>& out, const std::vector<uint8_t>& field) {
  if (field.size() > kMaxCommitAuthField) return std::unexpected(field_too_large());
  crypto::put_u32(out, static_cast<uint32_t>(field.size()));
  out.insert(out.end(), field.begin(), field.end());
  return {};
}

// Bounds-checked reads over the payload after its fixed part.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes, size_t pos) : bytes_(bytes), pos_(pos) {}

  Result<uint16_t> u16() {
    // pos_ never exceeds bytes_.size(), so this subtraction cannot wrap. The decoder keeps that
    // true at the start by checking the fixed size before it makes a Reader.
    if (bytes_.size() - pos_ < 2) return std::unexpected(Error::truncated());
    uint16_t v = crypto::load_u16(bytes_.data() + pos_);
    pos_ += 2;
    return v;
  }
  Result<uint32_t> u32() {
    if (bytes_.size() - pos_ < 4) return std::unexpected(Error::truncated());
    uint32_t v = crypto::load_u32(bytes_.data() + pos_);
    pos_ += 4;
    return v;
  }
  Result<uint32_t> count() {
    auto n = u32();
    // The limit is applied here so that a count read from the input cannot make the decoder
    // reserve a huge vector.
    if (n && *n > kMaxCommitSignatures) return std::unexpected(too_many_signatures());
    return n;
  }
  // Returns a view into the input, not a copy. The size limit is tested before the remaining
  // bytes, so a length of 20000 is reported as too large even when the input is also cut short.
  Result<std::span<const uint8_t>> field() {
    auto len = u32();
    if (!len) return std::unexpected(len.error());
    if (*len > kMaxCommitAuthField) return std::unexpected(field_too_large());
    if (bytes_.size() - pos_ < *len) return std::unexpected(Error::truncated());
    auto out = bytes_.subspan(pos_, *len);
    pos_ += *len;
    return out;
  }
  bool at_end() const noexcept { return pos_ == bytes_.size(); }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_;
};

}  // namespace

// On failure out may already hold part of the fields, so it must be discarded, as both callers
// here do.
Status encode_signed_fields(const CommitAuth& auth, std::vector<uint8_t>& out) {
  if (auth.signatures.size() > kMaxCommitSignatures) {
    return std::unexpected(too_many_signatures());
  }
  const auto& id = auth.tarnel_id.bytes();
  out.insert(out.end(), id.begin(), id.end());
  crypto::put_u64(out, auth.page_sequence);
  crypto::put_u64(out, auth.commit_root_offset);
  out.insert(out.end(), auth.commit_root_checksum.begin(), auth.commit_root_checksum.end());
  crypto::put_u64(out, auth.previous_commit_auth_offset);
  out.insert(out.end(), auth.previous_commit_auth_digest.begin(),
             auth.previous_commit_auth_digest.end());
  crypto::put_u64(out, auth.reserved);
  crypto::put_u32(out, static_cast<uint32_t>(auth.signatures.size()));
  // The signers' algorithms and keys are part of the signed bytes, so they must be final, and in
  // their final order, before signing. The signatures themselves are not read here.
  for (const CommitSignature& s : auth.signatures) {
    crypto::put_u16(out, s.algorithm);
    if (auto done = put_field(out, s.public_key); !done) return done;
  }
  return {};
}

Result<std::vector<uint8_t>> commit_auth_message(const CommitAuth& auth) {
  std::vector<uint8_t> out(kCommitAuthLabel.begin(), kCommitAuthLabel.end());
  if (auto done = encode_signed_fields(auth, out); !done) return std::unexpected(done.error());
  return out;
}

Result<std::vector<uint8_t>> encode_commit_auth(const CommitAuth& auth) {
  std::vector<uint8_t> out(kCommitAuthMagic.begin(), kCommitAuthMagic.end());
  out.push_back(kCommitAuthVersion);
  // Seven zero bytes bring the header to 8 + 1 + 7 = 16, the offset at which the decoder reads the
  // id.
  out.insert(out.end(), 7, 0);
  if (auto done = encode_signed_fields(auth, out); !done) return std::unexpected(done.error());
  crypto::put_u32(out, static_cast<uint32_t>(auth.signatures.size()));
  for (const CommitSignature& s : auth.signatures) {
    crypto::put_u16(out, s.algorithm);
    if (auto done = put_field(out, s.public_key); !done) return std::unexpected(done.error());
    if (auto done = put_field(out, s.signature); !done) return std::unexpected(done.error());
  }
  return out;
}

Result<CommitAuth> decode_commit_auth(std::span<const uint8_t> bytes) {
  // The size is checked in stages so that a short input is judged on the bytes it has: nine bytes
  // with a wrong version are corrupt, with the right version truncated.
  if (bytes.size() < 8) return std::unexpected(Error::truncated());
  if (!std::equal(kCommitAuthMagic.begin(), kCommitAuthMagic.end(), bytes.begin())) {
    return std::unexpected(Error::corrupt_record());
  }
  if (bytes.size() < 9) return std::unexpected(Error::truncated());
  if (bytes[8] != kCommitAuthVersion) return std::unexpected(Error::corrupt_record());
  if (bytes.size() < 16) return std::unexpected(Error::truncated());
  for (size_t i = 9; i < 16; ++i) {
    if (bytes[i] != 0) return std::unexpected(Error::corrupt_record());
  }
  if (bytes.size() < kCommitAuthFixedSize) return std::unexpected(Error::truncated());

  CommitAuth auth;
  const uint8_t* p = bytes.data();
  model::TarnelId::Bytes id{};
  std::memcpy(id.data(), p + 16, id.size());
  auth.tarnel_id = model::TarnelId(id);
  auth.page_sequence = crypto::load_u64(p + 32);
  auth.commit_root_offset = crypto::load_u64(p + 40);
  std::memcpy(auth.commit_root_checksum.data(), p + 48, file_format::kChecksumSize);
  auth.previous_commit_auth_offset = crypto::load_u64(p + 80);
  std::memcpy(auth.previous_commit_auth_digest.data(), p + 88, file_format::kChecksumSize);
  // Kept as read, not required to be zero: it is among the signed bytes, so dropping a value would
  // change the message.
  auth.reserved = crypto::load_u64(p + 120);

  Reader r(bytes, kCommitAuthFixedSize);
  auto n = r.count();
  if (!n) return std::unexpected(n.error());
  // The keys stay views into bytes until the second list has confirmed them.
  struct Signer {
    uint16_t algorithm;
    std::span<const uint8_t> public_key;
  };
  std::vector<Signer> signers;
  signers.reserve(*n);
  for (uint32_t i = 0; i < *n; ++i) {
    auto algorithm = r.u16();
    if (!algorithm) return std::unexpected(algorithm.error());
    auto key = r.field();
    if (!key) return std::unexpected(key.error());
    signers.push_back({*algorithm, *key});
  }
  auto m = r.count();
  if (!m) return std::unexpected(m.error());
  if (*m != *n) return std::unexpected(Error::corrupt_record());
  auth.signatures.reserve(*n);
  for (const Signer& signer : signers) {
    auto algorithm = r.u16();
    if (!algorithm) return std::unexpected(algorithm.error());
    // Entries are matched by position, so the same signers in another order are refused.
    if (*algorithm != signer.algorithm) return std::unexpected(Error::corrupt_record());
    auto key = r.field();
    if (!key) return std::unexpected(key.error());
    if (!std::ranges::equal(*key, signer.public_key)) {
      return std::unexpected(Error::corrupt_record());
    }
    auto signature = r.field();
    if (!signature) return std::unexpected(signature.error());
    auth.signatures.push_back(CommitSignature{
        {key->begin(), key->end()}, {signature->begin(), signature->end()}, *algorithm});
  }
  // Leftover bytes are refused. With no signers a record is 128 + 4 + 4 = 136 bytes; one signer
  // with a 32-byte key and a 64-byte signature makes it 280.
  if (!r.at_end()) return std::unexpected(Error::corrupt_record());
  return auth;
}

// Works on the bytes as given, so any signatures within the payload affect the digest too.
file_format::Checksum commit_auth_digest(std::span<const uint8_t> payload) noexcept {
  return file_format::strong_checksum(payload);
}

}  // namespace tarnel::file_format
