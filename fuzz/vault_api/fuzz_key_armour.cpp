// The public key import over arbitrary text, seeded with armour: an error or a key, never a
// crash. A key that imports exports as canonical armour that imports as the same key, and the
// text and byte forms of the boundary-line rule agree on ASCII lines.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "page_api/secure_string.h"
#include "vault_api/key_armour.h"
#include "vault_api/public_key_text.h"

namespace {

void check_boundaries(std::string_view text) {
  using namespace tarnel::vault;
  for (size_t at = 0; at <= text.size();) {
    size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    const bool ascii = std::all_of(line.begin(), line.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
      std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(line.data()), line.size());
      for (auto word : {kArmourBeginWord, kArmourEndWord}) {
        for (auto label : {kPublicKeyLabel, kPrivateKeyLabel}) {
          // White_Space and the five ASCII characters differ only in vertical tab.
          if (line.find('\v') == std::string_view::npos &&
              parse_pem_text_boundary(line, word, label).has_value() !=
                  is_pem_boundary_line(bytes, word, label))
            abort();
        }
      }
    }
    at = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnel::vault;
  std::span<const uint8_t> input(data, size);
  if (tarnel::page_api::is_utf8(input)) {
    check_boundaries({reinterpret_cast<const char*>(data), size});
  }
  auto key = import_public_key(input);
  if (!key) return 0;
  auto pem = export_public_key(*key, KeyFormat::Pem);
  if (!pem) abort();
  auto again = import_public_key({reinterpret_cast<const uint8_t*>(pem->data()), pem->size()});
  if (!again || !(*again == *key)) abort();
  if (export_public_key(*again, KeyFormat::Pem).value() != *pem) abort();
  return 0;
}
