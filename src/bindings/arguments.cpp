/*
 * Turns raw pointer and length pairs into typed values in layers: byte_argument settles NULL and
 * zero length, text_argument adds the UTF-8 check, and the text and path helpers build on those.
 * The byte, text and host path checks report refusal only through an empty result, so their
 * callers choose the message; the other helpers store one. Success never clears the last error
 * here, which is left to the exports. Returned spans and string views borrow the caller's memory,
 * while ids and secure strings are copies.
 */
#include "bindings/arguments.h"

#include <algorithm>

#include "bindings/input_messages.h"
#include "bindings/last_error.h"
#include "bindings/option_texts.h"
#include "crypto/unicode.h"
#include "tarnel_api/keys/content_key.h"

namespace tarnel::bindings {

std::optional<std::span<const uint8_t>> byte_argument(const uint8_t* ptr, size_t len) noexcept {
  // Length is tested before the pointer, so (NULL, 0) is an empty value and (NULL, 5) is refused.
  // The empty span drops the caller's pointer, so its data() is null.
  if (len == 0) return std::span<const uint8_t>();
  if (ptr == nullptr) return std::nullopt;
  return std::span<const uint8_t>(ptr, len);
}

std::optional<std::string_view> text_argument(const uint8_t* ptr, size_t len) noexcept {
  auto bytes = byte_argument(ptr, len);
  if (!bytes) return std::nullopt;
  // For an empty argument this builds a view from a null pointer and size 0, which string_view
  // allows.
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!crypto::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> host_path_argument(const uint8_t* ptr, size_t len) {
  auto text = text_argument(ptr, len);
  // The view keeps its full length, so a NUL in the middle is found: the four bytes a, b, NUL, c
  // are refused rather than shortened to "ab".
  if (!text || text->find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(*text);
}

std::optional<std::string_view> text_or(const uint8_t* ptr, size_t len, const char* literal) {
  auto text = text_argument(ptr, len);
  if (!text) set_error(literal);
  return text;
}

std::optional<model::TarnelId> tarnel_id_argument(const uint8_t* ptr, size_t len) {
  // Tested before the length so that NULL with length 16 never reaches the copy below. NULL with
  // length 0 falls through and gets the length message instead.
  if (ptr == nullptr && len > 0) {
    set_error("tarnel id pointer is null");
    return std::nullopt;
  }
  if (len != model::TarnelId::kSize) {
    set_error("tarnel id must be 16 bytes");
    return std::nullopt;
  }
  model::TarnelId::Bytes bytes{};
  std::copy_n(ptr, bytes.size(), bytes.begin());
  return model::TarnelId(bytes);
}

// password_copy does not repeat this check, so a caller that needs text must run it first.
bool password_is_text(std::span<const uint8_t> password) {
  if (page_api::is_utf8(password)) return true;
  set_error(Error::invalid_input("password must be UTF-8 text"));
  return false;
}

std::optional<page_api::SecureString> password_copy(std::span<const uint8_t> bytes) {
  auto copy = page_api::SecureString::try_from_slice(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!copy) {
    set_error(copy.error());
    return std::nullopt;
  }
  return std::move(*copy);
}

std::optional<page_api::SecureString> secret_value_copy(std::string_view value) {
  auto copy = page_api::SecureString::try_from_slice(value);
  if (!copy) {
    // Unlike password_copy, this converts the secure-memory error to an Error first, so it is
    // stored as one and not as bare text.
    set_error(Error(copy.error()));
    return std::nullopt;
  }
  return std::move(*copy);
}

bool content_key_length_ok(std::span<const uint8_t> key) {
  if (auto checked = keys::check_content_key_length(key.size()); !checked) {
    set_error(checked.error());
    return false;
  }
  return true;
}

std::optional<storage::TarnelOptions> options_argument(const uint8_t* cache_mode,
                                                       size_t cache_mode_len, uint64_t cache_bytes,
                                                       const uint8_t* workload, size_t workload_len,
                                                       const uint8_t* worker_policy,
                                                       size_t worker_policy_len,
                                                       uint64_t worker_threads) {
  auto options = tarnel_options(cache_mode, cache_mode_len, cache_bytes, workload, workload_len,
                                worker_policy, worker_policy_len, worker_threads);
  if (!options) {
    set_error(options.error());
    return std::nullopt;
  }
  return *options;
}

std::optional<model::TarnelPath> tarnel_path(std::string_view text) {
  auto path = model::TarnelPath::from_api(text, true);
  if (!path) {
    set_error(path.error());
    return std::nullopt;
  }
  return std::move(*path);
}

std::optional<model::TarnelPath> path_argument(const uint8_t* ptr, size_t len,
                                               const char* literal) {
  auto text = text_argument(ptr, len);
  if (!text) {
    // Reached for unreadable text only; once the text is valid, tarnel_path stores the path's own
    // error and the literal is not used.
    set_error(literal);
    return std::nullopt;
  }
  return tarnel_path(*text);
}

std::optional<std::pair<model::TarnelPath, model::TarnelPath>> two_paths(
    const uint8_t* a_ptr, size_t a_len, const uint8_t* b_ptr, size_t b_len, const char* literal) {
  auto a_text = text_argument(a_ptr, a_len);
  auto b_text = text_argument(b_ptr, b_len);
  if (!a_text || !b_text) {
    set_error(literal);
    return std::nullopt;
  }
  auto a = tarnel_path(*a_text);
  // Paths are judged in order, so when both are bad the stored error is the first one's.
  if (!a) return std::nullopt;
  auto b = tarnel_path(*b_text);
  if (!b) return std::nullopt;
  return std::pair<model::TarnelPath, model::TarnelPath>(std::move(*a), std::move(*b));
}

std::optional<bindings_proto::PathMoveList> path_moves_argument(const uint8_t* ptr, size_t len,
                                                                std::string_view decode_failure) {
  auto bytes = byte_argument(ptr, len);
  if (!bytes) {
    set_error("path moves pointer is null");
    return std::nullopt;
  }
  auto moves = decode_path_move_list(*bytes);
  if (!moves) {
    // The two parts are joined with nothing between them, so decode_failure has to bring its own
    // separator.
    std::string text(decode_failure);
    text += moves.error();
    set_error(text);
    return std::nullopt;
  }
  return std::move(*moves);
}

}  // namespace tarnel::bindings
