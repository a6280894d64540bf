#pragma once

// Where key texts come from and go to. A private key text is read into locked memory and
// written only to a new file of mode 0600 or to a pipe, never to a terminal or an existing
// file.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "command.h"
#include "library.h"
#include "secret_text.h"

namespace tarnel::tool {

// A text given as public, wiped when it goes: it may turn out to hold a private key.
class PublicText {
 public:
  PublicText();
  PublicText(PublicText&& other) noexcept;
  PublicText& operator=(PublicText&&) = delete;
  ~PublicText();

  operator std::string_view() const noexcept { return text_; }
  size_t size() const noexcept { return text_.size(); }
  // Appends, unless the text would outgrow any public key text; false then.
  bool append(std::span<const uint8_t> bytes);

 private:
  std::string text_;
};

// The whole text of path, or of standard input for "-" or no path.
Result<PublicText> read_public_text(const std::optional<std::string>& path);
Result<SecretText> read_private_text(const std::optional<std::string>& path);

// A public text to a new file, or to standard output.
Status write_public_text(Context& context, const Buffer& text,
                         const std::optional<std::string>& path);
// A private text to a new file created 0600, or to standard output when it is a pipe.
Status write_private_text(Context& context, const Buffer& text,
                          const std::optional<std::string>& path);

// The --format option's text; "pem" when not given.
std::string key_format(const Args& args);

}  // namespace tarnel::tool
