#pragma once

// The id of a container.

#include <array>
#include <compare>
#include <cstdint>
#include <string>

#include "tarnel_api/model/error.h"

namespace tarnel::model {

// The 16-byte identifier of a tarnel container. Travels as raw bytes; shown in the UUID
// layout (8-4-4-4-12 lower-case hexadecimal).
class TarnelId {
 public:
  static constexpr size_t kSize = 16;
  using Bytes = std::array<uint8_t, kSize>;

  constexpr TarnelId() noexcept : bytes_{} {}
  constexpr explicit TarnelId(const Bytes& bytes) noexcept : bytes_(bytes) {}

  // Random bytes with the UUID version-4 and variant bits; an entropy failure is Io.
  [[nodiscard]] static Result<TarnelId> new_random();
  // Sets the version-4 and variant bits of raw bytes.
  static TarnelId from_random_bytes(Bytes bytes) noexcept;

  const Bytes& bytes() const noexcept { return bytes_; }
  std::string to_string() const;

  friend bool operator==(const TarnelId&, const TarnelId&) = default;
  friend auto operator<=>(const TarnelId&, const TarnelId&) = default;

 private:
  Bytes bytes_;
};

}  // namespace tarnel::model
