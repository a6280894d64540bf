#pragma once

// The checks that turn the C interface's pointer-plus-length arguments into bytes, text,
// secrets, options and tarnel paths. The helpers that can fail store the failure as the
// calling thread's last error and return nothing (or false).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "page_api/secure_string.h"
#include "proto/bindings.pb.h"
#include "tarnel_api/model/tarnel_id.h"
#include "tarnel_api/model/tarnel_path.h"
#include "tarnel_api/storage/cache_options.h"

namespace tarnel::bindings {

// A byte argument: length 0 is the empty value whatever the pointer; a NULL pointer with a
// non-zero length is refused (none). Nothing past the length is read.
std::optional<std::span<const uint8_t>> byte_argument(const uint8_t* ptr, size_t len) noexcept;

// A text argument: a byte argument that is also valid UTF-8. NUL and other characters are
// left to the validators behind the export.
std::optional<std::string_view> text_argument(const uint8_t* ptr, size_t len) noexcept;

// A host path argument: a text argument without a NUL byte, which a file name cannot hold (the
// name would be cut there and name another file). Nothing is stored on refusal.
std::optional<std::string> host_path_argument(const uint8_t* ptr, size_t len);

// A text argument, or none with the literal stored for a NULL pointer or invalid UTF-8.
std::optional<std::string_view> text_or(const uint8_t* ptr, size_t len, const char* literal);

// A tarnel id argument: exactly 16 bytes. "tarnel id pointer is null" for a NULL pointer with a
// positive length, "tarnel id must be 16 bytes" for any other length; the text is stored.
std::optional<model::TarnelId> tarnel_id_argument(const uint8_t* ptr, size_t len);

// Where a password must be text: bytes that are not UTF-8 are refused before anything is
// copied, stored or cached, with the refusal stored.
bool password_is_text(std::span<const uint8_t> password);

// The secure copy of a password argument, taken without a UTF-8 check. A failed copy stores
// the secure-memory text alone.
std::optional<page_api::SecureString> password_copy(std::span<const uint8_t> bytes);

// The secure copy of a secret value (a secret variable or form field), taken straight from the
// caller's bytes. A failed copy stores it as SecurityLimitExceeded with the secure-memory text.
std::optional<page_api::SecureString> secret_value_copy(std::string_view value);

// A short raw content key would make the page key guessable: false, with the refusal stored,
// for a key under the minimum length.
bool content_key_length_ok(std::span<const uint8_t> key);

// The option parameters of the create and open exports, in their C order, or the option
// text error stored.
std::optional<storage::TarnelOptions> options_argument(const uint8_t* cache_mode,
                                                       size_t cache_mode_len, uint64_t cache_bytes,
                                                       const uint8_t* workload, size_t workload_len,
                                                       const uint8_t* worker_policy,
                                                       size_t worker_policy_len,
                                                       uint64_t worker_threads);

// A tarnel path text, taken in the directory form (each engine call judges the form it
// needs), or the path's own error stored.
std::optional<model::TarnelPath> tarnel_path(std::string_view text);

// The tarnel path of a text argument: the literal for a NULL pointer or invalid UTF-8, the
// path's own error for a refused path.
std::optional<model::TarnelPath> path_argument(const uint8_t* ptr, size_t len, const char* literal);

// Two tarnel path texts: both are checked for NULL and UTF-8 under one literal before either
// is judged as a path.
std::optional<std::pair<model::TarnelPath, model::TarnelPath>> two_paths(
    const uint8_t* a_ptr, size_t a_len, const uint8_t* b_ptr, size_t b_len, const char* literal);

// A serialized PathMoveList: "path moves pointer is null" for a NULL pointer with a length, or
// decode_failure followed by the decoder's description for bytes that do not decode.
std::optional<bindings_proto::PathMoveList> path_moves_argument(const uint8_t* ptr, size_t len,
                                                                std::string_view decode_failure);

// The (from, to) pairs of a PathMoveList argument in list order, each text turned into a T by
// convert, which stores its own refusal and returns none; the first refusal ends the call.
template <class T, class Convert>
std::optional<std::vector<std::pair<T, T>>> moves_argument(const uint8_t* ptr, size_t len,
                                                           std::string_view decode_failure,
                                                           Convert convert) {
  auto decoded = path_moves_argument(ptr, len, decode_failure);
  if (!decoded) return std::nullopt;
  std::vector<std::pair<T, T>> moves;
  moves.reserve(static_cast<size_t>(decoded->moves_size()));
  for (const auto& move : decoded->moves()) {
    std::optional<T> from = convert(move.from());
    if (!from) return std::nullopt;
    std::optional<T> to = convert(move.to());
    if (!to) return std::nullopt;
    moves.emplace_back(std::move(*from), std::move(*to));
  }
  return moves;
}

}  // namespace tarnel::bindings
