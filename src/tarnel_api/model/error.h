#pragma once

// The engine's one error type and the Result and Status it returns.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "page_api/error.h"

namespace tarnel::model {

// The kind of an error; the numeric value is stable (it crosses the C interface).
enum class ErrorKind : uint8_t {
  CorruptHeader = 0,
  UnsupportedFormatVersion = 1,
  CorruptRecord = 2,
  CorruptVaultRecord = 3,
  InvalidKey = 4,
  NotFound = 5,
  AlreadyExists = 6,
  InvalidPath = 7,
  InvalidInput = 8,
  InvalidKeyMaterial = 9,
  InvalidOperation = 10,
  VaultUnavailable = 11,
  LockUnavailable = 12,
  Configuration = 13,
  UnsupportedHostPath = 14,
  Io = 15,
  SecurityLimitExceeded = 16,
  Truncated = 17,
};

inline constexpr uint8_t kErrorKindCount = 18;

// The kind of stored artifact named by a format-version error.
enum class ArtifactKind : uint8_t { Tarnel = 0, Vault = 1 };

// The one error of the engine and the vault: a kind and, for most kinds, a detail text.
class Error {
 public:
  // A kind without payload, or a text-carrying kind with its detail.
  explicit Error(ErrorKind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  // Every secure-memory failure becomes SecurityLimitExceeded with its display text.
  Error(page_api::Error e);  // NOLINT(google-explicit-constructor): the one implicit conversion

  static Error unsupported_format_version(ArtifactKind artifact, uint32_t found,
                                          uint32_t supported);

  static Error corrupt_header() { return Error(ErrorKind::CorruptHeader); }
  static Error corrupt_record() { return Error(ErrorKind::CorruptRecord); }
  static Error invalid_key() { return Error(ErrorKind::InvalidKey); }
  static Error truncated() { return Error(ErrorKind::Truncated); }
  static Error corrupt_vault_record(std::string t) {
    return Error(ErrorKind::CorruptVaultRecord, std::move(t));
  }
  static Error not_found(std::string t) { return Error(ErrorKind::NotFound, std::move(t)); }
  static Error already_exists(std::string t) {
    return Error(ErrorKind::AlreadyExists, std::move(t));
  }
  static Error invalid_path(std::string t) { return Error(ErrorKind::InvalidPath, std::move(t)); }
  static Error invalid_input(std::string t) { return Error(ErrorKind::InvalidInput, std::move(t)); }
  static Error invalid_key_material(std::string t) {
    return Error(ErrorKind::InvalidKeyMaterial, std::move(t));
  }
  static Error invalid_operation(std::string t) {
    return Error(ErrorKind::InvalidOperation, std::move(t));
  }
  static Error vault_unavailable(std::string t) {
    return Error(ErrorKind::VaultUnavailable, std::move(t));
  }
  static Error lock_unavailable(std::string t) {
    return Error(ErrorKind::LockUnavailable, std::move(t));
  }
  static Error configuration(std::string t) {
    return Error(ErrorKind::Configuration, std::move(t));
  }
  static Error unsupported_host_path(std::string t) {
    return Error(ErrorKind::UnsupportedHostPath, std::move(t));
  }
  static Error io(std::string t) { return Error(ErrorKind::Io, std::move(t)); }
  static Error security_limit(std::string t) {
    return Error(ErrorKind::SecurityLimitExceeded, std::move(t));
  }
  // Ordinary memory ran out: the operation failed and, as with any failure, undid its work.
  static Error out_of_memory() { return security_limit("not enough memory"); }

  ErrorKind kind() const noexcept { return kind_; }
  // The detail text of a text-carrying kind; empty for the others.
  const std::string& text() const noexcept { return text_; }
  ArtifactKind artifact() const noexcept { return artifact_; }
  uint32_t found() const noexcept { return found_; }
  uint32_t supported() const noexcept { return supported_; }

  // The displayed text: what the C interface stores as the last error.
  std::string message() const;
  // The variant name with its payload, for diagnostics and aborts.
  std::string diagnostic() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorKind kind_;
  std::string text_;
  ArtifactKind artifact_ = ArtifactKind::Tarnel;
  uint32_t found_ = 0;
  uint32_t supported_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The migration hint a format-version error ends with.
std::string_view migration_hint(ArtifactKind artifact) noexcept;
// "archive" or "vault".
std::string_view artifact_word(ArtifactKind artifact) noexcept;
// The variant name of a kind ("CorruptHeader" ... "Truncated").
std::string_view kind_name(ErrorKind kind) noexcept;

}  // namespace tarnel::model

namespace tarnel {
using model::Error;
using model::ErrorKind;
using model::Result;
using model::Status;
}  // namespace tarnel
