#pragma once

// UTF-8 validation and NFC normalisation of text.

#include <optional>
#include <string>
#include <string_view>

namespace tarnel::crypto {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

// Unicode Normalization Form C of valid UTF-8 text; none for invalid UTF-8.
std::optional<std::string> to_nfc(std::string_view text);

// True when the text is valid UTF-8 and already in NFC.
bool is_nfc(std::string_view text);

}  // namespace tarnel::crypto
