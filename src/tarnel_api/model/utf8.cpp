/*
 * Copies well-formed characters unchanged and steps by the decoded length, which is at least 1, so
 * the loop ends on any input.
 */
#include "tarnel_api/model/utf8.h"

namespace tarnel::model {

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Char c = decode_utf8(text, pos);
    if (c.scalar == kInvalidScalar) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(pos, c.length));
    }
    pos += c.length;
  }
  return out;
}

}  // namespace tarnel::model
