// The vault's binary records on arbitrary bytes: the first byte picks the record kind
// (TNKL, TNAS, TNPE, TNPH) or the private-key variable name. Only CorruptVaultRecord may
// refuse; what decodes encodes back to bytes that decode to the same record, and for every
// kind but the history (whose flag byte and unused times are read leniently) to the very
// same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "vault_api/access_slot_label_record.h"
#include "vault_api/known_tarnel_record.h"
#include "vault_api/profile_email_record.h"
#include "vault_api/profile_history_record.h"
#include "vault_api/vault_layout.h"

using namespace tarnel;
using namespace tarnel::vault;

namespace {

void check_refusal(const Error& e) {
  if (e.kind() != ErrorKind::CorruptVaultRecord) std::abort();
}

bool same(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

template <class Decode, class Encode>
void round_trip(std::span<const uint8_t> input, Decode decode, Encode encode, bool exact) {
  auto decoded = decode(input);
  if (!decoded) return check_refusal(decoded.error());
  auto encoded = encode(*decoded);
  if (!encoded) std::abort();
  if (exact && !same(*encoded, input)) std::abort();
  auto again = decode(*encoded);
  if (!again || !(*again == *decoded)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> input(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      round_trip(input, decode_known_tarnel, encode_known_tarnel, true);
      break;
    case 1:
      round_trip(input, decode_access_slot_label, encode_access_slot_label, true);
      break;
    case 2:
      round_trip(
          input, decode_profile_email, [](const std::string& e) { return encode_profile_email(e); },
          true);
      break;
    case 3:
      round_trip(
          input, [](std::span<const uint8_t> b) { return decode_profile_history(b, "p"); },
          encode_profile_history, false);
      break;
    default: {
      const std::string_view name(reinterpret_cast<const char*>(input.data()), input.size());
      auto profile = private_key_name_from_variable(name);
      if (!profile) check_refusal(profile.error());
      break;
    }
  }
  return 0;
}
