#pragma once

// How an export turns an engine result into a handle, a flag or a buffer.

#include <utility>

#include "bindings/last_error.h"
#include "tarnel_api/model/error.h"

namespace tarnel::bindings {

// Handles are the one place raw new/delete is allowed: the host owns the object between the
// export that makes it and the kind's free function.

// Moves a value into a new handle object and clears the last error.
template <class Handle, class... Args>
Handle* new_handle(Args&&... args) {
  auto* handle = new Handle{std::forward<Args>(args)...};
  clear_error();
  return handle;
}

// A handle for a value, or NULL with the error stored.
template <class Handle, class T>
Handle* handle_result(Result<T>&& result) {
  if (!result) {
    set_error(result.error());
    return nullptr;
  }
  return new_handle<Handle>(std::move(*result));
}

// Ends a handle; NULL does nothing. Never touches the last error.
template <class Handle>
void free_handle(Handle* handle) noexcept {
  delete handle;
}

// true with the last error cleared, or false with the error stored.
inline bool bool_result(const Status& status) {
  if (!status) {
    set_error(status.error());
    return false;
  }
  clear_error();
  return true;
}

}  // namespace tarnel::bindings
