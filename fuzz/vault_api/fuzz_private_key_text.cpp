// The private key text import over arbitrary bytes, in place in secure memory: an error or a
// key pair, never a crash or an over-read. A text that imports must give a key whose texts, in
// every format, import back to the same private record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "page_api/secure_vec.h"
#include "vault_api/private_key_text.h"

namespace {

using tarnel::page_api::SecureVec;

std::vector<uint8_t> record_of(const tarnel::keys::ContactKeyPair& key) {
  auto record = key.private_key_record();
  if (!record) abort();
  auto bytes = record->with_bytes(
      [](std::span<const uint8_t> b) { return std::vector<uint8_t>(b.begin(), b.end()); });
  if (!bytes) abort();
  return *bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnel::vault;
  std::span<const uint8_t> bytes(data, size);
  {
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    (void)find_json_string_value(copy, "d");
    if (starts_with_pem_begin(copy, kPrivateKeyLabel)) (void)compact_pem_body(copy, 0, copy.size());
  }
  auto text = SecureVec::try_from_slice(bytes);
  if (!text) return 0;
  auto key = import_private_key(std::move(*text));
  if (!key) return 0;
  const std::vector<uint8_t> record = record_of(*key);
  for (KeyFormat format : {KeyFormat::Pem, KeyFormat::Jwk, KeyFormat::Jwks, KeyFormat::RawHex}) {
    auto again = export_private_key(*key, format);
    if (!again) abort();
    auto back = import_private_key(std::move(*again));
    if (!back || record_of(*back) != record) abort();
  }
  return 0;
}
