/*
 * Runs one input through the page decoders, with and without a key, and discards their results.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarnel_api/file_format/page.h"
#include "tarnel_api/file_format/page_body.h"
#include "tarnel_api/file_format/page_inspection.h"

using namespace tarnel::file_format;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  // Only the first byte is 3; the other 31 are zero.
  const uint8_t key[32] = {3};
  TarnelId id;
  (void)decode_page(in, id, key);
  (void)decode_page(in, id, {});
  (void)physical_page_size_from_page_slice(in);
  (void)decode_page_body_plaintext(in);
  (void)decode_page_body(in);
  // Larger inputs still reach the decoders above.
  if (size <= 16384) (void)inspect_pages(in, id, key);
  return 0;
}
