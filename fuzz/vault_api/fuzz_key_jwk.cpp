// The JWK and JWKS readers and the public key import over arbitrary text, seeded with JSON:
// an error or a value, never a crash. A record that reads writes back as JSON that reads as
// the same record; a key that imports exports as canonical JWK and JWKS texts that import as
// the same key.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "vault_api/jwk.h"
#include "vault_api/public_key_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnel::vault;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The writer never writes d, so only records without one come back equal.
  if (auto jwk = read_jwk(text); jwk && !jwk->has_d) {
    auto compact = write_jwk_compact(*jwk);
    auto indented = write_jwk_indented(*jwk);
    if (!compact || !indented) abort();
    if (read_jwk(*compact) != jwk || read_jwk(*indented) != jwk) abort();
  }
  if (auto set = read_jwks(text)) {
    bool any_d = false;
    for (const auto& k : *set)
      any_d |= k.has_d;
    if (!any_d) {
      auto written = write_jwks_indented(*set);
      if (!written || read_jwks(*written) != set) abort();
    }
  }
  auto key = import_public_key({data, size});
  if (!key) return 0;
  for (KeyFormat format : {KeyFormat::Jwk, KeyFormat::Jwks}) {
    auto out = export_public_key(*key, format);
    if (!out) abort();
    auto again = import_public_key({reinterpret_cast<const uint8_t*>(out->data()), out->size()});
    if (!again || !(*again == *key)) abort();
    if (export_public_key(*again, format).value() != *out) abort();
  }
  return 0;
}
