#pragma once

// The details of a last-error text, parsed for the host.

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/bindings.pb.h"

namespace tarnel::bindings {

// A last-error text parsed into its details. The parse recognises the format-version error
// ("unsupported archive format version 2; this Tarnel build supports version 1. Run ...")
// by its words; every other text is "native" with only the message and detail filled.
bindings_proto::ErrorDetails error_details(std::string_view last_error);

// The number a version token carries: trailing non-digits dropped, then an unsigned 32-bit
// decimal with an optional leading '+'; anything else is 0.
uint32_t version_token_number(std::string_view token) noexcept;

}  // namespace tarnel::bindings
