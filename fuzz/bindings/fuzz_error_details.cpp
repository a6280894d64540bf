// Last-error texts and option texts come from anywhere; their parsers must be total.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bindings/error_details.h"
#include "bindings/option_texts.h"
#include "tarnel_api/model/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto details = tarnel::bindings::error_details(text);
  // The message is always valid UTF-8 and keeps valid input unchanged.
  const std::string lossy = tarnel::model::utf8_lossy(text);
  if (details.message() != lossy) std::abort();
  if (tarnel::model::utf8_lossy(lossy) != lossy) std::abort();
  (void)tarnel::bindings::version_token_number(text);

  (void)tarnel::bindings::key_format(data, size);
  (void)tarnel::bindings::worker_policy_setting(data, size, size);
  (void)tarnel::bindings::workload_profile_setting(data, size);
  const size_t third = size / 3;
  (void)tarnel::bindings::tarnel_options(data, third, size, data + third, third, data + 2 * third,
                                         size - 2 * third, 4);
  return 0;
}
