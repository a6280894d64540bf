#pragma once

// The buffers the C interface hands to the host: allocation, filling and release.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "page_api/secure_vec.h"
#include "tarnel/tarnel.h"
#include "tarnel_api/model/error.h"

namespace tarnel::bindings {

// The pointer of an empty successful buffer: non-NULL, owns nothing, ignored by buffer_free.
inline uint8_t* const kEmptyBufferPointer = reinterpret_cast<uint8_t*>(1);

inline constexpr TarnelBuffer kFailedBuffer = {nullptr, 0};

// A caller-owned block of exactly `len` bytes, uninitialised; the empty buffer for 0.
// Aborts when memory is exhausted, as every internal fault of an export does.
TarnelBuffer allocate_buffer(size_t len);

// A raw buffer holding a copy of `bytes`; clears the last error.
TarnelBuffer bytes_buffer(std::span<const uint8_t> bytes);
TarnelBuffer text_buffer(std::string_view text);
// A raw buffer holding a copy of secret bytes, read under a secure read access; clears the
// last error. A failed read access stores the secure-memory error's own text.
TarnelBuffer secure_bytes_buffer(const page_api::SecureVec& bytes);

// A failed buffer result: stores the error and returns {NULL, 0}.
TarnelBuffer failed_buffer(const Error& error);
TarnelBuffer failed_buffer(std::string_view text);

// Wipes and releases a block handed out by allocate_buffer.
void release_buffer(uint8_t* ptr, size_t len) noexcept;

}  // namespace tarnel::bindings
