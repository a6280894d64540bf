// The key text exports: contact keys written as and read from key texts, and key fingerprints
// computed and presented.

#include "bindings/arguments.h"
#include "bindings/buffers.h"
#include "bindings/key_handles.h"
#include "bindings/last_error.h"
#include "bindings/option_texts.h"
#include "bindings/results.h"
#include "crypto/hex.h"
#include "page_api/secure_vec.h"
#include "vault_api/key_fingerprint.h"
#include "vault_api/private_key_text.h"
#include "vault_api/public_key_text.h"

namespace {

using tarnel::Result;
using tarnel::bindings::byte_argument;
using tarnel::bindings::bytes_buffer;
using tarnel::bindings::failed_buffer;
using tarnel::bindings::set_error;
using tarnel::bindings::text_argument;
using tarnel::bindings::text_buffer;
using tarnel::page_api::SecureVec;

constexpr const char* kContactKeyNull = "contact key handle is null";
constexpr const char* kContactPublicNull = "contact public key handle is null";
constexpr const char* kFingerprintNull = "fingerprint pointer is null";
constexpr const char* kFingerprintTooShort = "fingerprint must contain at least 96 bits";
constexpr const char* kCodeInvalid = "fingerprint code is invalid";

// A text built in secure memory, copied once into the buffer handed to the host; the secure
// text is destroyed before returning.
TarnelBuffer secure_text_buffer(Result<SecureVec> text) {
  // Taken by value, the result belongs to this function, so the secure text stays alive while its
  // bytes are read for the buffer. The public key export uses text_buffer instead, as its text is
  // not secret.
  if (!text) return failed_buffer(text.error());
  return tarnel::bindings::secure_bytes_buffer(*text);
}

// Shared by the two fingerprint decoders. It needs only a Result whose value bytes_buffer accepts,
// and it passes the decoder's own error on unchanged.
template <class T>
TarnelBuffer value_bytes_buffer(const Result<T>& value) {
  if (!value) return failed_buffer(value.error());
  return bytes_buffer(*value);
}

}  // namespace

extern "C" {

// The key handle is checked before the format, so when both are bad the error names the handle.
// The key is only read: the same handle can be exported again in another format.
TARNEL_API TarnelBuffer vault_key_export_public(const ContactPublicKeyHandle* key,
                                                const uint8_t* format_ptr,
                                                size_t format_len) noexcept {
  if (key == nullptr) return failed_buffer(kContactPublicNull);
  auto format = tarnel::bindings::key_format(format_ptr, format_len);
  if (!format) return failed_buffer(format.error());
  auto text = tarnel::vault::export_public_key(key->value, *format);
  if (!text) return failed_buffer(text.error());
  return text_buffer(*text);
}

TARNEL_API TarnelBuffer vault_key_export_private(const ContactKeyHandle* key,
                                                 const uint8_t* format_ptr,
                                                 size_t format_len) noexcept {
  if (key == nullptr) return failed_buffer(kContactKeyNull);
  auto format = tarnel::bindings::key_format(format_ptr, format_len);
  if (!format) return failed_buffer(format.error());
  // The result goes straight into secure_text_buffer, so the private text is never held in an
  // ordinary string here.
  return secure_text_buffer(tarnel::vault::export_private_key(key->value, *format));
}

TARNEL_API ContactPublicKeyHandle* vault_key_import_public(const uint8_t* text_ptr,
                                                           size_t text_len) noexcept {
  auto text = byte_argument(text_ptr, text_len);
  if (!text) {
    set_error("public key pointer is null");
    return nullptr;
  }
  // The bytes reach the importer with no text check here, so malformed key text is reported with
  // the importer's own error.
  return tarnel::bindings::handle_result<ContactPublicKeyHandle>(
      tarnel::vault::import_public_key(*text));
}

TARNEL_API ContactKeyHandle* vault_key_import_private(const uint8_t* text_ptr,
                                                      size_t text_len) noexcept {
  auto text = byte_argument(text_ptr, text_len);
  if (!text) {
    set_error("private key pointer is null");
    return nullptr;
  }
  // The import parses this secure copy in place, so the text lies in no ordinary buffer of ours.
  auto secure = SecureVec::try_from_slice(*text);
  if (!secure) {
    set_error(secure.error());
    return nullptr;
  }
  // Moving the copy gives the importer ownership of it, which lets it parse in place. The host's
  // own text is const input and is left as it was; wiping it is the host's task.
  return tarnel::bindings::handle_result<ContactKeyHandle>(
      tarnel::vault::import_private_key(std::move(*secure)));
}

TARNEL_API TarnelBuffer vault_key_fingerprint(const ContactPublicKeyHandle* key) noexcept {
  if (key == nullptr) return failed_buffer(kContactPublicNull);
  // The fingerprint comes back as raw bytes, the form that the hex and Crockford formatting
  // exports below take.
  return bytes_buffer(tarnel::vault::public_key_fingerprint(key->value));
}

TARNEL_API TarnelBuffer vault_key_format_hex(const uint8_t* fingerprint_ptr,
                                             size_t fingerprint_len) noexcept {
  auto bytes = byte_argument(fingerprint_ptr, fingerprint_len);
  if (!bytes) return failed_buffer(kFingerprintNull);
  return text_buffer(tarnel::vault::format_fingerprint_hex_pairs(*bytes));
}

TARNEL_API TarnelBuffer vault_key_decode_hex(const uint8_t* text_ptr, size_t text_len) noexcept {
  auto text = text_argument(text_ptr, text_len);
  if (!text) return failed_buffer("fingerprint text is invalid");
  // Input that cannot be taken as text was refused above with a fixed message; bad digits in valid
  // text get the decoder's error here, so the two failures read differently.
  return value_bytes_buffer(tarnel::vault::decode_fingerprint_hex(*text));
}

TARNEL_API TarnelBuffer vault_key_format_crockford(const uint8_t* fingerprint_ptr,
                                                   size_t fingerprint_len) noexcept {
  // The length is tested before the pointer, so NULL with length 0 is reported as too short and
  // not as a null pointer. The size test further down catches the other short inputs: 8 bytes are
  // 64 bits, below the 96 required, and stop there.
  if (fingerprint_len == 0) return failed_buffer(kFingerprintTooShort);
  auto bytes = byte_argument(fingerprint_ptr, fingerprint_len);
  if (!bytes) return failed_buffer(kFingerprintNull);
  if (bytes->size() < tarnel::vault::kCrockfordBytes) return failed_buffer(kFingerprintTooShort);
  auto code = tarnel::vault::format_fingerprint_crockford_96(*bytes);
  if (!code) return failed_buffer(code.error());
  return text_buffer(*code);
}

TARNEL_API TarnelBuffer vault_key_decode_crockford(const uint8_t* code_ptr,
                                                   size_t code_len) noexcept {
  auto code = text_argument(code_ptr, code_len);
  if (!code) return failed_buffer(kCodeInvalid);
  return value_bytes_buffer(tarnel::vault::decode_fingerprint_crockford_96(*code));
}

TARNEL_API TarnelBuffer vault_key_format_crockford_reading(const uint8_t* code_ptr,
                                                           size_t code_len) noexcept {
  auto code = text_argument(code_ptr, code_len);
  if (!code) return failed_buffer(kCodeInvalid);
  // Takes a finished code, not fingerprint bytes. The formatter has no error result, so
  // vault_key_decode_crockford is the call that tells whether a code is valid.
  return text_buffer(tarnel::vault::format_fingerprint_crockford_96_reading(*code));
}

TARNEL_API TarnelBuffer vault_key_hex_encode(const uint8_t* ptr, size_t len) noexcept {
  auto bytes = byte_argument(ptr, len);
  if (!bytes) return failed_buffer("byte pointer is null");
  return text_buffer(tarnel::crypto::hex::encode_hex(*bytes));
}

TARNEL_API TarnelBuffer vault_key_hex_decode(const uint8_t* text_ptr, size_t text_len) noexcept {
  auto text = text_argument(text_ptr, text_len);
  if (!text) return failed_buffer("hex text is invalid");
  auto bytes = tarnel::crypto::hex::decode_hex(*text);
  // decode_hex failures are all reported with one fixed text, unlike the fingerprint decoders,
  // which supply their own.
  if (!bytes) return failed_buffer(tarnel::crypto::hex::kInvalidHexText);
  return bytes_buffer(*bytes);
}

}  // extern "C"
