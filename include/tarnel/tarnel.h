/*
 * tarnel: encrypted single-file containers for files, variables and form records.
 *
 * The whole public C interface (C99, usable from C and C++).
 *
 * Conventions shared by every export:
 * - Byte and text arguments are a pointer followed by a length. Length 0 is the empty value
 *   whatever the pointer; a NULL pointer with a non-zero length is refused. Texts must be
 *   UTF-8; nothing is read past the length and no terminating NUL is expected.
 * - Handles are opaque pointers owned by the caller until passed to their kind's free
 *   function. Every free function accepts NULL.
 * - A failing export returns NULL, 0, false, a {NULL, 0} buffer, or the failure value its
 *   documentation names, and stores a text as the calling thread's last error
 *   (buffer_last_error). A successful export clears the last error, except where noted.
 * - Buffers are owned by the caller until buffer_free(ptr, len) with the returned length.
 *   An empty successful buffer has a non-NULL pointer and length 0.
 * - Message buffers hold one protobuf message (proto/bindings.proto) behind a 12-byte
 *   envelope: "TNWF", 0x00, 0x01, 0x00, 0x00, then the payload length as a big-endian
 *   32-bit integer.
 */
#ifndef TARNEL_TARNEL_H
#define TARNEL_TARNEL_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(__GNUC__) || defined(__clang__)
#define TARNEL_API __attribute__((visibility("default")))
#else
#define TARNEL_API
#endif

#ifdef __cplusplus
#define TARNEL_NOEXCEPT noexcept
extern "C" {
#else
#define TARNEL_NOEXCEPT
#endif

/* ---- Results ------------------------------------------------------------------------- */

/* A byte buffer returned by value. Failure is {NULL, 0}. */
typedef struct TarnelBuffer {
  uint8_t* ptr;
  size_t len;
} TarnelBuffer;

/* The envelope around every message buffer. */
#define TARNEL_ENVELOPE_MAGIC "TNWF"
#define TARNEL_ENVELOPE_HEADER_LEN 12

/* ---- Handles ------------------------------------------------------------------------- */

/* An open tarnel; freed by tarnel_free. */
typedef struct TarnelHandle TarnelHandle;
/* The opened vault directory; freed by vault_directory_free. vault_local returns a fixed
 * non-NULL value of this type that vault_free accepts. */
typedef struct VaultDirectoryHandle VaultDirectoryHandle;
/* The vault opened read-only; freed by vault_read_only_free. */
typedef struct ReadOnlyVaultHandle ReadOnlyVaultHandle;
/* A contact key pair; freed by key_contact_free. */
typedef struct ContactKeyHandle ContactKeyHandle;
/* A contact public key; freed by key_contact_public_free. */
typedef struct ContactPublicKeyHandle ContactPublicKeyHandle;
/* A content key wrapped for a contact; freed by key_contact_wrapped_free. */
typedef struct WrappedKeyHandle WrappedKeyHandle;
/* An owner signing key pair; freed by key_signing_free. */
typedef struct SigningKeyHandle SigningKeyHandle;
/* An owner signing public key; freed by key_signing_public_free. */
typedef struct SigningPublicKeyHandle SigningPublicKeyHandle;
/* A secret-activity guard of the session agent; ended by vault_agent_end_activity. */
typedef struct SecretActivityGuard SecretActivityGuard;

/* ---- Frame --------------------------------------------------------------------------- */

/* The version of this C interface: 1. Does not touch the last error. */
TARNEL_API uint32_t api_abi_version(void) TARNEL_NOEXCEPT;

/* Wipes and releases a buffer an export returned; ptr and len must be exactly as returned.
 * Does nothing when ptr is NULL or len is 0. Does not touch the last error. */
TARNEL_API void buffer_free(uint8_t* ptr, size_t len) TARNEL_NOEXCEPT;

/* The calling thread's last error as a NUL-terminated text owned by the library ("" when
 * none); valid until this thread's next export call. Does not change the last error. A NUL
 * byte inside an error text is shown as the two characters backslash and '0'. */
TARNEL_API const char* buffer_last_error(void) TARNEL_NOEXCEPT;

/* The calling thread's last error parsed into an ErrorDetails message buffer; then clears
 * the last error. With no error pending it describes the empty text (code "native"). */
TARNEL_API TarnelBuffer buffer_last_error_details(void) TARNEL_NOEXCEPT;

/* ---- Key objects --------------------------------------------------------------------
 * Contact key pairs (X25519 + ML-KEM-768, private record "TNX1HPRV", 112 bytes; public
 * record "TNX1HPUB", 1232 bytes), content keys wrapped for a contact, and owner signing key
 * pairs (Ed25519 + ML-DSA-65, private record "TNX1SPRV", 80 bytes; public record
 * "TNX1SPUB", 2000 bytes). The six constructors (key_contact_generate,
 * key_contact_from_private, key_contact_public_from_bytes, key_signing_generate,
 * key_signing_from_private, key_signing_public_from_bytes) leave the last error unchanged on
 * success. Private record buffers hold secrets: free them with buffer_free promptly. */

TARNEL_API ContactKeyHandle* key_contact_generate(void) TARNEL_NOEXCEPT;
TARNEL_API ContactKeyHandle* key_contact_from_private(const uint8_t* ptr,
                                                      size_t len) TARNEL_NOEXCEPT;
/* The private key record. */
TARNEL_API TarnelBuffer key_contact_private(const ContactKeyHandle* key) TARNEL_NOEXCEPT;
/* The public key record. */
TARNEL_API TarnelBuffer key_contact_public(const ContactKeyHandle* key) TARNEL_NOEXCEPT;
TARNEL_API ContactPublicKeyHandle* key_contact_public_from_bytes(const uint8_t* ptr,
                                                                 size_t len) TARNEL_NOEXCEPT;
/* Wraps a content key of any length for the contact, with fresh randomness every call. */
TARNEL_API WrappedKeyHandle* key_contact_encrypt(const ContactPublicKeyHandle* key,
                                                 const uint8_t* content_key_ptr,
                                                 size_t content_key_len) TARNEL_NOEXCEPT;
/* The wrapped content key; fails when it was wrapped for another pair or altered. */
TARNEL_API TarnelBuffer key_contact_decrypt(const ContactKeyHandle* key,
                                            const WrappedKeyHandle* wrapped) TARNEL_NOEXCEPT;
/* The parts of a wrapped key: the 1088-byte ML-KEM ciphertext, the encrypted content key
 * (its length + 16 bytes) and the 32-byte ephemeral X25519 public key. */
TARNEL_API TarnelBuffer key_contact_wrapped_ciphertext(const WrappedKeyHandle* wrapped)
    TARNEL_NOEXCEPT;
TARNEL_API TarnelBuffer key_contact_wrapped_encrypted(const WrappedKeyHandle* wrapped)
    TARNEL_NOEXCEPT;
TARNEL_API TarnelBuffer key_contact_wrapped_public(const WrappedKeyHandle* wrapped) TARNEL_NOEXCEPT;
TARNEL_API void key_contact_free(ContactKeyHandle* key) TARNEL_NOEXCEPT;
TARNEL_API void key_contact_public_free(ContactPublicKeyHandle* key) TARNEL_NOEXCEPT;
TARNEL_API void key_contact_wrapped_free(WrappedKeyHandle* wrapped) TARNEL_NOEXCEPT;

TARNEL_API SigningKeyHandle* key_signing_generate(void) TARNEL_NOEXCEPT;
TARNEL_API SigningKeyHandle* key_signing_from_private(const uint8_t* ptr,
                                                      size_t len) TARNEL_NOEXCEPT;
/* The private key record. */
TARNEL_API TarnelBuffer key_signing_private(const SigningKeyHandle* key) TARNEL_NOEXCEPT;
/* The public key record. */
TARNEL_API TarnelBuffer key_signing_public(const SigningKeyHandle* key) TARNEL_NOEXCEPT;
TARNEL_API SigningPublicKeyHandle* key_signing_public_from_bytes(const uint8_t* ptr,
                                                                 size_t len) TARNEL_NOEXCEPT;
TARNEL_API void key_signing_free(SigningKeyHandle* key) TARNEL_NOEXCEPT;
TARNEL_API void key_signing_public_free(SigningPublicKeyHandle* key) TARNEL_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TARNEL_TARNEL_H */
