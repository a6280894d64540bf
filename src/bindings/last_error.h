#pragma once

// The calling thread's last error, as the C interface reports it.

#include <string>
#include <string_view>
#include <system_error>

#include "page_api/error.h"
#include "tarnel_api/model/error.h"

namespace tarnel::bindings {

// The calling thread's last error: "" until an export fails. The returned text stays valid
// until the thread's last error is next stored or cleared.
const char* last_error() noexcept;
// The calling thread's last error as a view, valid as long as last_error() is.
std::string_view last_error_view() noexcept;

// Store an error's display text as the calling thread's last error. Each NUL byte of the
// text is written as backslash and '0', so that the stored text is one C string.
void set_error(std::string_view text);
void set_error(const Error& error);
void set_error(page_api::Error error);
// An operating-system failure: the system's message and its number.
void set_error(std::error_code error);

// Store "" as the calling thread's last error.
void clear_error() noexcept;

}  // namespace tarnel::bindings
