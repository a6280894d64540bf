#pragma once

// The error of an operating-system or agent transport operation: a kind the caller can act on
// and the text it shows.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "page_api/error.h"

namespace tarnel::vault {

enum class IoErrorKind : uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  UnexpectedEof,
  Other,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string text;

  static IoError invalid_data(std::string_view text) {
    return {IoErrorKind::InvalidData, std::string(text)};
  }
  // A failure of secure memory, which carries that error's text.
  static IoError secure_memory(page_api::Error e) {
    return {IoErrorKind::Other, std::string(page_api::message(e))};
  }
  // The kernel's error number err, with its description and number.
  static IoError from_errno(int err);

  friend bool operator==(const IoError&, const IoError&) = default;
};

template <class T>
using IoOutcome = std::expected<T, IoError>;

}  // namespace tarnel::vault
