/*
 * Decodes arbitrary bytes as a form-tree node, ignoring whether it is accepted or refused.
 */
#include <cstddef>
#include <cstdint>
#include <span>

#include "tarnel_api/toc/form_btree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto payload = tarnel::page_api::SecureVec::try_from_slice(std::span<const uint8_t>(data, size));
  // A failed secure copy just skips the input.
  if (payload) (void)tarnel::toc::decode_form_node_secure(*payload);
  return 0;
}
