// The key object exports: contact key pairs and their public halves, wrapped content keys,
// owner signing key pairs and their public halves.

#include "bindings/arguments.h"
#include "bindings/buffers.h"
#include "bindings/key_handles.h"
#include "bindings/last_error.h"
#include "bindings/results.h"
#include "page_api/secure_vec.h"

namespace {

using tarnel::Error;
using tarnel::Result;
using tarnel::bindings::failed_buffer;
using tarnel::bindings::set_error;
using tarnel::keys::ContactKeyPair;
using tarnel::keys::ContactPublicKey;
using tarnel::keys::OwnerSigningKeyPair;
using tarnel::keys::OwnerSigningPublicKey;
using tarnel::page_api::SecureVec;

// The constructors leave the last error as it was on success, so that a host can make keys
// between a failing call and reading its error.
template <class Handle, class T>
Handle* keeping_handle(Result<T>&& result) {
  if (!result) {
    set_error(result.error());
    return nullptr;
  }
  // The key is moved into a handle allocated with new, which the host owns from here on and must
  // return through the matching free export.
  return new Handle{std::move(*result)};
}

// Copies a private key record into the bytes handed to the host; the secure copy is
// destroyed before returning.
TarnelBuffer private_record_buffer(Result<SecureVec> record) {
  if (!record) return failed_buffer(record.error());
  return tarnel::bindings::secure_bytes_buffer(*record);
}

// The secure copy of a private record argument, or the failure stored.
std::optional<SecureVec> private_record_argument(const uint8_t* ptr, size_t len,
                                                 const char* null_text) {
  // The caller supplies the text for a missing argument because contact and signing keys share
  // this function and name the key differently.
  auto bytes = tarnel::bindings::byte_argument(ptr, len);
  if (!bytes) {
    set_error(null_text);
    return std::nullopt;
  }
  // The record parsers take a SecureVec, so the host's bytes are copied into one first; a failure
  // of that copy is reported apart from a bad record.
  auto secure = SecureVec::try_from_slice(*bytes);
  if (!secure) {
    set_error(Error(secure.error()));
    return std::nullopt;
  }
  // Moved out rather than copied, so that one secure copy exists and ends up with the caller.
  return std::move(*secure);
}

// Each text names the kind of handle that was null, which matters where an export takes two, as
// key_contact_decrypt does.
constexpr const char* kContactKeyNull = "contact key handle is null";
constexpr const char* kContactPublicNull = "contact public key handle is null";
constexpr const char* kWrappedNull = "wrapped key handle is null";
constexpr const char* kSigningKeyNull = "signing key handle is null";

}  // namespace

extern "C" {

TARNEL_API ContactKeyHandle* key_contact_generate(void) noexcept {
  return keeping_handle<ContactKeyHandle>(ContactKeyPair::generate());
}

TARNEL_API ContactKeyHandle* key_contact_from_private(const uint8_t* ptr, size_t len) noexcept {
  auto record = private_record_argument(ptr, len, "private key pointer is null");
  // The failure is already stored by private_record_argument, so null is enough here.
  if (!record) return nullptr;
  // The record is moved into the parser, so this function keeps no copy; the parser's reason for
  // refusing the bytes is stored by keeping_handle.
  return keeping_handle<ContactKeyHandle>(
      ContactKeyPair::from_private_key_record(std::move(*record)));
}

TARNEL_API TarnelBuffer key_contact_private(const ContactKeyHandle* key) noexcept {
  if (key == nullptr) return failed_buffer(kContactKeyNull);
  // This hands out the private key itself, by the buffer meant for secure bytes; the public half
  // below goes out as ordinary bytes.
  return private_record_buffer(key->value.private_key_record());
}

TARNEL_API TarnelBuffer key_contact_public(const ContactKeyHandle* key) noexcept {
  if (key == nullptr) return failed_buffer(kContactKeyNull);
  return tarnel::bindings::bytes_buffer(key->value.public_key().to_bytes());
}

TARNEL_API ContactPublicKeyHandle* key_contact_public_from_bytes(const uint8_t* ptr,
                                                                 size_t len) noexcept {
  auto bytes = tarnel::bindings::byte_argument(ptr, len);
  if (!bytes) {
    set_error("public key pointer is null");
    return nullptr;
  }
  // The check above is only about the argument; whether the bytes form a public key is decided by
  // from_bytes.
  return keeping_handle<ContactPublicKeyHandle>(ContactPublicKey::from_bytes(*bytes));
}

TARNEL_API WrappedKeyHandle* key_contact_encrypt(const ContactPublicKeyHandle* key,
                                                 const uint8_t* content_key_ptr,
                                                 size_t content_key_len) noexcept {
  // A handle is returned here, not a buffer, so failures are set_error plus a null pointer instead
  // of failed_buffer.
  if (key == nullptr) {
    set_error(kContactPublicNull);
    return nullptr;
  }
  auto content_key = tarnel::bindings::byte_argument(content_key_ptr, content_key_len);
  if (!content_key) {
    set_error("content key pointer is null");
    return nullptr;
  }
  // Uses handle_result where the constructors use keeping_handle: the promise to leave an earlier
  // error in place on success is made for those only.
  return tarnel::bindings::handle_result<WrappedKeyHandle>(key->value.encrypt(*content_key));
}

TARNEL_API TarnelBuffer key_contact_decrypt(const ContactKeyHandle* key,
                                            const WrappedKeyHandle* wrapped) noexcept {
  // The key is tested first, so with both handles null the host is told about the key.
  if (key == nullptr) return failed_buffer(kContactKeyNull);
  if (wrapped == nullptr) return failed_buffer(kWrappedNull);
  auto plain = key->value.decrypt(wrapped->value);
  if (!plain) return failed_buffer(plain.error());
  return tarnel::bindings::bytes_buffer(plain->span());
}

TARNEL_API TarnelBuffer key_contact_wrapped_ciphertext(const WrappedKeyHandle* wrapped) noexcept {
  if (wrapped == nullptr) return failed_buffer(kWrappedNull);
  return tarnel::bindings::bytes_buffer(wrapped->value.ciphertext());
}

TARNEL_API TarnelBuffer key_contact_wrapped_encrypted(const WrappedKeyHandle* wrapped) noexcept {
  if (wrapped == nullptr) return failed_buffer(kWrappedNull);
  return tarnel::bindings::bytes_buffer(wrapped->value.encrypted());
}

TARNEL_API TarnelBuffer key_contact_wrapped_public(const WrappedKeyHandle* wrapped) noexcept {
  if (wrapped == nullptr) return failed_buffer(kWrappedNull);
  // This is the ephemeral public key held in the wrapped key, not the recipient key that was
  // passed to key_contact_encrypt.
  return tarnel::bindings::bytes_buffer(wrapped->value.ephemeral_public_key());
}

// Ends a handle made by key_contact_generate or key_contact_from_private. Each handle type has its
// own free export, since the type decides what is destroyed; the pointer must not be used
// afterwards.
TARNEL_API void key_contact_free(ContactKeyHandle* key) noexcept {
  tarnel::bindings::free_handle(key);
}

TARNEL_API void key_contact_public_free(ContactPublicKeyHandle* key) noexcept {
  tarnel::bindings::free_handle(key);
}

TARNEL_API void key_contact_wrapped_free(WrappedKeyHandle* wrapped) noexcept {
  tarnel::bindings::free_handle(wrapped);
}

TARNEL_API SigningKeyHandle* key_signing_generate(void) noexcept {
  return keeping_handle<SigningKeyHandle>(OwnerSigningKeyPair::generate());
}

TARNEL_API SigningKeyHandle* key_signing_from_private(const uint8_t* ptr, size_t len) noexcept {
  // Same path as key_contact_from_private, with another null text and the signing parser.
  auto record = private_record_argument(ptr, len, "private signing key pointer is null");
  if (!record) return nullptr;
  return keeping_handle<SigningKeyHandle>(
      OwnerSigningKeyPair::from_private_key_record(std::move(*record)));
}

TARNEL_API TarnelBuffer key_signing_private(const SigningKeyHandle* key) noexcept {
  if (key == nullptr) return failed_buffer(kSigningKeyNull);
  return private_record_buffer(key->value.private_key_record());
}

TARNEL_API TarnelBuffer key_signing_public(const SigningKeyHandle* key) noexcept {
  if (key == nullptr) return failed_buffer(kSigningKeyNull);
  return tarnel::bindings::bytes_buffer(key->value.public_key().to_bytes());
}

TARNEL_API SigningPublicKeyHandle* key_signing_public_from_bytes(const uint8_t* ptr,
                                                                 size_t len) noexcept {
  auto bytes = tarnel::bindings::byte_argument(ptr, len);
  if (!bytes) {
    set_error("public signing key pointer is null");
    return nullptr;
  }
  // The handle has its own type, so a signing public key cannot be passed where a contact public
  // key is expected without a cast.
  return keeping_handle<SigningPublicKeyHandle>(OwnerSigningPublicKey::from_bytes(*bytes));
}

TARNEL_API void key_signing_free(SigningKeyHandle* key) noexcept {
  tarnel::bindings::free_handle(key);
}

// Meant for handles from key_signing_public_from_bytes; key_signing_public returns a buffer, which
// goes to buffer_free instead.
TARNEL_API void key_signing_public_free(SigningPublicKeyHandle* key) noexcept {
  tarnel::bindings::free_handle(key);
}

}  // extern "C"
