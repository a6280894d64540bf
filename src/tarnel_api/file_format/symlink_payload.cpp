/*
 * Packs a link path and its target behind 16-bit lengths and parses them back. The decoder checks
 * each length before it slices, then the UTF-8, then each path alone, and last the two paths as a
 * pair.
 */
#include "tarnel_api/file_format/symlink_payload.h"

#include <string_view>

#include "crypto/little_endian.h"
#include "crypto/unicode.h"

namespace tarnel::file_format {
namespace {

void put_text(page_api::ZeroizingBuffer& out, std::string_view text) {
  uint8_t len[2];
  crypto::store_u16(len, static_cast<uint16_t>(text.size()));
  out.append(len);
  out.append({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

page_api::ZeroizingBuffer encode_symlink_payload(const model::TarnelPath& link,
                                                 const model::TarnelPath& target) {
  page_api::ZeroizingBuffer out;
  out.reserve(4 + link.text().size() + target.text().size());
  put_text(out, link.view());
  put_text(out, target.view());
  return out;
}

Result<SymlinkPayload> decode_symlink_payload(std::span<const uint8_t> payload) {
  // Two empty paths still take 4 bytes of length fields; such a payload passes here and is left to
  // the path checks.
  if (payload.size() < 4) return std::unexpected(Error::corrupt_record());
  size_t link_len = crypto::load_u16(payload.data());
  // Taking off 4 also keeps room for the second length: in a 10-byte payload the link may take 6
  // bytes, which puts that field at bytes 8 and 9.
  if (link_len > payload.size() - 4) return std::unexpected(Error::corrupt_record());
  std::string_view link_text = as_text(payload.subspan(2, link_len));
  if (!crypto::is_valid_utf8(link_text)) return std::unexpected(Error::corrupt_record());
  auto link = model::canonicalize_stored_path(link_text, false);
  if (!link) return std::unexpected(link.error());
  size_t at = 2 + link_len;
  size_t target_len = crypto::load_u16(payload.data() + at);
  at += 2;
  // An exact match is required, so bytes after the target are refused.
  if (target_len != payload.size() - at) return std::unexpected(Error::corrupt_record());
  std::string_view target_text = as_text(payload.subspan(at, target_len));
  if (!crypto::is_valid_utf8(target_text)) return std::unexpected(Error::corrupt_record());
  auto target = model::TarnelPath::from_stored(target_text, false);
  if (!target) return std::unexpected(target.error());
  if (auto ok = model::validate_symlink_paths(link->view(), target->view()); !ok) {
    return std::unexpected(ok.error());
  }
  return SymlinkPayload{std::move(*link), std::move(*target)};
}

}  // namespace tarnel::file_format
