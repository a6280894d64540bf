#pragma once

// A read-only survey of the pages found in a container.

#include <cstdint>
#include <span>
#include <vector>

#include "tarnel_api/file_format/header.h"
#include "tarnel_api/file_format/secure_page.h"

namespace tarnel::file_format {

// One page found in a container.
struct PageInspection {
  std::vector<ObjectInspection> objects;
  uint64_t offset = 0;          // where the page was found
  uint64_t page_offset = 0;     // as its header says
  uint64_t write_sequence = 0;  // as its header says
  uint64_t object_count = 0;
  uint32_t page_size = 0;
  uint32_t body_length = 0;
  uint32_t free_bytes = 0;
};

// Describes every page of a container it can decode, in file order; never fails.
std::vector<PageInspection> inspect_pages(std::span<const uint8_t> container, const TarnelId& id,
                                          std::span<const uint8_t> content_key);

}  // namespace tarnel::file_format
