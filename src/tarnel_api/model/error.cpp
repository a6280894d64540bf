/*
 * Turns an error into text in two forms: a message for display and a diagnostic that starts with
 * the name of the kind. Both switch on the kind, treat the kinds with special wording first and
 * send the rest through a shared path that adds the detail text. That path uses a prefix for
 * messages, and a quoted, escaped payload for diagnostics.
 */
#include "tarnel_api/model/error.h"

#include <cstdio>
#include <string>

namespace tarnel::model {

Error::Error(page_api::Error e)
    : kind_(ErrorKind::SecurityLimitExceeded), text_(page_api::message(e)) {}

// The detail text stays empty for this kind; message and diagnostic build their wording from the
// three fields set here.
Error Error::unsupported_format_version(ArtifactKind artifact, uint32_t found, uint32_t supported) {
  Error e(ErrorKind::UnsupportedFormatVersion);
  e.artifact_ = artifact;
  e.found_ = found;
  e.supported_ = supported;
  return e;
}

std::string_view migration_hint(ArtifactKind artifact) noexcept {
  return artifact == ArtifactKind::Vault
             ? "Run `tarnel migrate vault --output <directory>` or use `--replace`."
             : "Run `tarnel migrate archive <path> --output <path>` or use `--replace`.";
}

std::string_view artifact_word(ArtifactKind artifact) noexcept {
  return artifact == ArtifactKind::Vault ? "vault" : "archive";
}

std::string_view kind_name(ErrorKind kind) noexcept {
  // The table is indexed by the numeric value of the kind, so its order must follow ErrorKind:
  // InvalidKey is 4 and picks the fifth name. A new kind needs its name at the matching place and
  // a higher kErrorKindCount; a forgotten last name would compile and leave an empty string.
  static constexpr std::string_view kNames[kErrorKindCount] = {"CorruptHeader",
                                                               "UnsupportedFormatVersion",
                                                               "CorruptRecord",
                                                               "CorruptVaultRecord",
                                                               "InvalidKey",
                                                               "NotFound",
                                                               "AlreadyExists",
                                                               "InvalidPath",
                                                               "InvalidInput",
                                                               "InvalidKeyMaterial",
                                                               "InvalidOperation",
                                                               "VaultUnavailable",
                                                               "LockUnavailable",
                                                               "Configuration",
                                                               "UnsupportedHostPath",
                                                               "Io",
                                                               "SecurityLimitExceeded",
                                                               "Truncated"};
  auto i = static_cast<uint8_t>(kind);
  // A number outside the enum, such as 18, gets a fallback name instead of a read past the table.
  return i < kErrorKindCount ? kNames[i] : std::string_view("CorruptRecord");
}

namespace {

// Covers the kinds that message leaves to its default branch. The five kinds not listed here have
// their own wording there and never ask for a prefix.
std::string_view prefix(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::CorruptVaultRecord:
      return "corrupt vault record: ";
    case ErrorKind::NotFound:
      return "tarnel entry not found: ";
    case ErrorKind::AlreadyExists:
      return "tarnel entry already exists: ";
    case ErrorKind::InvalidPath:
      return "invalid tarnel path: ";
    case ErrorKind::InvalidInput:
      return "invalid input: ";
    case ErrorKind::InvalidKeyMaterial:
      return "invalid key material: ";
    case ErrorKind::InvalidOperation:
      return "invalid operation: ";
    case ErrorKind::VaultUnavailable:
      return "vault unavailable: ";
    case ErrorKind::LockUnavailable:
      return "lock unavailable: ";
    case ErrorKind::Configuration:
      return "configuration error: ";
    case ErrorKind::UnsupportedHostPath:
      return "unsupported host path: ";
    case ErrorKind::Io:
      return "io error: ";
    case ErrorKind::SecurityLimitExceeded:
      return "security limit exceeded: ";
    default:
      return "";
  }
}

// Quotes and escapes a payload the way a debug rendering of a string does.
std::string escaped(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // Plain char may be signed, in which case a byte such as 0xC3 would be negative and pass the
    // test for values below 0x20.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string Error::message() const {
  switch (kind_) {
    case ErrorKind::CorruptHeader:
      return "corrupt tarnel header";
    case ErrorKind::CorruptRecord:
      // Most carry no detail; one that says what to do next shows it.
      if (text_.empty()) return "corrupt tarnel page or record";
      return "corrupt tarnel page or record: " + text_;
    case ErrorKind::InvalidKey:
      // One text serves both failures, so the reader is not told which of them happened.
      return "open failed or payload authentication failed";
    case ErrorKind::Truncated:
      return "truncated tarnel input";
    case ErrorKind::UnsupportedFormatVersion:
      // For a vault with found 3 and supported 2 this reads "unsupported vault format version 3;
      // this Tarnel build supports version 2." followed by the migration command.
      return "unsupported " + std::string(artifact_word(artifact_)) + " format version " +
             std::to_string(found_) + "; this Tarnel build supports version " +
             std::to_string(supported_) + ". " + std::string(migration_hint(artifact_));
    default: {
      std::string out(prefix(kind_));
      out += text_;
      return out;
    }
  }
}

// Gives the kind name, then the payload if there is one: NotFound with the text a"b becomes
// NotFound("a\"b").
std::string Error::diagnostic() const {
  std::string out(kind_name(kind_));
  switch (kind_) {
    case ErrorKind::CorruptRecord:
      if (text_.empty()) return out;
      return out + "(" + escaped(text_) + ")";
    case ErrorKind::CorruptHeader:
    case ErrorKind::InvalidKey:
    case ErrorKind::Truncated:
      return out;
    case ErrorKind::UnsupportedFormatVersion:
      // The artifact is spelled "Vault" or "Tarnel" here, unlike the "vault" or "archive" that
      // message takes from artifact_word.
      return out + " { artifact: " + (artifact_ == ArtifactKind::Vault ? "Vault" : "Tarnel") +
             ", found: " + std::to_string(found_) + ", supported: " + std::to_string(supported_) +
             " }";
    default:
      // These kinds show their payload even when it is empty, as in Io(""), whereas CorruptRecord
      // without detail is printed bare.
      return out + "(" + escaped(text_) + ")";
  }
}

}  // namespace tarnel::model
