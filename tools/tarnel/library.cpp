/*
 * Turns the library's null buffers and stored error text into Failure values; required() takes
 * ownership of a buffer before checking it for null.
 */
#include "library.h"

namespace tarnel::tool {

std::string last_error_or(std::string_view fallback) {
  std::string text = buffer_last_error();
  if (text.empty()) text = fallback;
  return text;
}

std::unexpected<Failure> library_failure() {
  return failed(last_error_or("the library reported a failure without a message"));
}

Result<Buffer> required(TarnelBuffer buffer) {
  Buffer owned(buffer);
  if (!owned) return library_failure();
  return owned;
}

}  // namespace tarnel::tool
