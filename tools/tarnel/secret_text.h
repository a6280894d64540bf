#pragma once

// A password in one locked page kept out of core dumps, wiped before release. Passwords
// come only from a descriptor, the terminal or TARNEL_VAULT_PASSWORD, never from argv.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "library.h"

namespace tarnel::tool {

class SecretText {
 public:
  static constexpr size_t kCapacity = 4095;

  static Result<SecretText> allocate();
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();

  const uint8_t* data() const { return page_; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  bool equals(const SecretText& other) const;

  // Appends one byte; false when full.
  bool push(uint8_t byte);
  static Result<SecretText> copy_of(std::string_view text);

 private:
  SecretText() = default;
  void release() noexcept;
  uint8_t* page_ = nullptr;
  size_t len_ = 0;
};

// Reads one password line from an open descriptor: up to a newline (not kept) or the end.
Result<SecretText> read_secret_line(int fd);
// Asks on the controlling terminal with echo off; the reply up to the newline.
Result<SecretText> ask_terminal(std::string_view prompt);

}  // namespace tarnel::tool
