/*
 * Gives the same bytes to two secure page decoders under one fixed key.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarnel_api/file_format/page_seal.h"
#include "tarnel_api/file_format/secure_page.h"

using namespace tarnel::file_format;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 131072) return 0;
  // Built once and reused by later runs.
  static auto page_key = tarnel::page_api::SecureVec::try_from_slice(std::vector<uint8_t>(32, 7));
  if (!page_key) return 0;
  TarnelId id;
  // This copy is moved into the first decoder, so the second takes the original input.
  auto page = tarnel::page_api::SecureVec::try_from_slice({data, size});
  if (!page) return 0;
  (void)decode_single_object_page_secure(std::move(*page), id, *page_key);
  (void)decode_secure_variable_page_inspection({data, size}, id, *page_key);
  return 0;
}
