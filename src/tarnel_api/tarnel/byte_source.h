#pragma once

// A source of file content that adding a file reads from.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tarnel_api/model/error.h"

namespace tarnel::engine {

// A source of file content: fills out from the front and returns how many bytes it gave;
// fewer than asked only at its end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  [[nodiscard]] virtual Result<size_t> read(std::span<uint8_t> out) = 0;
  // A source that holds its bytes in memory may lend the next ones (at most max, fewer only
  // at its end) instead of copying them; they stay valid while the source lives.
  virtual std::optional<std::span<const uint8_t>> borrow(size_t max) {
    (void)max;
    return std::nullopt;
  }
};

}  // namespace tarnel::engine
