// The vault's structure-version record over arbitrary bytes: a version or a refusal, never a
// crash. A version is accepted only for UTF-8 decimal digits with at most one final line
// feed, and writing it back as decimal text reads as the same version.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "vault_api/vault_directory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnel::vault;
  const std::span<const uint8_t> bytes(data, size);
  auto version = decode_structure_version(bytes);
  size_t digits = size;
  if (digits > 0 && data[digits - 1] == '\n') --digits;
  bool decimal = digits > 0;
  for (size_t i = 0; i < digits; ++i)
    decimal = decimal && data[i] >= '0' && data[i] <= '9';
  if (!version) {
    if (version.error().kind() != tarnel::model::ErrorKind::CorruptVaultRecord) abort();
    return 0;
  }
  if (!decimal) abort();
  const std::string text = std::to_string(*version) + "\n";
  auto again =
      decode_structure_version({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  if (!again || *again != *version) abort();
  return 0;
}
