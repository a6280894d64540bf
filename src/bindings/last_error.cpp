#include "bindings/last_error.h"

#include <string.h>

#include "page_api/wipe.h"

namespace tarnel::bindings {
namespace {

// Owns the thread's text; the previous text is wiped before it is replaced, since an error
// may name a path or key name the host considers private.
class LastError {
 public:
  ~LastError() { wipe(); }

  const char* c_str() const noexcept { return text_.c_str(); }
  std::string_view view() const noexcept { return text_; }

  void store(std::string_view display) {
    std::string next;
    next.reserve(display.size());
    for (char c : display) {
      if (c == '\0') {
        next += "\\0";
      } else {
        next += c;
      }
    }
    wipe();
    text_ = std::move(next);
  }

  void clear() noexcept {
    if (text_.empty()) return;  // the common case on every successful call
    wipe();
    text_.clear();
  }

 private:
  void wipe() noexcept {
    if (!text_.empty()) page_api::wipe_bytes(text_.data(), text_.size());
  }

  std::string text_;
};

LastError& thread_error() noexcept {
  thread_local LastError error;
  return error;
}

}  // namespace

const char* last_error() noexcept {
  return thread_error().c_str();
}

std::string_view last_error_view() noexcept {
  return thread_error().view();
}

void set_error(std::string_view text) {
  thread_error().store(text);
}

void set_error(const Error& error) {
  thread_error().store(error.message());
}

void set_error(page_api::Error error) {
  thread_error().store(page_api::message(error));
}

void set_error(std::error_code error) {
  thread_error().store(error.message() + " (os error " + std::to_string(error.value()) + ")");
}

void clear_error() noexcept {
  thread_error().clear();
}

}  // namespace tarnel::bindings
