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
/* The opened vault directory; freed by vault_directory_free. */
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

/* ---- Key texts and fingerprints -----------------------------------------------------
 * A key text is a contact key written in one of four formats, named by a format text matched
 * exactly: "pem", "tarnel" or "tarnel-pem" (armour around a JSON Web Key), "jwk", "jwks" (a
 * key set holding the key), "raw", "hex" or "raw-hex" (the key record as lower-case hex).
 * A NULL or non-UTF-8 format text fails with "invalid key format"; any other name, the empty
 * one included, with "invalid input: unsupported key format: " and the name. Results carry no
 * terminating NUL. A fingerprint is the 16 bytes that identify a contact public key; its
 * 96-bit code is 20 symbols of Crockford base32 in five groups of four. */

/* The public key as text. */
TARNEL_API TarnelBuffer vault_key_export_public(const ContactPublicKeyHandle* key,
                                                const uint8_t* format_ptr,
                                                size_t format_len) TARNEL_NOEXCEPT;
/* The private key as text, built in secure memory; the buffer is its only copy outside it. */
TARNEL_API TarnelBuffer vault_key_export_private(const ContactKeyHandle* key,
                                                 const uint8_t* format_ptr,
                                                 size_t format_len) TARNEL_NOEXCEPT;
/* A public key read from any of the four texts, told apart by their content. */
TARNEL_API ContactPublicKeyHandle* vault_key_import_public(const uint8_t* text_ptr,
                                                           size_t text_len) TARNEL_NOEXCEPT;
/* A key pair read from any of the four private texts; the text is copied into secure memory
 * and parsed there. */
TARNEL_API ContactKeyHandle* vault_key_import_private(const uint8_t* text_ptr,
                                                      size_t text_len) TARNEL_NOEXCEPT;
/* The 16-byte fingerprint of the public key. */
TARNEL_API TarnelBuffer vault_key_fingerprint(const ContactPublicKeyHandle* key) TARNEL_NOEXCEPT;
/* Bytes of any length as lower-case hex pairs joined by single spaces. */
TARNEL_API TarnelBuffer vault_key_format_hex(const uint8_t* fingerprint_ptr,
                                             size_t fingerprint_len) TARNEL_NOEXCEPT;
/* The 16 bytes of a fingerprint written in hex; white space, '-' and ':' are ignored. */
TARNEL_API TarnelBuffer vault_key_decode_hex(const uint8_t* text_ptr,
                                             size_t text_len) TARNEL_NOEXCEPT;
/* The 96-bit code of the first 12 bytes (at least 12 are needed), "xxxx-xxxx-xxxx-xxxx-xxxx". */
TARNEL_API TarnelBuffer vault_key_format_crockford(const uint8_t* fingerprint_ptr,
                                                   size_t fingerprint_len) TARNEL_NOEXCEPT;
/* The 12 bytes of a code; either case, O for 0, I and L for 1, and white space, '-' and '_'
 * ignored. */
TARNEL_API TarnelBuffer vault_key_decode_crockford(const uint8_t* code_ptr,
                                                   size_t code_len) TARNEL_NOEXCEPT;
/* The spoken form of a code: a word per symbol, groups separated by " - ". */
TARNEL_API TarnelBuffer vault_key_format_crockford_reading(const uint8_t* code_ptr,
                                                           size_t code_len) TARNEL_NOEXCEPT;
/* Bytes as lower-case hex. */
TARNEL_API TarnelBuffer vault_key_hex_encode(const uint8_t* ptr, size_t len) TARNEL_NOEXCEPT;
/* The bytes of a hex text of either case; "invalid hex" for an odd length or a non-digit. */
TARNEL_API TarnelBuffer vault_key_hex_decode(const uint8_t* text_ptr,
                                             size_t text_len) TARNEL_NOEXCEPT;

/* ---- Vault directory ----------------------------------------------------------------
 * A vault handle is the user's vault opened for writing: one tarnel, "local-vault.tnlx", in a
 * private directory. It holds no lock between calls; every change is committed inside the
 * export that makes it, one commit per record written (an operation of several records
 * stops at its first failure and keeps what it committed before). One thread uses a handle
 * at a time.
 *
 * Names of profiles and contacts are record names: non-empty ASCII letters, digits, '-' and
 * '_'. The exports check only that they are UTF-8 (a NULL pointer with length 0 is the
 * empty text); the vault refuses other names. A tarnel id is exactly 16 bytes ("tarnel id
 * pointer is null", "tarnel id must be 16 bytes"). Passwords must be UTF-8 text ("invalid
 * input: password must be UTF-8 text"); they are copied into secure memory and the copy is
 * destroyed before the export returns. Key handle arguments are borrowed; key handles
 * returned are the caller's, released with their free functions. */

/* Opens the vault in the directory, creating it (with a new "default" owner signing key)
 * when it has none. "invalid vault input" for a bad path text or a NULL password pointer
 * with a positive length. */
TARNEL_API VaultDirectoryHandle* vault_directory_open(const uint8_t* path_ptr, size_t path_len,
                                                      const uint8_t* password_ptr,
                                                      size_t password_len) TARNEL_NOEXCEPT;
/* Closes the vault; nothing is pending in it. NULL is ignored; the last error is kept. */
TARNEL_API void vault_directory_free(VaultDirectoryHandle* vault) TARNEL_NOEXCEPT;

/* Profiles: a named contact key pair of the user's with an owner signing key, both kept as
 * the current key and once per numbered generation, a generation history (ProfileHistory)
 * and an optional e-mail address. Storing a key for a new profile makes its signing key,
 * generation 1 and its history; a profile with a history takes only its current key again
 * (anything else is "invalid operation: profile {name} has a key history; use
 * rotate_private_key to replace its key"). Name failures: "invalid vault name"; then
 * "contact key handle is null". */
TARNEL_API bool vault_directory_store_private_key(VaultDirectoryHandle* vault,
                                                  const uint8_t* name_ptr, size_t name_len,
                                                  const ContactKeyHandle* key) TARNEL_NOEXCEPT;
TARNEL_API ContactKeyHandle* vault_directory_load_private_key(VaultDirectoryHandle* vault,
                                                              const uint8_t* name_ptr,
                                                              size_t name_len) TARNEL_NOEXCEPT;
TARNEL_API ContactKeyHandle* vault_directory_load_private_key_generation(
    VaultDirectoryHandle* vault, const uint8_t* name_ptr, size_t name_len,
    uint16_t generation) TARNEL_NOEXCEPT;
/* false both for no such profile (last error empty) and for a failure. */
TARNEL_API bool vault_directory_private_key_exists(VaultDirectoryHandle* vault,
                                                   const uint8_t* name_ptr,
                                                   size_t name_len) TARNEL_NOEXCEPT;
/* Removes the profile's keys of every generation, its history and e-mail; a name that is no
 * profile changes nothing. */
TARNEL_API bool vault_directory_delete_private_key(VaultDirectoryHandle* vault,
                                                   const uint8_t* name_ptr,
                                                   size_t name_len) TARNEL_NOEXCEPT;
/* The profile names, sorted by bytes, as a StringList message buffer (the two are one). */
TARNEL_API TarnelBuffer vault_directory_list_private_keys(VaultDirectoryHandle* vault)
    TARNEL_NOEXCEPT;
TARNEL_API TarnelBuffer vault_directory_list_private_key_names(VaultDirectoryHandle* vault)
    TARNEL_NOEXCEPT;
/* A new key pair of both kinds becomes the profile's current one; the active generation is
 * retired. The new ProfileHistory message buffer. "invalid profile name". */
TARNEL_API TarnelBuffer vault_directory_rotate_private_key(VaultDirectoryHandle* vault,
                                                           const uint8_t* profile_ptr,
                                                           size_t profile_len) TARNEL_NOEXCEPT;
/* Stores a profile from a backup, with its signing key or (NULL) a new one; an existing
 * profile is replaced only with overwrite. "invalid profile input" for a bad text or a NULL
 * contact key handle. */
TARNEL_API bool vault_directory_restore_private_key(VaultDirectoryHandle* vault,
                                                    const uint8_t* profile_ptr, size_t profile_len,
                                                    const ContactKeyHandle* key,
                                                    const SigningKeyHandle* signing_key,
                                                    bool overwrite) TARNEL_NOEXCEPT;
/* The profile's ProfileHistory message buffer (made from its current keys when it has
 * none). "invalid profile name". */
TARNEL_API TarnelBuffer vault_directory_list_profile_generations(
    VaultDirectoryHandle* vault, const uint8_t* profile_ptr, size_t profile_len) TARNEL_NOEXCEPT;
/* An OptionalString message buffer. "invalid profile name". */
TARNEL_API TarnelBuffer vault_directory_profile_email(VaultDirectoryHandle* vault,
                                                      const uint8_t* profile_ptr,
                                                      size_t profile_len) TARNEL_NOEXCEPT;
/* "invalid profile input" for either text. */
TARNEL_API bool vault_directory_store_profile_email(VaultDirectoryHandle* vault,
                                                    const uint8_t* profile_ptr, size_t profile_len,
                                                    const uint8_t* email_ptr,
                                                    size_t email_len) TARNEL_NOEXCEPT;
/* The profile's owner signing key: the session agent's copy, else the stored one, else a new
 * one that is stored. "invalid profile name". */
TARNEL_API SigningKeyHandle* vault_directory_load_owner_signing_key(
    VaultDirectoryHandle* vault, const uint8_t* profile_ptr, size_t profile_len) TARNEL_NOEXCEPT;
/* "invalid vault name". */
TARNEL_API SigningKeyHandle* vault_directory_load_owner_signing_key_generation(
    VaultDirectoryHandle* vault, const uint8_t* name_ptr, size_t name_len,
    uint16_t generation) TARNEL_NOEXCEPT;

/* Contacts: other people's public keys and owner signing public keys, by name. A stored
 * contact is never replaced (delete it first); its signing key is. */
/* "invalid contact input" for a bad text or a NULL handle. */
TARNEL_API bool vault_directory_store_contact(VaultDirectoryHandle* vault, const uint8_t* name_ptr,
                                              size_t name_len,
                                              const ContactPublicKeyHandle* key) TARNEL_NOEXCEPT;
/* "invalid vault name" for the next four. */
TARNEL_API ContactPublicKeyHandle* vault_directory_load_contact(VaultDirectoryHandle* vault,
                                                                const uint8_t* name_ptr,
                                                                size_t name_len) TARNEL_NOEXCEPT;
/* false both for no such contact (last error empty) and for a failure. */
TARNEL_API bool vault_directory_contact_exists(VaultDirectoryHandle* vault, const uint8_t* name_ptr,
                                               size_t name_len) TARNEL_NOEXCEPT;
TARNEL_API bool vault_directory_delete_contact(VaultDirectoryHandle* vault, const uint8_t* name_ptr,
                                               size_t name_len) TARNEL_NOEXCEPT;
/* The contacts with a public key, in name order, as a ContactList (name and 1232-byte public
 * key record) or a StringList of the names. */
TARNEL_API TarnelBuffer vault_directory_list_contacts(VaultDirectoryHandle* vault) TARNEL_NOEXCEPT;
TARNEL_API TarnelBuffer vault_directory_list_contact_names(VaultDirectoryHandle* vault)
    TARNEL_NOEXCEPT;
/* "invalid signing contact input" for a bad text or a NULL handle. */
TARNEL_API bool vault_directory_store_contact_signing_key(
    VaultDirectoryHandle* vault, const uint8_t* name_ptr, size_t name_len,
    const SigningPublicKeyHandle* key) TARNEL_NOEXCEPT;
/* "invalid contact name". */
TARNEL_API SigningPublicKeyHandle* vault_directory_load_contact_signing_key(
    VaultDirectoryHandle* vault, const uint8_t* name_ptr, size_t name_len) TARNEL_NOEXCEPT;

/* Known tarnels (by host path, kept as UTF-8 with invalid sequences replaced), the user's
 * labels for tarnels' access slots and remembered tarnel passwords. */
/* "invalid tarnel path" for the path text; remembering a path again replaces its record. */
TARNEL_API bool vault_directory_remember_tarnel(VaultDirectoryHandle* vault, const uint8_t* id_ptr,
                                                size_t id_len, const uint8_t* path_ptr,
                                                size_t path_len) TARNEL_NOEXCEPT;
TARNEL_API bool vault_directory_forget_tarnel(VaultDirectoryHandle* vault, const uint8_t* path_ptr,
                                              size_t path_len) TARNEL_NOEXCEPT;
/* A KnownTarnelList message buffer, sorted by path. */
TARNEL_API TarnelBuffer vault_directory_list_known_tarnels(VaultDirectoryHandle* vault)
    TARNEL_NOEXCEPT;
/* "invalid slot label" for the label text, which may be empty and need not be unique. */
TARNEL_API bool vault_directory_remember_access_slot_label(VaultDirectoryHandle* vault,
                                                           const uint8_t* id_ptr, size_t id_len,
                                                           uint64_t slot_id,
                                                           const uint8_t* label_ptr,
                                                           size_t label_len) TARNEL_NOEXCEPT;
/* The same with the slot's 32-byte digest (KeySlot.digest), kept with the label so that a
 * host shows it only for that slot, never for a later slot given the same id: "slot digest
 * must be 32 bytes" otherwise. */
TARNEL_API bool vault_directory_remember_access_slot_label_for_slot(
    VaultDirectoryHandle* vault, const uint8_t* id_ptr, size_t id_len, uint64_t slot_id,
    const uint8_t* digest_ptr, size_t digest_len, const uint8_t* label_ptr,
    size_t label_len) TARNEL_NOEXCEPT;
TARNEL_API bool vault_directory_forget_access_slot_label(VaultDirectoryHandle* vault,
                                                         const uint8_t* id_ptr, size_t id_len,
                                                         uint64_t slot_id) TARNEL_NOEXCEPT;
/* An AccessSlotLabelList message buffer of the tarnel's labels, sorted by label and then
 * slot id; the find export keeps those equal to the text. A label with a slot_digest belongs
 * to the slot of that id only while its digest is the same. */
TARNEL_API TarnelBuffer vault_directory_list_access_slot_labels(VaultDirectoryHandle* vault,
                                                                const uint8_t* id_ptr,
                                                                size_t id_len) TARNEL_NOEXCEPT;
TARNEL_API TarnelBuffer vault_directory_find_access_slot_labels(VaultDirectoryHandle* vault,
                                                                const uint8_t* id_ptr,
                                                                size_t id_len,
                                                                const uint8_t* label_ptr,
                                                                size_t label_len) TARNEL_NOEXCEPT;
/* "password pointer is null" for a NULL pointer with a positive length. */
TARNEL_API bool vault_directory_remember_password(VaultDirectoryHandle* vault,
                                                  const uint8_t* id_ptr, size_t id_len,
                                                  const uint8_t* password_ptr,
                                                  size_t password_len) TARNEL_NOEXCEPT;
/* The remembered password's bytes (a secret: free the buffer promptly), or {NULL, 0} with
 * an empty last error when none is remembered. */
TARNEL_API TarnelBuffer vault_directory_remembered_password(VaultDirectoryHandle* vault,
                                                            const uint8_t* id_ptr,
                                                            size_t id_len) TARNEL_NOEXCEPT;

/* ---- Vault directory lifecycle ------------------------------------------------------
 * Opening, creating, replacing and re-keying the vault, where it lives, which structure
 * version it holds, tarnels' key-directory backups kept in it, and a backup archive of the
 * default vault. The default vault directory is TARNEL_VAULT_DIR when set, else
 * tarnel/vault under XDG_DATA_HOME (or $HOME/.local/share). Path texts are UTF-8; passwords
 * as in the section above. Path buffers are raw buffers holding a path as UTF-8. Each export
 * takes the vault lock for its own work only. */

/* As vault_directory_open; every argument failure is "invalid vault input". */
TARNEL_API VaultDirectoryHandle* vault_directory_open_or_create(
    const uint8_t* path_ptr, size_t path_len, const uint8_t* password_ptr,
    size_t password_len) TARNEL_NOEXCEPT;
/* The same in the default vault directory; "invalid vault password". */
TARNEL_API VaultDirectoryHandle* vault_directory_open_or_create_default(
    const uint8_t* password_ptr, size_t password_len) TARNEL_NOEXCEPT;
/* A fresh, empty vault (a new "default" owner signing key, structure version 2) in place of
 * the one in the directory, returned open: every record of the old vault is lost. The
 * session agent forgets its keys of the vault. "invalid vault input". */
TARNEL_API VaultDirectoryHandle* vault_directory_replace(const uint8_t* path_ptr, size_t path_len,
                                                         const uint8_t* password_ptr,
                                                         size_t password_len) TARNEL_NOEXCEPT;
/* The same in the default vault directory; "invalid vault password". */
TARNEL_API VaultDirectoryHandle* vault_directory_replace_default(
    const uint8_t* password_ptr, size_t password_len) TARNEL_NOEXCEPT;
/* Replaces the vault's password (the container is rewritten whole, so nothing in it keeps
 * the old one); the agent forgets its keys of the vault, and a platform secret store item
 * of the default vault's password gets the new one. No container: "vault unavailable: local
 * vault is not initialized; run `tarnel vault init` first". A wrong current password changes
 * nothing. "invalid vault password input" for every argument failure. */
TARNEL_API bool vault_directory_change_password(const uint8_t* path_ptr, size_t path_len,
                                                const uint8_t* old_ptr, size_t old_len,
                                                const uint8_t* new_ptr,
                                                size_t new_len) TARNEL_NOEXCEPT;
TARNEL_API bool vault_directory_change_default_password(const uint8_t* old_ptr, size_t old_len,
                                                        const uint8_t* new_ptr,
                                                        size_t new_len) TARNEL_NOEXCEPT;
/* The handle's vault directory (not the container), as a path buffer. */
TARNEL_API TarnelBuffer vault_directory_root(const VaultDirectoryHandle* vault) TARNEL_NOEXCEPT;
/* The open vault's structure version; 0 on failure. */
TARNEL_API uint32_t vault_directory_structure_version(VaultDirectoryHandle* vault) TARNEL_NOEXCEPT;
/* The structure version of the vault in the directory, read without the lock and without
 * opening it for writing; 0 on failure. "invalid vault probe input". */
TARNEL_API uint32_t vault_directory_probe_structure_version(const uint8_t* path_ptr,
                                                            size_t path_len,
                                                            const uint8_t* password_ptr,
                                                            size_t password_len) TARNEL_NOEXCEPT;
/* Tarnels' key-directory backups by tarnel id: the count (0 is also the failure value: the
 * last error tells them apart), storing (replacing an earlier one; "backup pointer is null")
 * and loading the stored bytes as a raw buffer. */
TARNEL_API uint64_t vault_directory_backup_count(VaultDirectoryHandle* vault) TARNEL_NOEXCEPT;
TARNEL_API bool vault_directory_store_backup(VaultDirectoryHandle* vault, const uint8_t* id_ptr,
                                             size_t id_len, const uint8_t* backup_ptr,
                                             size_t backup_len) TARNEL_NOEXCEPT;
TARNEL_API TarnelBuffer vault_directory_load_backup(VaultDirectoryHandle* vault,
                                                    const uint8_t* id_ptr,
                                                    size_t id_len) TARNEL_NOEXCEPT;
/* The default vault directory and its container path, as path buffers; nothing is created.
 * "configuration error: HOME is not set" when no location can be found. */
TARNEL_API TarnelBuffer vault_default_directory(void) TARNEL_NOEXCEPT;
TARNEL_API TarnelBuffer vault_default_path(void) TARNEL_NOEXCEPT;
/* The structure version this library writes and opens: 2. */
TARNEL_API uint32_t vault_structure_version_current(void) TARNEL_NOEXCEPT;
/* Writes a backup archive of the default vault's container (still encrypted: no password is
 * needed) to the path, mode 0600, and returns its VaultBackupManifest message. An existing
 * file fails with "tarnel entry already exists: {path}; pass --overwrite to replace it" unless
 * overwrite, which replaces it whole. "invalid backup path". */
TARNEL_API TarnelBuffer vault_backup_default(const uint8_t* path_ptr, size_t path_len,
                                             bool overwrite) TARNEL_NOEXCEPT;
/* Verifies the archive at the path and installs its container as the default vault in one
 * rename (the old vault or the new one is there at every moment), returning its manifest.
 * An existing vault fails as above unless overwrite. Open vault handles of the directory
 * reload the restored container when they can open it, and refuse otherwise; the session
 * agent forgets its keys of the vault. "invalid restore path". */
TARNEL_API TarnelBuffer vault_restore_default(const uint8_t* path_ptr, size_t path_len,
                                              bool overwrite) TARNEL_NOEXCEPT;
/* ---- Vault form definitions ------------------------------------------------------
 * The form definitions of an open vault handle (typed templates for form records), as the
 * tarnel form exports have them: FormFieldList in, FormDefinition and FormDefinitionList out.
 * Every define is committed inside the call. Text failures: "invalid form input" (define),
 * "invalid form reference" (resolve), "invalid form type id" (revisions). */

/* Defines a form type, or its next revision when a form of the alias exists. The fields are a
 * serialized FormFieldList: "invalid form fields protobuf: ..." when they do not decode,
 * "invalid form field kind" for an unknown kind, "form fields must not be empty". */
TARNEL_API TarnelBuffer vault_directory_define_form(
    VaultDirectoryHandle* vault, const uint8_t* alias_ptr, size_t alias_len,
    const uint8_t* name_ptr, size_t name_len, const uint8_t* description_ptr,
    size_t description_len, const uint8_t* fields_ptr, size_t fields_len) TARNEL_NOEXCEPT;
/* The newest revision of the form named by an alias or a type id. */
TARNEL_API TarnelBuffer vault_directory_resolve_form(VaultDirectoryHandle* vault,
                                                     const uint8_t* reference_ptr,
                                                     size_t reference_len) TARNEL_NOEXCEPT;
/* The newest revision of every form type. */
TARNEL_API TarnelBuffer vault_directory_list_forms(VaultDirectoryHandle* vault) TARNEL_NOEXCEPT;
/* A StringList of the aliases of vault_directory_list_forms, in its order (neither sorted
 * nor made unique). */
TARNEL_API TarnelBuffer vault_directory_list_form_aliases(VaultDirectoryHandle* vault)
    TARNEL_NOEXCEPT;
/* Every revision of one form type; a text that is no type id fails with its own reason. */
TARNEL_API TarnelBuffer vault_directory_list_form_revisions(VaultDirectoryHandle* vault,
                                                            const uint8_t* type_id_ptr,
                                                            size_t type_id_len) TARNEL_NOEXCEPT;
/* Defines each of the seven built-in forms ("login", "payment-card", "bank-account",
 * "profile", "server", "wifi", "secure-note", with type ids
 * "00000000-0000-4000-8000-00000000000N", N = 1 to 7) whose alias no form of the vault has;
 * returns how many it defined (0 to 7, with an empty last error). 0 with the error set on
 * failure; forms defined before a failure stay defined. */
TARNEL_API uint64_t vault_directory_seed_forms(VaultDirectoryHandle* vault) TARNEL_NOEXCEPT;

/* ---- Read-only vault ---------------------------------------------------------------
 * The user's vault opened only for listing: read-only, without the vault lock and without
 * the checks and repairs of vault_directory_open, so it works while another process holds
 * the vault lock, on a vault file that may not be written, and creates nothing. Listings
 * are sorted by bytes, each name once (known tarnels sorted by path). One thread uses a
 * handle at a time. The password is copied into secure memory and the copy destroyed before
 * the export returns. */

/* "invalid read-only vault input" for a NULL pointer with a positive length or a path that
 * is not UTF-8; a directory without a vault fails with "vault unavailable: local vault is not
 * initialized; run `tarnel vault init` first". */
TARNEL_API ReadOnlyVaultHandle* vault_read_only_open(const uint8_t* path_ptr, size_t path_len,
                                                     const uint8_t* password_ptr,
                                                     size_t password_len) TARNEL_NOEXCEPT;
/* As vault_read_only_open in the default vault directory (TARNEL_VAULT_DIR, else
 * $XDG_DATA_HOME/tarnel/vault, else ~/.local/share/tarnel/vault). "invalid read-only vault
 * password" for a NULL password pointer with a positive length. */
TARNEL_API ReadOnlyVaultHandle* vault_read_only_open_default(const uint8_t* password_ptr,
                                                             size_t password_len) TARNEL_NOEXCEPT;
/* StringList messages; "read-only vault handle is null" for NULL. */
TARNEL_API TarnelBuffer vault_read_only_list_profile_names(ReadOnlyVaultHandle* vault)
    TARNEL_NOEXCEPT;
TARNEL_API TarnelBuffer vault_read_only_list_contact_names(ReadOnlyVaultHandle* vault)
    TARNEL_NOEXCEPT;
TARNEL_API TarnelBuffer vault_read_only_list_form_aliases(ReadOnlyVaultHandle* vault)
    TARNEL_NOEXCEPT;
/* A KnownTarnelList message, sorted by path. */
TARNEL_API TarnelBuffer vault_read_only_list_known_tarnels(ReadOnlyVaultHandle* vault)
    TARNEL_NOEXCEPT;
/* Closes the read-only vault. NULL is ignored; the last error is kept. */
TARNEL_API void vault_read_only_free(ReadOnlyVaultHandle* vault) TARNEL_NOEXCEPT;

/* ---- Tarnel lifecycle ---------------------------------------------------------------
 * A tarnel handle owns one open tarnel. The exports of this section work on in-memory
 * storage: the caller's image is copied into the handle and none of them touches a file.
 * Handles over tarnel files come from the vault-aware exports (vault_open_tarnel_*,
 * vault_create_tarnel_*): such a handle holds the file's lock until tarnel_free, and each
 * commit writes its changes to the file. Every other tarnel_* export serves both kinds.
 * Changes live in the handle until tarnel_commit; only committed state reaches
 * tarnel_to_bytes. One thread uses a handle at a time.
 *
 * Raw content keys must be at least 16 bytes. The option parameters are, in order: cache
 * mode text ("auto", "bytes", "disabled"), cache byte budget (for "bytes"), workload profile
 * text ("interactive", "bulk-import", "read-mostly", "extract-many"), worker policy text
 * ("auto", "single", "threads") and worker thread count (for "threads"). */

/* A new empty tarnel whose content key is the given key, with no key slot: it can only be
 * reopened with the same key. Nothing is committed until tarnel_commit. */
TARNEL_API TarnelHandle* tarnel_create(const uint8_t* key_ptr, size_t key_len) TARNEL_NOEXCEPT;
TARNEL_API TarnelHandle* tarnel_create_with_options(
    const uint8_t* key_ptr, size_t key_len, const uint8_t* cache_mode_ptr, size_t cache_mode_len,
    uint64_t cache_bytes, const uint8_t* workload_ptr, size_t workload_len,
    const uint8_t* worker_policy_ptr, size_t worker_policy_len,
    uint64_t worker_threads) TARNEL_NOEXCEPT;
/* As tarnel_create, committed once and signed with a copy of the given owner signing key. */
TARNEL_API TarnelHandle* tarnel_create_with_signing_key(
    const uint8_t* key_ptr, size_t key_len, const SigningKeyHandle* signing_key) TARNEL_NOEXCEPT;
/* A new tarnel with a random content key behind one password slot, committed once. */
TARNEL_API TarnelHandle* tarnel_create_password(const uint8_t* password_ptr,
                                                size_t password_len) TARNEL_NOEXCEPT;
/* A new tarnel with a random content key behind one contact slot, committed once. */
TARNEL_API TarnelHandle* tarnel_create_contact(const ContactPublicKeyHandle* public_key)
    TARNEL_NOEXCEPT;
/* Opens a container image with its raw content key. Commits through the handle are signed by
 * a freshly generated owner signing key unless tarnel_set_owner_signing_key installs one. */
TARNEL_API TarnelHandle* tarnel_open(const uint8_t* image_ptr, size_t image_len,
                                     const uint8_t* key_ptr, size_t key_len) TARNEL_NOEXCEPT;
TARNEL_API TarnelHandle* tarnel_open_with_options(
    const uint8_t* image_ptr, size_t image_len, const uint8_t* key_ptr, size_t key_len,
    const uint8_t* cache_mode_ptr, size_t cache_mode_len, uint64_t cache_bytes,
    const uint8_t* workload_ptr, size_t workload_len, const uint8_t* worker_policy_ptr,
    size_t worker_policy_len, uint64_t worker_threads) TARNEL_NOEXCEPT;
/* Opens a container image through one of its password slots, writable. */
TARNEL_API TarnelHandle* tarnel_open_password(const uint8_t* image_ptr, size_t image_len,
                                              const uint8_t* password_ptr,
                                              size_t password_len) TARNEL_NOEXCEPT;
/* Opens a container image through one of its contact slots; the handle is read-only. */
TARNEL_API TarnelHandle* tarnel_open_contact(const uint8_t* image_ptr, size_t image_len,
                                             const ContactKeyHandle* key) TARNEL_NOEXCEPT;
/* The same three opens for a tarnel file at a path, read-only and without the file's lock (so
 * on a read-only medium too): the handle reads the file's pages as it needs them, within its
 * cache, so that memory does not grow with the file's size. Nothing is made beside the file,
 * and commits through the handle are refused. What the file cannot be read for is an error
 * that starts "io error". */
TARNEL_API TarnelHandle* tarnel_open_path(const uint8_t* path_ptr, size_t path_len,
                                          const uint8_t* key_ptr, size_t key_len) TARNEL_NOEXCEPT;
TARNEL_API TarnelHandle* tarnel_open_path_password(const uint8_t* path_ptr, size_t path_len,
                                                   const uint8_t* password_ptr,
                                                   size_t password_len) TARNEL_NOEXCEPT;
TARNEL_API TarnelHandle* tarnel_open_path_contact(const uint8_t* path_ptr, size_t path_len,
                                                  const ContactKeyHandle* key) TARNEL_NOEXCEPT;
/* Makes the handle's changes part of its stored image; nothing changed writes nothing. After
 * a failure the handle is as it was before the call. */
TARNEL_API bool tarnel_commit(TarnelHandle* tarnel) TARNEL_NOEXCEPT;
/* Puts the file of a staged creation in place once it has committed; refuses anything already
 * at the path. A handle that was not created staged is left as it is (true). */
TARNEL_API bool tarnel_publish_created(TarnelHandle* tarnel) TARNEL_NOEXCEPT;
/* Discards uncommitted changes and wipes the handle's secrets. NULL is ignored. Does not touch
 * the last error. */
TARNEL_API void tarnel_free(TarnelHandle* tarnel) TARNEL_NOEXCEPT;
/* The stored image as of the last commit: what the open exports accept. */
TARNEL_API TarnelBuffer tarnel_to_bytes(const TarnelHandle* tarnel) TARNEL_NOEXCEPT;
/* The same image written to a new file at a host path (mode 0600), piece by piece, so that a
 * large in-memory tarnel (a salvaged one) is never held twice; the file appears whole or not
 * at all and never replaces anything ("already exists"). */
TARNEL_API bool tarnel_write_new_file(const TarnelHandle* tarnel, const uint8_t* path_ptr,
                                      size_t path_len) TARNEL_NOEXCEPT;
/* The container format version this build writes: 1. */
TARNEL_API uint16_t tarnel_format_version(void) TARNEL_NOEXCEPT;
/* The version field of an image's header (not judged); 0 when the header is not one. */
TARNEL_API uint16_t tarnel_probe_format_version(const uint8_t* image_ptr,
                                                size_t image_len) TARNEL_NOEXCEPT;
/* The 16 bytes of the tarnel's id. */
TARNEL_API TarnelBuffer tarnel_id(const TarnelHandle* tarnel) TARNEL_NOEXCEPT;
/* The length tarnel_to_bytes would return; 0 on failure. */
TARNEL_API uint64_t tarnel_storage_len(const TarnelHandle* tarnel) TARNEL_NOEXCEPT;
/* Installs a copy of the key pair as the key that signs the handle's commits; the caller's
 * handle stays the caller's. */
TARNEL_API bool tarnel_set_owner_signing_key(TarnelHandle* tarnel,
                                             const SigningKeyHandle* signing_key) TARNEL_NOEXCEPT;

/* ---- Tarnel entries -----------------------------------------------------------------
 * Tarnel paths are absolute UTF-8 texts ("/docs/a.txt"). Host paths are file-system paths.
 * Changes stay in the handle's memory until tarnel_commit. Read results are plain memory
 * holding file content: free them with buffer_free promptly. */

/* Adds a file with permissions 0600. Without replace the path must be free; with it a live
 * entry must be there. The data are copied before the call returns. */
TARNEL_API bool tarnel_add_file(TarnelHandle* tarnel, const uint8_t* path_ptr, size_t path_len,
                                const uint8_t* data_ptr, size_t data_len,
                                bool replace) TARNEL_NOEXCEPT;
TARNEL_API bool tarnel_add_file_with_permissions(TarnelHandle* tarnel, const uint8_t* path_ptr,
                                                 size_t path_len, const uint8_t* data_ptr,
                                                 size_t data_len, uint32_t permissions,
                                                 bool replace) TARNEL_NOEXCEPT;
/* A symbolic link (permissions 0777) at link pointing at target, a tarnel path. */
TARNEL_API bool tarnel_add_symlink(TarnelHandle* tarnel, const uint8_t* link_ptr, size_t link_len,
                                   const uint8_t* target_ptr, size_t target_len,
                                   bool replace) TARNEL_NOEXCEPT;
/* A directory (permissions 0700); with parents, missing ancestors too. */
TARNEL_API bool tarnel_create_dir(TarnelHandle* tarnel, const uint8_t* path_ptr, size_t path_len,
                                  bool parents) TARNEL_NOEXCEPT;
/* Makes sure the parent directory of the path exists. */
TARNEL_API bool tarnel_create_parent_dirs(TarnelHandle* tarnel, const uint8_t* path_ptr,
                                          size_t path_len) TARNEL_NOEXCEPT;
/* Removes a file or symlink; a directory is refused. */
TARNEL_API bool tarnel_delete(TarnelHandle* tarnel, const uint8_t* path_ptr,
                              size_t path_len) TARNEL_NOEXCEPT;
/* Removes an empty directory, or with recursive the whole subtree. */
TARNEL_API bool tarnel_remove_dir(TarnelHandle* tarnel, const uint8_t* path_ptr, size_t path_len,
                                  bool recursive) TARNEL_NOEXCEPT;
/* Moves an entry or a whole directory subtree; the target must not exist. */
TARNEL_API bool tarnel_rename(TarnelHandle* tarnel, const uint8_t* from_ptr, size_t from_len,
                              const uint8_t* to_ptr, size_t to_len) TARNEL_NOEXCEPT;
/* Sets the permission bits (below 01000) of a live entry. */
TARNEL_API bool tarnel_set_permissions(TarnelHandle* tarnel, const uint8_t* path_ptr,
                                       size_t path_len, uint32_t mode) TARNEL_NOEXCEPT;

/* Whether a live entry (or a live directory) is at the path. false with an empty last error
 * means absent; false with a text means failure. The root is not an entry. */
TARNEL_API bool tarnel_exists(const TarnelHandle* tarnel, const uint8_t* path_ptr,
                              size_t path_len) TARNEL_NOEXCEPT;
TARNEL_API bool tarnel_is_dir(const TarnelHandle* tarnel, const uint8_t* path_ptr,
                              size_t path_len) TARNEL_NOEXCEPT;
/* A StatResult message buffer, or {NULL, 0} with an empty last error when nothing is there. */
TARNEL_API TarnelBuffer tarnel_stat(const TarnelHandle* tarnel, const uint8_t* path_ptr,
                                    size_t path_len) TARNEL_NOEXCEPT;
/* The permission bits of a live entry; 0xFFFFFFFF on failure, and for an absent entry
 * without touching the last error. */
TARNEL_API uint32_t tarnel_permissions(const TarnelHandle* tarnel, const uint8_t* path_ptr,
                                       size_t path_len) TARNEL_NOEXCEPT;
/* The whole content of a live file. */
TARNEL_API TarnelBuffer tarnel_get_file(const TarnelHandle* tarnel, const uint8_t* path_ptr,
                                        size_t path_len) TARNEL_NOEXCEPT;
/* The bytes [offset, min(size, offset + length)) of a live file; empty past the end. */
TARNEL_API TarnelBuffer tarnel_read_range(const TarnelHandle* tarnel, const uint8_t* path_ptr,
                                          size_t path_len, uint64_t offset,
                                          uint64_t length) TARNEL_NOEXCEPT;
/* The target path text of a live symlink, without a terminating NUL. */
TARNEL_API TarnelBuffer tarnel_get_symlink_target(const TarnelHandle* tarnel,
                                                  const uint8_t* path_ptr,
                                                  size_t path_len) TARNEL_NOEXCEPT;
/* Every live file's content as a StreamChunkList message buffer, in path order or, with
 * storage_order, by frame. The whole content is held in memory at once. */
TARNEL_API TarnelBuffer tarnel_stream_content(const TarnelHandle* tarnel,
                                              bool storage_order) TARNEL_NOEXCEPT;
/* The entries below the path (direct children, or with recursive all descendants) as a
 * TarnelEntryList message buffer, in path order. */
TARNEL_API TarnelBuffer tarnel_list(const TarnelHandle* tarnel, const uint8_t* path_ptr,
                                    size_t path_len, bool recursive) TARNEL_NOEXCEPT;
/* As tarnel_list with a glob (NULL pointer: none), kind filters and a limit (0: none). */
TARNEL_API TarnelBuffer tarnel_list_with_options(const TarnelHandle* tarnel,
                                                 const uint8_t* path_ptr, size_t path_len,
                                                 const uint8_t* glob_ptr, size_t glob_len,
                                                 bool recursive, bool include_files,
                                                 bool include_symlinks, bool include_directories,
                                                 uint64_t limit) TARNEL_NOEXCEPT;

/* Writes one file to a host path: without overwrite the destination must not exist, with it
 * the destination must exist and is replaced atomically. */
TARNEL_API bool tarnel_extract_file(const TarnelHandle* tarnel, const uint8_t* path_ptr,
                                    size_t path_len, const uint8_t* host_path_ptr,
                                    size_t host_path_len, bool overwrite) TARNEL_NOEXCEPT;
/* Writes every live entry below a host directory. Each limit applies exactly, 0 included:
 * a larger node count, file size or total size refuses the extraction before anything is
 * written. */
TARNEL_API bool tarnel_extract_directory(const TarnelHandle* tarnel, const uint8_t* host_path_ptr,
                                         size_t host_path_len, uint64_t max_file_bytes,
                                         uint64_t max_total_bytes, uint64_t max_nodes,
                                         bool include_symlinks, bool restore_permissions,
                                         bool overwrite) TARNEL_NOEXCEPT;

/* ---- Tarnel variables ---------------------------------------------------------------
 * A variable holds one text value, plain or secret, under a name of "/"-separated components
 * (ASCII letters, digits and '_', not starting with a digit) behind a leading "/"; a single
 * component without the "/" stands for "/" and that component. A variable keeps its sensitivity
 * until it is deleted. Secret values are copied from the caller's buffer into secure memory and are
 * never returned by these exports. Changes stay in the handle's memory until tarnel_commit. */

/* Sets a plain variable, or with secret a secret one. Fails when the variable exists with the
 * other sensitivity, and for a value too long or holding unsupported characters. */
TARNEL_API bool tarnel_set_variable(TarnelHandle* tarnel, const uint8_t* name_ptr, size_t name_len,
                                    const uint8_t* value_ptr, size_t value_len,
                                    bool secret) TARNEL_NOEXCEPT;
/* The value of a plain variable; {NULL, 0} with an empty last error when there is none. A
 * secret variable fails ("variable is secret; use secret access"). */
TARNEL_API TarnelBuffer tarnel_get_variable(const TarnelHandle* tarnel, const uint8_t* name_ptr,
                                            size_t name_len) TARNEL_NOEXCEPT;
/* Deletes a variable; an absent one is success. */
TARNEL_API bool tarnel_delete_variable(TarnelHandle* tarnel, const uint8_t* name_ptr,
                                       size_t name_len) TARNEL_NOEXCEPT;
/* An OptionalString message buffer: "normal" or "secret", or not present when there is no such
 * variable. */
TARNEL_API TarnelBuffer tarnel_variable_sensitivity(const TarnelHandle* tarnel,
                                                    const uint8_t* name_ptr,
                                                    size_t name_len) TARNEL_NOEXCEPT;
/* Every variable's name and sensitivity as a VariableList message buffer, in name order. */
TARNEL_API TarnelBuffer tarnel_list_variables(const TarnelHandle* tarnel) TARNEL_NOEXCEPT;
/* Renames variables by a PathMoveList message (from, to: variable names). All moves are
 * checked before any is made; a variable may be moved onto one that moves away itself. */
TARNEL_API bool tarnel_move_variables(TarnelHandle* tarnel, const uint8_t* moves_ptr,
                                      size_t moves_len) TARNEL_NOEXCEPT;

/* ---- Tarnel forms -------------------------------------------------------------------
 * A form type has a 36-character id and numbered revisions, each with an alias, a name, a
 * description and its fields; a form reference is a type id (any case) or the alias of a
 * latest revision. A form record lives at a tarnel path of its own namespace (its parent
 * directory must exist) and holds values for fields of its type's latest revision. Field
 * kinds are "text", "secret", "url", "email", "date", "month", "notes" and "number"; only a
 * "secret" field holds a secret value, which is copied from the caller's buffer into secure
 * memory. Messages that carry records or values hold secret values in clear: free them with
 * buffer_free promptly. Changes stay in the handle's memory until tarnel_commit. */

/* Defines a form from a FormFieldList message (kinds in any case): the next revision of the
 * type the alias resolves to, or a new type at revision 1. The stored definition as a
 * FormDefinition message buffer. */
TARNEL_API TarnelBuffer tarnel_define_form(TarnelHandle* tarnel, const uint8_t* alias_ptr,
                                           size_t alias_len, const uint8_t* name_ptr,
                                           size_t name_len, const uint8_t* description_ptr,
                                           size_t description_len, const uint8_t* fields_ptr,
                                           size_t fields_len) TARNEL_NOEXCEPT;
/* The latest revision of the referenced type as a FormDefinition message buffer. */
TARNEL_API TarnelBuffer tarnel_resolve_form(const TarnelHandle* tarnel, const uint8_t* form_ptr,
                                            size_t form_len) TARNEL_NOEXCEPT;
/* The latest revision of every type as a FormDefinitionList message buffer. */
TARNEL_API TarnelBuffer tarnel_list_form_definitions(const TarnelHandle* tarnel) TARNEL_NOEXCEPT;
/* Every revision of a type, oldest first, as a FormDefinitionList message buffer. */
TARNEL_API TarnelBuffer tarnel_list_form_revisions(const TarnelHandle* tarnel,
                                                   const uint8_t* type_id_ptr,
                                                   size_t type_id_len) TARNEL_NOEXCEPT;

/* Creates an empty record of the referenced type's latest revision at a free path; the record
 * as a FormRecord message buffer. */
TARNEL_API TarnelBuffer tarnel_create_form_record(TarnelHandle* tarnel, const uint8_t* path_ptr,
                                                  size_t path_len, const uint8_t* name_ptr,
                                                  size_t name_len, const uint8_t* form_ptr,
                                                  size_t form_len) TARNEL_NOEXCEPT;
/* The record at the path as a FormRecord message buffer; {NULL, 0} with an empty last error
 * when there is none. */
TARNEL_API TarnelBuffer tarnel_get_form_record(const TarnelHandle* tarnel, const uint8_t* path_ptr,
                                               size_t path_len) TARNEL_NOEXCEPT;
/* Deletes the record at the path; an absent one fails. */
TARNEL_API bool tarnel_delete_form_record(TarnelHandle* tarnel, const uint8_t* path_ptr,
                                          size_t path_len) TARNEL_NOEXCEPT;
/* Every record, in path order, as a FormRecordList message buffer. */
TARNEL_API TarnelBuffer tarnel_list_form_records(const TarnelHandle* tarnel) TARNEL_NOEXCEPT;
/* Moves records by a PathMoveList message (from, to: tarnel paths), making the targets'
 * missing parent directories. All moves are checked before any is made. */
TARNEL_API bool tarnel_move_form_records(TarnelHandle* tarnel, const uint8_t* moves_ptr,
                                         size_t moves_len) TARNEL_NOEXCEPT;
/* One field's value as a FormValue message buffer (a secret in clear); {NULL, 0} with an
 * empty last error when there is no record at the path or no value for the field. */
TARNEL_API TarnelBuffer tarnel_get_form_field(const TarnelHandle* tarnel, const uint8_t* path_ptr,
                                              size_t path_len, const uint8_t* field_ptr,
                                              size_t field_len) TARNEL_NOEXCEPT;
/* Sets one field of a record, plain or with secret a secret value; the value's sensitivity
 * must match the field's kind, and the value the kind's rules. The record moves to its type's
 * latest revision. */
TARNEL_API bool tarnel_set_form_field(TarnelHandle* tarnel, const uint8_t* path_ptr,
                                      size_t path_len, const uint8_t* field_ptr, size_t field_len,
                                      const uint8_t* value_ptr, size_t value_len,
                                      bool secret) TARNEL_NOEXCEPT;

/* ---- Tarnel key slots and inspection ------------------------------------------------
 * Key slots let a password or a contact key unlock the tarnel's content key. A new slot's id
 * is the highest id in use plus one (1 for the first). New slots are written by the
 * next tarnel_commit; a removal rewrites the stored image at once. Removing a slot does not
 * change the content key: whoever already learned it, or kept an old copy of the image,
 * can still read what it held. */

/* Adds a password slot (each costs one Argon2id run); the new slot's id, or UINT64_MAX on
 * failure. */
TARNEL_API uint64_t tarnel_add_password(TarnelHandle* tarnel, const uint8_t* password_ptr,
                                        size_t password_len) TARNEL_NOEXCEPT;
/* Adds a contact slot for the public key; the new slot's id, or UINT64_MAX on failure. A
 * name (NULL pointer: none, whatever the length) must be 1 to 255 ASCII letters, digits, '_'
 * or '-'; it is checked only, not stored. */
TARNEL_API uint64_t tarnel_add_contact(TarnelHandle* tarnel,
                                       const ContactPublicKeyHandle* public_key,
                                       const uint8_t* name_ptr, size_t name_len) TARNEL_NOEXCEPT;
/* Removes a slot and rewrites the stored image without it. The last slot is never removed. */
TARNEL_API bool tarnel_delete_key(TarnelHandle* tarnel, uint64_t slot_id) TARNEL_NOEXCEPT;
/* The slots as a KeySlotList message buffer, in the handle's order. */
TARNEL_API TarnelBuffer tarnel_list_key_slots(const TarnelHandle* tarnel) TARNEL_NOEXCEPT;

/* Whether the newest commit carries owner signatures that verify, and the owner's
 * fingerprint, as an OwnerInspection message buffer. Never committed: both flags false. */
TARNEL_API TarnelBuffer tarnel_owner_inspection(const TarnelHandle* tarnel) TARNEL_NOEXCEPT;
/* Every page of the stored image, in file order, as a PageInspectionList message buffer. */
TARNEL_API TarnelBuffer tarnel_page_inspection(const TarnelHandle* tarnel) TARNEL_NOEXCEPT;
/* What a container file at a host path tells without a key (header, key directories and
 * their slots), as a FileInspection message buffer. The file lock is not taken. */
TARNEL_API TarnelBuffer tarnel_inspect_file(const uint8_t* path_ptr,
                                            size_t path_len) TARNEL_NOEXCEPT;

/* ---- Tarnel recovery ----------------------------------------------------------------
 * The analysis of a damaged container with its raw content key (at least 16 bytes): what of
 * it still reads, as a RecoveryReport message buffer (the entries that read back intact, how
 * many live files and links are intact or only partly readable, how many damaged records the
 * scan met, whether the newest contents tree read, and how many variables and form items came
 * back). The container's own signed commits are trusted where they verify; everything else
 * is found by scanning every page. Nothing is ever written to the image analysed. Damage is
 * never an error: it only changes the counts. The report also gives the newest signed commit
 * found anywhere in the image (a stale or damaged header never rolls it back), where each
 * tree came from (that commit, an older one where its own did not read, or the page scan),
 * every file and link of that commit that did not come back whole by path, and whether
 * everything it names came back whole (complete). */

/* The analysis of an image in memory. */
TARNEL_API TarnelBuffer tarnel_recovery_scan(const uint8_t* image_ptr, size_t image_len,
                                             const uint8_t* key_ptr,
                                             size_t key_len) TARNEL_NOEXCEPT;
/* The analysis of a container file at a host path, read in pieces (never whole into memory)
 * and without the file lock; a file that cannot be opened or read fails with that error. */
TARNEL_API TarnelBuffer tarnel_recovery_scan_path(const uint8_t* path_ptr, size_t path_len,
                                                  const uint8_t* key_ptr,
                                                  size_t key_len) TARNEL_NOEXCEPT;
/* The analysis of the handle's stored image (its last commit; staged changes are not on
 * disk) with its own key. A store that cannot be read gives a report of one corrupt record. */
TARNEL_API TarnelBuffer tarnel_recovery_report(const TarnelHandle* tarnel) TARNEL_NOEXCEPT;
/* The same analysis as UTF-8 text ("Recovery report", "Summary:", ...); with list set, the
 * intact entries are listed too, at most limit of them (0: all). */
TARNEL_API TarnelBuffer tarnel_recovery_report_render(const TarnelHandle* tarnel, bool list,
                                                      uint64_t limit) TARNEL_NOEXCEPT;
/* A new in-memory tarnel holding what of the image reads: every directory, file and symlink
 * the analysis finds intact (under the paths and modes of the contents tree of the commit it
 * builds on, where that tree reads), the variables and the form definitions and records,
 * committed once and signed with a copy of the given owner key. It keeps the image's tarnel
 * id and the given content key, and has no key slot: add one (tarnel_add_password) before
 * relying on anything but the raw key. */
TARNEL_API TarnelHandle* tarnel_recovery_salvage(
    const uint8_t* image_ptr, size_t image_len, const uint8_t* key_ptr, size_t key_len,
    const SigningKeyHandle* signing_key) TARNEL_NOEXCEPT;
/* The same salvage of a container file at a host path, read in pieces (never whole into
 * memory) and without the file lock; a file that cannot be opened or read fails with that
 * error. The new tarnel is in memory as above. */
TARNEL_API TarnelHandle* tarnel_recovery_salvage_path(
    const uint8_t* path_ptr, size_t path_len, const uint8_t* key_ptr, size_t key_len,
    const SigningKeyHandle* signing_key) TARNEL_NOEXCEPT;
/* The analysis and the salvage of a container file at a host path as the two above, with the
 * content key unlocked by a password from the file's own key slots, else from the copy of its
 * key directory kept in the default vault (opened with TARNEL_VAULT_PASSWORD), as the
 * vault-aware opens do; nothing is cached and the file is never read whole. The password must
 * be UTF-8. A password that opens no slot fails with the unlock's error. */
TARNEL_API TarnelBuffer tarnel_recovery_scan_path_password(const uint8_t* path_ptr, size_t path_len,
                                                           const uint8_t* password_ptr,
                                                           size_t password_len) TARNEL_NOEXCEPT;
TARNEL_API TarnelHandle* tarnel_recovery_salvage_path_password(
    const uint8_t* path_ptr, size_t path_len, const uint8_t* password_ptr, size_t password_len,
    const SigningKeyHandle* signing_key) TARNEL_NOEXCEPT;

/* ---- Tarnel runtime settings and statistics ----------------------------------------- */

/* The page cache's byte budget, bytes and pages held, hits and misses, as a CacheStats
 * message buffer. */
TARNEL_API TarnelBuffer tarnel_cache_stats(const TarnelHandle* tarnel) TARNEL_NOEXCEPT;
/* The import time counters (nanoseconds, in decimal) as an ImportStats message buffer. */
TARNEL_API TarnelBuffer tarnel_import_stats(const TarnelHandle* tarnel) TARNEL_NOEXCEPT;
/* Sets the import time counters to 0. */
TARNEL_API bool tarnel_reset_import_stats(TarnelHandle* tarnel) TARNEL_NOEXCEPT;
/* The workload profile and worker policy as a RuntimeOptions message buffer, rendered as
 * "interactive", "bulkimport", "readmostly", "extractmany" and "auto", "single",
 * "threads(N)". */
TARNEL_API TarnelBuffer tarnel_runtime_options(const TarnelHandle* tarnel) TARNEL_NOEXCEPT;
/* "auto", "single" or "threads" (with the thread count; 0 acts as 1). Applies to the next
 * operations of the handle. */
TARNEL_API bool tarnel_set_worker_policy(TarnelHandle* tarnel, const uint8_t* policy_ptr,
                                         size_t policy_len, uint64_t threads) TARNEL_NOEXCEPT;
/* "interactive", "bulk-import", "read-mostly" or "extract-many" ('_' for '-' too). Applies
 * to the next operations of the handle. */
TARNEL_API bool tarnel_set_workload_profile(TarnelHandle* tarnel, const uint8_t* profile_ptr,
                                            size_t profile_len) TARNEL_NOEXCEPT;
/* How far this process's long calls have got, as a WorkProgress message buffer: the files
 * and bytes that directory extractions and salvages set out to write (each call adds its
 * own once it knows them: an extraction when it starts, a salvage once its scan is done) and
 * those they finished. The counts only grow, from the start of the process. Unlike the
 * calls above it takes no handle and may be called from any thread at any time, also while
 * such a call runs on another: a host that runs one at a time and reads the counts before
 * it shows that call's progress by their differences. Cannot fail. */
TARNEL_API TarnelBuffer tarnel_work_progress(void) TARNEL_NOEXCEPT;

/* ---- Session agent -----------------------------------------------------------------
 * The per-user session agent is a background copy of the host program, started as
 * "PROGRAM __agent", that keeps content keys, the vault unlock secret and owner signing keys
 * in memory for a limited time (TTLs in seconds; 900 when an export names none) and drops
 * them when the machine sleeps. A host's __agent command must call vault_agent_serve before
 * anything else. vault_agent_start, vault_agent_put and vault_agent_begin_activity start an
 * agent when none runs; every other call only talks to a running agent and, with none, finds
 * nothing, lists nothing, caches nothing and succeeds. A tarnel id is exactly 16 bytes. A
 * vault path names the vault's local-vault.tnlx; every spelling of one vault's path (relative,
 * through a link) names the same entries. While the auto-open scope is off (see
 * vault_platform_*), the vault unlock secret and owner key calls fetch and cache nothing.
 * Client failures store the agent transport's own text. Buffers of fetched secrets hold
 * secrets: free them with buffer_free promptly. */

/* Runs the agent in the calling thread until it is stopped or has been idle; true when it
 * ended normally. */
TARNEL_API bool vault_agent_serve(void) TARNEL_NOEXCEPT;
/* Makes sure a compatible agent runs, replacing one that speaks another version. */
TARNEL_API bool vault_agent_start(void) TARNEL_NOEXCEPT;
/* Empties the running agent's cache and ends it; true with no agent. */
TARNEL_API bool vault_agent_stop(void) TARNEL_NOEXCEPT;
/* Whether a compatible agent answers; every failure counts as false. Does not touch the last
 * error. */
TARNEL_API bool vault_is_running(void) TARNEL_NOEXCEPT;
/* Makes the agent directory when missing and checks that it is a directory of the user's,
 * not a link, closed to everyone else. */
TARNEL_API bool vault_agent_verify_transport(void) TARNEL_NOEXCEPT;
/* An AgentSleepSupport message buffer: whether this machine tells the agent of sleep, so that
 * it clears its cache before it, and lets it hold off idle sleep during secret work. Asks
 * nothing of the agent. */
TARNEL_API TarnelBuffer vault_agent_sleep_support(void) TARNEL_NOEXCEPT;
/* Where the agent logs: the path of its log file (empty when there is none). */
TARNEL_API TarnelBuffer vault_agent_log_destination(void) TARNEL_NOEXCEPT;
/* The agent's log file: TARNEL_SESSION_AGENT_LOG, else the default location (empty without
 * a home directory). */
TARNEL_API TarnelBuffer vault_agent_log_path(void) TARNEL_NOEXCEPT;

/* Caches a content key under the tarnel id, without a path. */
TARNEL_API bool vault_agent_put(const uint8_t* id_ptr, size_t id_len, const uint8_t* key_ptr,
                                size_t key_len) TARNEL_NOEXCEPT;
/* The cached key, or {NULL, 0} with an empty last error when nothing is cached. */
TARNEL_API TarnelBuffer vault_agent_get(const uint8_t* id_ptr, size_t id_len) TARNEL_NOEXCEPT;
TARNEL_API bool vault_agent_forget(const uint8_t* id_ptr, size_t id_len) TARNEL_NOEXCEPT;
/* The cache entries as an AgentEntryList message buffer, in the agent's order: names are a
 * tarnel id's text, "read-only:" and a tarnel id's text (a content key unlocked by a contact,
 * which reopens the tarnel read-only only), "vault-unlock:" and a vault path, or
 * "owner-signing:", a vault path, a NUL byte and an owner name. Each entry carries its time
 * left until it expires unless used (time_left_known false when the running agent is of an
 * earlier version that does not tell). Key bytes are never listed. */
TARNEL_API TarnelBuffer vault_agent_list(void) TARNEL_NOEXCEPT;
/* Drops every entry of the running agent, the vault's keys included. */
TARNEL_API bool vault_forget_all(void) TARNEL_NOEXCEPT;

/* Caches the vault's unlock secret for ttl_seconds (0 is refused by the agent). */
TARNEL_API bool vault_agent_put_vault_unlock_key(const uint8_t* vault_ptr, size_t vault_len,
                                                 const uint8_t* secret_ptr, size_t secret_len,
                                                 uint64_t ttl_seconds) TARNEL_NOEXCEPT;
/* The cached unlock secret, or {NULL, 0} with an empty last error when none is cached. */
TARNEL_API TarnelBuffer vault_agent_get_vault_unlock_key(const uint8_t* vault_ptr,
                                                         size_t vault_len) TARNEL_NOEXCEPT;
TARNEL_API bool vault_agent_forget_vault_unlock_key(const uint8_t* vault_ptr,
                                                    size_t vault_len) TARNEL_NOEXCEPT;
/* Caches a copy of the owner's signing key pair for ttl_seconds; the handle stays the
 * caller's. The vault's own key is the owner "default". */
TARNEL_API bool vault_agent_put_owner_signing_key(const uint8_t* vault_ptr, size_t vault_len,
                                                  const uint8_t* owner_ptr, size_t owner_len,
                                                  const SigningKeyHandle* key,
                                                  uint64_t ttl_seconds) TARNEL_NOEXCEPT;
/* A new handle of the cached key pair, or NULL with an empty last error when none is cached. */
TARNEL_API SigningKeyHandle* vault_agent_get_owner_signing_key(const uint8_t* vault_ptr,
                                                               size_t vault_len,
                                                               const uint8_t* owner_ptr,
                                                               size_t owner_len) TARNEL_NOEXCEPT;
TARNEL_API bool vault_agent_forget_owner_signing_key(const uint8_t* vault_ptr, size_t vault_len,
                                                     const uint8_t* owner_ptr,
                                                     size_t owner_len) TARNEL_NOEXCEPT;

/* Tells the agent that this process does secret work of a kind: "open", "close",
 * "variables", "form", "recovery" or "vault" (exactly). Returns a guard even when no agent
 * could be told; the work goes on either way. */
TARNEL_API SecretActivityGuard* vault_agent_begin_activity(const uint8_t* kind_ptr,
                                                           size_t kind_len) TARNEL_NOEXCEPT;
/* Ends the activity (telling a running agent, once) and frees the guard. NULL is ignored.
 * Does not touch the last error. */
TARNEL_API void vault_agent_end_activity(SecretActivityGuard* guard) TARNEL_NOEXCEPT;

/* ---- Platform secret store ----------------------------------------------------------
 * The default vault's password kept in the user's platform secret store (the Secret Service
 * of the desktop session: gnome-keyring, KeePassXC, KWallet), so that the vault opens without
 * asking, and the auto-open scope: "off" (nothing of the vault is remembered, in the store or
 * in the session agent), "vault" (the vault's unlock material may be remembered) or "tarnels"
 * (as vault, and the host may auto-open tarnels too). The scope is kept in the vault directory
 * and overridden by TARNEL_PLATFORM_SECRET_STORE ("auto" or "disabled" and their synonyms).
 * Without a session bus the store is unavailable: its calls fail, and nothing is ever written
 * anywhere else instead. With the scope off, putting succeeds without storing and getting
 * finds nothing. */

/* Stores the password (UTF-8 text), replacing the one stored. */
TARNEL_API bool vault_platform_put_password(const uint8_t* password_ptr,
                                            size_t password_len) TARNEL_NOEXCEPT;
/* The stored password; {NULL, 0} with an empty last error when there is none. */
TARNEL_API TarnelBuffer vault_platform_get_password(void) TARNEL_NOEXCEPT;
/* Deletes the stored password, whatever the scope; none stored is success. */
TARNEL_API bool vault_platform_forget_password(void) TARNEL_NOEXCEPT;
/* Sets the scope to "vault". */
TARNEL_API bool vault_platform_enable(void) TARNEL_NOEXCEPT;
/* Sets the scope to "off": deletes the stored password and makes a running session agent
 * forget the vault's keys first. */
TARNEL_API bool vault_platform_disable(void) TARNEL_NOEXCEPT;
/* Whether the scope is off. The one export whose failure value is true: a scope that cannot
 * be read counts as off, with the error stored. */
TARNEL_API bool vault_platform_disabled(void) TARNEL_NOEXCEPT;
/* Sets the scope: "off", "vault" or "tarnels", exactly; "off" as vault_platform_disable. */
TARNEL_API bool vault_platform_set_scope(const uint8_t* scope_ptr,
                                         size_t scope_len) TARNEL_NOEXCEPT;
/* The store's item name (the default container's canonical path), backend, whether it can be
 * reached now, whether it is disabled and the scope, as a PlatformStatus message buffer. */
TARNEL_API TarnelBuffer vault_platform_status(void) TARNEL_NOEXCEPT;

/* ---- Vault-aware tarnels -------------------------------------------------------------
 * Tarnel files opened and created through the local vault. The local vault handle comes from
 * vault_local: a fixed non-NULL value that owns nothing (vault_free accepts it and does
 * nothing; it is no VaultDirectoryHandle), usable from any number of threads at once.
 *
 * Commits are signed with the vault's "default" owner signing key where no signing key is
 * passed: it is taken from the session agent, else from the vault opened with the password
 * in the platform secret store, the agent's cached vault password or TARNEL_VAULT_PASSWORD,
 * skipping stale ones ("vault unavailable: vault owner signing key is unavailable; open or
 * initialize the vault first" when none works). No vault is ever created here. When a file's
 * own key slots do not open with a password, the copy of its key directory kept in the vault
 * is tried, the vault being opened with TARNEL_VAULT_PASSWORD; when both fail, the first
 * failure is reported.
 *
 * The returned tarnel handles hold the file's lock until tarnel_free: a second writer, in
 * this process or another, is refused. Each tarnel_commit writes only what changed. The
 * content key is cached in the session agent under the tarnel's id for 900 seconds (an agent
 * is started if needed), except with the auto-open scope "off" and for a tarnel created for
 * a contact; caching is best-effort and never fails an open or a create.
 *
 * Path texts are UTF-8 without NUL bytes ("invalid vault input" otherwise). Passwords must be
 * UTF-8 ("invalid input: password must be UTF-8 text"); they and content keys are copied into
 * secure memory, and the copies destroyed before the export returns. Raw content keys must be
 * at least 16 bytes. Key handle arguments are borrowed. */

/* The local vault; never fails and leaves the last error as it was. */
typedef struct LocalVaultHandle LocalVaultHandle;
TARNEL_API LocalVaultHandle* vault_local(void) TARNEL_NOEXCEPT;
/* Does nothing, for any value, NULL included. */
TARNEL_API void vault_free(LocalVaultHandle* vault) TARNEL_NOEXCEPT;

/* Opens a tarnel file writable through one of its password slots (or the vault's copy of its
 * key directory), signed with the vault's default owner signing key. */
TARNEL_API TarnelHandle* vault_open_tarnel_password(LocalVaultHandle* vault,
                                                    const uint8_t* path_ptr, size_t path_len,
                                                    const uint8_t* password_ptr,
                                                    size_t password_len) TARNEL_NOEXCEPT;
/* Opens a tarnel file writable with its raw content key, signed with a copy of signing_key. */
TARNEL_API TarnelHandle* vault_open_tarnel_content_key(
    LocalVaultHandle* vault, const uint8_t* path_ptr, size_t path_len, const uint8_t* key_ptr,
    size_t key_len, const SigningKeyHandle* signing_key) TARNEL_NOEXCEPT;
/* Creates a tarnel file (nothing may be at the path) with a random content key behind one
 * password slot, committed once and signed with the vault's default owner signing key. */
TARNEL_API TarnelHandle* vault_create_tarnel_password(LocalVaultHandle* vault,
                                                      const uint8_t* path_ptr, size_t path_len,
                                                      const uint8_t* password_ptr,
                                                      size_t password_len) TARNEL_NOEXCEPT;
/* As vault_create_tarnel_password, staged: nothing is committed and nothing is at the path
 * until the caller's own tarnel_commit (the tarnel's first, with whatever was added) and then
 * tarnel_publish_created. The password slot is derived meanwhile; the first commit waits for
 * it. Freed before it is published, the handle leaves nothing behind. */
TARNEL_API TarnelHandle* vault_create_tarnel_password_staged(LocalVaultHandle* vault,
                                                             const uint8_t* path_ptr,
                                                             size_t path_len,
                                                             const uint8_t* password_ptr,
                                                             size_t password_len) TARNEL_NOEXCEPT;
/* Creates a tarnel file whose content key is the given key, with no key slot. */
TARNEL_API TarnelHandle* vault_create_tarnel_content_key(
    LocalVaultHandle* vault, const uint8_t* path_ptr, size_t path_len, const uint8_t* key_ptr,
    size_t key_len, const SigningKeyHandle* signing_key) TARNEL_NOEXCEPT;
/* Creates a tarnel file with one contact slot for the public key. The access name is
 * optional: NULL means none whatever the length; otherwise it must be UTF-8 ("invalid
 * contact name") and a valid key-slot name; it is checked, not stored. Nothing is cached. */
TARNEL_API TarnelHandle* vault_create_tarnel_contact(
    LocalVaultHandle* vault, const uint8_t* path_ptr, size_t path_len,
    const ContactPublicKeyHandle* public_key, const uint8_t* name_ptr, size_t name_len,
    const SigningKeyHandle* signing_key) TARNEL_NOEXCEPT;
/* As vault_create_tarnel_contact, staged as vault_create_tarnel_password_staged is: nothing is
 * at the path until the caller's first tarnel_commit and tarnel_publish_created. */
TARNEL_API TarnelHandle* vault_create_tarnel_contact_staged(
    LocalVaultHandle* vault, const uint8_t* path_ptr, size_t path_len,
    const ContactPublicKeyHandle* public_key, const uint8_t* name_ptr, size_t name_len,
    const SigningKeyHandle* signing_key) TARNEL_NOEXCEPT;
/* Asks a running agent to forget the content key cached for the tarnel file at the path (its
 * id is read from the header; "invalid vault path" for a bad path text). Open handles stay
 * usable. With no agent running it succeeds and does nothing. */
TARNEL_API bool vault_close_tarnel(LocalVaultHandle* vault, const uint8_t* path_ptr,
                                   size_t path_len) TARNEL_NOEXCEPT;
/* Asks a running agent to forget every entry, the vault's keys included ("io error: ..." on
 * failure). With no agent running it succeeds. */
TARNEL_API bool vault_close_all(LocalVaultHandle* vault) TARNEL_NOEXCEPT;
/* Unlocks the tarnel file's content key with the password (file, else the vault's copy of its
 * key directory) and caches it for ttl_seconds; no handle is made. A wrong password caches
 * nothing; a failure to cache fails the call; with the auto-open scope "off" it succeeds and
 * caches nothing. */
TARNEL_API bool vault_cache_tarnel_password(LocalVaultHandle* vault, const uint8_t* path_ptr,
                                            size_t path_len, const uint8_t* password_ptr,
                                            size_t password_len,
                                            uint64_t ttl_seconds) TARNEL_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TARNEL_TARNEL_H */
