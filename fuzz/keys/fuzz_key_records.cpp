// Every key record decoder over arbitrary bytes: an error or a value, never a crash. A
// public record that decodes must encode back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tarnel_api/keys/contact_key.h"
#include "tarnel_api/keys/owner_signing_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnel::keys;
  std::span<const uint8_t> bytes(data, size);
  (void)decode_private_key(bytes);
  (void)decode_signing_private_key(bytes);
  if (auto contact = ContactPublicKey::from_bytes(bytes)) {
    auto again = contact->to_bytes();
    if (again.size() != size || !std::equal(again.begin(), again.end(), bytes.begin())) abort();
  }
  if (auto signer = OwnerSigningPublicKey::from_bytes(bytes)) {
    auto again = signer->to_bytes();
    if (again.size() != size || !std::equal(again.begin(), again.end(), bytes.begin())) abort();
  }
  return 0;
}
