// The tarnel lifecycle exports: creating and opening in-memory tarnels, committing, taking
// the stored image out, identity and size, the owner signing key, and freeing.

#include <span>
#include <utility>
#include <vector>

#include "bindings/arguments.h"
#include "bindings/buffers.h"
#include "bindings/key_handles.h"
#include "bindings/last_error.h"
#include "bindings/results.h"
#include "bindings/tarnel_handle.h"
#include "page_api/secure_vec.h"
#include "tarnel_api/file_format/header.h"

namespace {

using tarnel::Error;
using tarnel::Result;
using tarnel::bindings::byte_argument;
using tarnel::bindings::content_key_length_ok;
using tarnel::bindings::failed_buffer;
using tarnel::bindings::handle_result;
using tarnel::bindings::kTarnelHandleNull;
using tarnel::bindings::options_argument;
using tarnel::bindings::password_copy;
using tarnel::bindings::set_error;
using tarnel::engine::Tarnel;
using tarnel::engine::TarnelProtection;
using tarnel::keys::OwnerSigningKeyPair;
using tarnel::page_api::SecureVec;
using tarnel::storage::TarnelOptions;

constexpr const char* kAllocationFailed = "secure tarnel allocation failed";
constexpr const char* kSigningKeyNull = "signing key handle is null";
// Shared by the password, contact and path opens, where one text stands for either argument being
// refused.
constexpr const char* kInvalidTarnelInput = "invalid tarnel input";

// Last step of tarnel_create and tarnel_create_with_options. On success the tarnel is moved out of
// its result into a new handle, which the host owns until it calls tarnel_free.
TarnelHandle* create_raw(std::span<const uint8_t> key, const TarnelOptions& options) {
  // Nothing calls set_error on this return, so the length check has to store its own refusal. The
  // exports below rely on it in the same way.
  if (!content_key_length_ok(key)) return nullptr;
  // The only failures here are the secure heap and the random source, both reported alike.
  auto created = Tarnel::try_create_with_options(key, options);
  if (!created) {
    set_error(kAllocationFailed);
    return nullptr;
  }
  return tarnel::bindings::new_handle<TarnelHandle>(std::move(*created));
}

TarnelHandle* open_raw(std::span<const uint8_t> image, std::span<const uint8_t> key,
                       const TarnelOptions& options) {
  // The vector is a copy of the image, handed over to the tarnel, so the tarnel does not go on
  // pointing into the host's buffer after the call.
  return handle_result<TarnelHandle>(Tarnel::open_bytes_with_key_options(
      std::vector<uint8_t>(image.begin(), image.end()), key, options));
}

// The path of a tarnel file to open; none for an empty one, which names no file.
std::optional<std::string> file_path_argument(const uint8_t* ptr, size_t len) {
  // A refused path and an empty one both come back as none, and nothing is stored here for the
  // empty one, so each caller has to store a message.
  auto path = tarnel::bindings::host_path_argument(ptr, len);
  if (!path || path->empty()) return std::nullopt;
  return path;
}

// A file opened read-only and without its lock: the handle reads its pages from the file as it
// needs them, within its cache, whatever the file's size, and never commits.
TarnelHandle* open_path_read_only(const std::string& path, tarnel::engine::TarnelOpen how) {
  // The way of unlocking arrives ready-made and is moved on, which lets the key, password and
  // contact exports share this step.
  return handle_result<TarnelHandle>(Tarnel::open_file_opened(path, std::move(how)));
}

// A new tarnel with one slot, committed once and signed by a freshly generated key that only
// the tarnel keeps (as its own copy).
TarnelHandle* create_with_slot(TarnelProtection protection) {
  // The signing key comes first, so a failure to generate it returns before any tarnel exists. The
  // pair is a local that ends with this call, while the protection is moved into the tarnel.
  auto owner = OwnerSigningKeyPair::generate();
  if (!owner) {
    set_error(owner.error());
    return nullptr;
  }
  return handle_result<TarnelHandle>(Tarnel::create_in_memory(std::move(protection), *owner));
}

}  // namespace

extern "C" {

// Checks the pointer alone and leaves the key's length to create_raw, which runs with default
// options.
TARNEL_API TarnelHandle* tarnel_create(const uint8_t* key_ptr, size_t key_len) noexcept {
  auto key = byte_argument(key_ptr, key_len);
  if (!key) {
    set_error("key pointer is null");
    return nullptr;
  }
  return create_raw(*key, TarnelOptions{});
}

// The same path as tarnel_create, with options read from the host's texts and numbers. Refusals
// come in a fixed order: key pointer, key length, options.
TARNEL_API TarnelHandle* tarnel_create_with_options(
    const uint8_t* key_ptr, size_t key_len, const uint8_t* cache_mode_ptr, size_t cache_mode_len,
    uint64_t cache_bytes, const uint8_t* workload_ptr, size_t workload_len,
    const uint8_t* worker_policy_ptr, size_t worker_policy_len, uint64_t worker_threads) noexcept {
  auto key = byte_argument(key_ptr, key_len);
  if (!key) {
    set_error("key pointer is null");
    return nullptr;
  }
  // create_raw checks the length again. Checking here as well means that a call with both a bad
  // key length and bad options reports the key.
  if (!content_key_length_ok(*key)) return nullptr;
  auto options =
      options_argument(cache_mode_ptr, cache_mode_len, cache_bytes, workload_ptr, workload_len,
                       worker_policy_ptr, worker_policy_len, worker_threads);
  // options_argument has to have stored its refusal, as nothing is added here.
  if (!options) return nullptr;
  return create_raw(*key, *options);
}

// Protects the tarnel with a content key and signs with the host's own key instead of a generated
// one. The signing key handle is only read, so the host still owns it and must free it itself.
TARNEL_API TarnelHandle* tarnel_create_with_signing_key(
    const uint8_t* key_ptr, size_t key_len, const SigningKeyHandle* signing_key) noexcept {
  auto key = byte_argument(key_ptr, key_len);
  if (!key) {
    set_error("content key pointer is null");
    return nullptr;
  }
  if (signing_key == nullptr) {
    set_error(kSigningKeyNull);
    return nullptr;
  }
  if (!content_key_length_ok(*key)) return nullptr;
  // The secret is copied into secure memory only after the cheaper checks have passed. That copy
  // is then moved into the protection, so this function keeps none.
  auto secure = SecureVec::try_from_slice(*key);
  if (!secure) {
    set_error(secure.error());
    return nullptr;
  }
  return handle_result<TarnelHandle>(
      Tarnel::create_in_memory(TarnelProtection::key(std::move(*secure)), signing_key->value));
}

// Creates the tarnel through create_with_slot, so the host supplies no signing key. An absent
// password pointer is reported here, while password_copy reports its own refusals.
TARNEL_API TarnelHandle* tarnel_create_password(const uint8_t* password_ptr,
                                                size_t password_len) noexcept {
  auto bytes = byte_argument(password_ptr, password_len);
  if (!bytes) {
    set_error("password pointer is null");
    return nullptr;
  }
  auto password = password_copy(*bytes);
  if (!password) return nullptr;
  return create_with_slot(TarnelProtection::password(*password));
}

// Needs just the public half of the contact's key, read from a handle that stays with the host.
// Opening the image again goes through tarnel_open_contact, which takes the ContactKeyHandle.
TARNEL_API TarnelHandle* tarnel_create_contact(const ContactPublicKeyHandle* public_key) noexcept {
  if (public_key == nullptr) {
    set_error("contact public key handle is null");
    return nullptr;
  }
  return create_with_slot(TarnelProtection::contact(std::nullopt, public_key->value));
}

// Opens an image held in memory with a raw content key and default options. Both pointers are
// looked at before either is refused, so one message serves for both.
TARNEL_API TarnelHandle* tarnel_open(const uint8_t* image_ptr, size_t image_len,
                                     const uint8_t* key_ptr, size_t key_len) noexcept {
  auto key = byte_argument(key_ptr, key_len);
  auto image = byte_argument(image_ptr, image_len);
  if (!key || !image) {
    set_error("archive or key pointer is null");
    return nullptr;
  }
  // Tested before open_raw copies the image, so a key of the wrong length does not cost a copy of
  // a large image.
  if (!content_key_length_ok(*key)) return nullptr;
  return open_raw(*image, *key, TarnelOptions{});
}

// As tarnel_open, with the options checked last. All the refusals here come before the image is
// copied.
TARNEL_API TarnelHandle* tarnel_open_with_options(
    const uint8_t* image_ptr, size_t image_len, const uint8_t* key_ptr, size_t key_len,
    const uint8_t* cache_mode_ptr, size_t cache_mode_len, uint64_t cache_bytes,
    const uint8_t* workload_ptr, size_t workload_len, const uint8_t* worker_policy_ptr,
    size_t worker_policy_len, uint64_t worker_threads) noexcept {
  auto key = byte_argument(key_ptr, key_len);
  auto image = byte_argument(image_ptr, image_len);
  if (!key || !image) {
    set_error("archive or key pointer is null");
    return nullptr;
  }
  if (!content_key_length_ok(*key)) return nullptr;
  auto options =
      options_argument(cache_mode_ptr, cache_mode_len, cache_bytes, workload_ptr, workload_len,
                       worker_policy_ptr, worker_policy_len, worker_threads);
  if (!options) return nullptr;
  return open_raw(*image, *key, *options);
}

// Works in three steps that must keep their order: open the image with the password, generate a
// fresh signing key, then install it and wrap the tarnel in a handle.
TARNEL_API TarnelHandle* tarnel_open_password(const uint8_t* image_ptr, size_t image_len,
                                              const uint8_t* password_ptr,
                                              size_t password_len) noexcept {
  auto password_bytes = byte_argument(password_ptr, password_len);
  auto image = byte_argument(image_ptr, image_len);
  if (!password_bytes || !image) {
    set_error(kInvalidTarnelInput);
    return nullptr;
  }
  // Copied before the image is, so a refused password ends the call early. The message is
  // password_copy's own.
  auto password = password_copy(*password_bytes);
  if (!password) return nullptr;
  auto opened =
      Tarnel::open_with_password(std::vector<uint8_t>(image->begin(), image->end()), *password);
  if (!opened) {
    set_error(opened.error());
    return nullptr;
  }
  // Commits through this handle are signed by a key of its own, not by whatever the open left.
  auto owner = OwnerSigningKeyPair::generate();
  // The tarnel is already open at this point, but no handle exists yet. Returning here destroys
  // it, and the host has nothing to free.
  if (!owner) {
    set_error(owner.error());
    return nullptr;
  }
  // Installed before the handle is made, so the host cannot commit through a handle that still
  // lacks its own signing key.
  opened->install_owner_signing_key(std::move(*owner));
  return tarnel::bindings::new_handle<TarnelHandle>(std::move(*opened));
}

// The contact key is lent for the length of the call and the image is copied. No signing key is
// installed here, unlike in tarnel_open_password.
TARNEL_API TarnelHandle* tarnel_open_contact(const uint8_t* image_ptr, size_t image_len,
                                             const ContactKeyHandle* key) noexcept {
  auto image = byte_argument(image_ptr, image_len);
  if (!image || key == nullptr) {
    set_error(kInvalidTarnelInput);
    return nullptr;
  }
  return handle_result<TarnelHandle>(
      Tarnel::open_with_contact(std::vector<uint8_t>(image->begin(), image->end()), key->value));
}

// Opens by path, so no image bytes cross the interface. The key is copied to secure memory and
// moved into the TarnelOpen, since the tarnel goes on reading pages after this call returns.
TARNEL_API TarnelHandle* tarnel_open_path(const uint8_t* path_ptr, size_t path_len,
                                          const uint8_t* key_ptr, size_t key_len) noexcept {
  auto path = file_path_argument(path_ptr, path_len);
  auto key = byte_argument(key_ptr, key_len);
  if (!path || !key) {
    set_error(kInvalidTarnelInput);
    return nullptr;
  }
  if (!content_key_length_ok(*key)) return nullptr;
  auto secure = SecureVec::try_from_slice(*key);
  if (!secure) {
    set_error(secure.error());
    return nullptr;
  }
  return open_path_read_only(*path, tarnel::engine::TarnelOpen::key(std::move(*secure)));
}

// The password form of tarnel_open_path. The path and the password pointer are checked first, and
// then the password is copied, with password_copy storing its own refusal.
TARNEL_API TarnelHandle* tarnel_open_path_password(const uint8_t* path_ptr, size_t path_len,
                                                   const uint8_t* password_ptr,
                                                   size_t password_len) noexcept {
  auto path = file_path_argument(path_ptr, path_len);
  auto password_bytes = byte_argument(password_ptr, password_len);
  if (!path || !password_bytes) {
    set_error(kInvalidTarnelInput);
    return nullptr;
  }
  auto password = password_copy(*password_bytes);
  if (!password) return nullptr;
  return open_path_read_only(*path, tarnel::engine::TarnelOpen::password(*password));
}

// The contact form of tarnel_open_path. It cannot move the pair out of the const handle, so it
// builds a second one from the private key record.
TARNEL_API TarnelHandle* tarnel_open_path_contact(const uint8_t* path_ptr, size_t path_len,
                                                  const ContactKeyHandle* key) noexcept {
  auto path = file_path_argument(path_ptr, path_len);
  if (!path || key == nullptr) {
    set_error(kInvalidTarnelInput);
    return nullptr;
  }
  // The handle keeps a pair of its own.
  auto record = key->value.private_key_record();
  // The record is a short-lived step between the two pairs: it is moved straight into the new one,
  // and each conversion can fail with an error of its own.
  if (!record) {
    set_error(record.error());
    return nullptr;
  }
  auto pair = tarnel::keys::ContactKeyPair::from_private_key_record(std::move(*record));
  if (!pair) {
    set_error(pair.error());
    return nullptr;
  }
  return open_path_read_only(*path, tarnel::engine::TarnelOpen::contact(std::move(*pair)));
}

// Returns true once the commit has succeeded; on false the reason is in the last error.
TARNEL_API bool tarnel_commit(TarnelHandle* tarnel) noexcept {
  if (tarnel == nullptr) {
    set_error(kTarnelHandleNull);
    return false;
  }
  return tarnel::bindings::bool_result(tarnel->value.commit());
}

TARNEL_API bool tarnel_publish_created(TarnelHandle* tarnel) noexcept {
  if (tarnel == nullptr) {
    set_error(kTarnelHandleNull);
    return false;
  }
  return tarnel::bindings::bool_result(tarnel->value.publish_created_file());
}

// Ends the handle together with the tarnel inside it. The host must not pass the pointer to any
// export afterwards.
TARNEL_API void tarnel_free(TarnelHandle* tarnel) noexcept {
  tarnel::bindings::free_handle(tarnel);
}

// Asks for the length, allocates a buffer of that size and reads the image into it. On success the
// buffer belongs to the host, which has to release it.
TARNEL_API TarnelBuffer tarnel_to_bytes(const TarnelHandle* tarnel) noexcept {
  if (tarnel == nullptr) return failed_buffer(kTarnelHandleNull);
  // Read straight into the caller's buffer: a large image is held twice at most, never three
  // times.
  auto len = tarnel->value.stored_length();
  if (!len) return failed_buffer(len.error());
  // Guards the cast below. Where size_t has 32 bits, a length of 4294967306 would be cut to 10 and
  // the buffer would be far too small; where it has 64 bits the test does not fire.
  if (*len > SIZE_MAX) return failed_buffer(tarnel::Error::security_limit("image too large"));
  TarnelBuffer out = tarnel::bindings::allocate_buffer(static_cast<size_t>(*len));
  // The reader is never handed an empty buffer.
  if (out.len > 0) {
    if (auto read = tarnel->value.read_stored_image({out.ptr, out.len}); !read) {
      // The buffer has not reached the host yet, so it must be released here or it would leak.
      tarnel::bindings::release_buffer(out.ptr, out.len);
      return failed_buffer(read.error());
    }
  }
  // Cleared last, once nothing more can fail, so a message left by an earlier call is not taken
  // for a failure of this one.
  tarnel::bindings::clear_error();
  return out;
}

// Reports the version this library's header code is built with and looks at no tarnel. It cannot
// fail, yet it still clears the last error as the other exports do on success.
TARNEL_API uint16_t tarnel_format_version(void) noexcept {
  tarnel::bindings::clear_error();
  return tarnel::file_format::kHeaderVersion;
}

// Reads the version from an image's bytes without a key or a handle. Zero stands for failure, with
// the reason in the last error.
TARNEL_API uint16_t tarnel_probe_format_version(const uint8_t* image_ptr,
                                                size_t image_len) noexcept {
  auto image = byte_argument(image_ptr, image_len);
  if (!image) {
    set_error("tarnel bytes pointer is null");
    return 0;
  }
  auto version = tarnel::file_format::probe_tarnel_format_version(*image);
  if (!version) {
    set_error(version.error());
    return 0;
  }
  tarnel::bindings::clear_error();
  return *version;
}

TARNEL_API TarnelBuffer tarnel_id(const TarnelHandle* tarnel) noexcept {
  if (tarnel == nullptr) return failed_buffer(kTarnelHandleNull);
  return tarnel::bindings::bytes_buffer(tarnel->value.tarnel_id().bytes());
}

// Needs no signing or unlocking argument, as it writes out the stored image of a tarnel that is
// already open.
TARNEL_API bool tarnel_write_new_file(const TarnelHandle* tarnel, const uint8_t* path_ptr,
                                      size_t path_len) noexcept {
  if (tarnel == nullptr) {
    set_error(kTarnelHandleNull);
    return false;
  }
  auto path = tarnel::bindings::host_path_argument(path_ptr, path_len);
  if (!path) {
    set_error(Error::invalid_input("invalid host path"));
    return false;
  }
  auto written = tarnel->value.write_stored_image_to_new_file(*path);
  if (!written) {
    set_error(written.error());
    return false;
  }
  tarnel::bindings::clear_error();
  return true;
}

// Zero is the return value for a failure, so the host should look at the last error before taking
// it as a size.
TARNEL_API uint64_t tarnel_storage_len(const TarnelHandle* tarnel) noexcept {
  if (tarnel == nullptr) {
    set_error(kTarnelHandleNull);
    return 0;
  }
  auto len = tarnel->value.storage_len();
  if (!len) {
    set_error(len.error());
    return 0;
  }
  tarnel::bindings::clear_error();
  return *len;
}

TARNEL_API bool tarnel_set_owner_signing_key(TarnelHandle* tarnel,
                                             const SigningKeyHandle* signing_key) noexcept {
  if (tarnel == nullptr) {
    set_error(kTarnelHandleNull);
    return false;
  }
  if (signing_key == nullptr) {
    set_error(kSigningKeyNull);
    return false;
  }
  // The handle is const and stays with the host, so the tarnel gets a clone. If cloning fails, the
  // call returns before the install and the tarnel keeps the key it had.
  auto copy = signing_key->value.try_clone();
  if (!copy) {
    set_error(copy.error());
    return false;
  }
  tarnel->value.install_owner_signing_key(std::move(*copy));
  tarnel::bindings::clear_error();
  return true;
}

}  // extern "C"
