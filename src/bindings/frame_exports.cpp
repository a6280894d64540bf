// The exports every host starts with: the interface version, buffers and the last error.

#include "bindings/buffers.h"
#include "bindings/envelope.h"
#include "bindings/error_details.h"
#include "bindings/last_error.h"
#include "tarnel/tarnel.h"

namespace {
constexpr uint32_t kAbiVersion = 1;
}  // namespace

extern "C" {

TARNEL_API uint32_t api_abi_version(void) noexcept {
  return kAbiVersion;
}

TARNEL_API void buffer_free(uint8_t* ptr, size_t len) noexcept {
  tarnel::bindings::release_buffer(ptr, len);
}

TARNEL_API const char* buffer_last_error(void) noexcept {
  return tarnel::bindings::last_error();
}

TARNEL_API TarnelBuffer buffer_last_error_details(void) noexcept {
  auto details = tarnel::bindings::error_details(tarnel::bindings::last_error_view());
  // protobuf_buffer clears the last error: the details consume it.
  return tarnel::bindings::protobuf_buffer(details);
}

}  // extern "C"
