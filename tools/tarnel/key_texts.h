#pragma once

// Where key texts come from and go to. A private key text is read into locked memory and
// written only to a new file of mode 0600 or to a pipe, never to a terminal or an existing
// file.

#include <optional>
#include <string>

#include "command.h"
#include "library.h"
#include "secret_text.h"

namespace tarnel::tool {

// The whole text of path, or of standard input for "-" or no path.
Result<std::string> read_public_text(const std::optional<std::string>& path);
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
