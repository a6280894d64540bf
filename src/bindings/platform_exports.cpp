// The platform store exports: the default vault's password in the platform secret store, and
// the auto-open scope that decides whether anything of the vault may be remembered.

#include "bindings/arguments.h"
#include "bindings/buffers.h"
#include "bindings/envelope.h"
#include "bindings/last_error.h"
#include "bindings/results.h"
#include "proto/bindings.pb.h"
#include "vault_api/platform_secret_store.h"

namespace {

using tarnel::bindings::bool_result;
using tarnel::bindings::failed_buffer;
using tarnel::bindings::set_error;

// Every export here fetches the store through this function, so the file keeps no store state of
// its own between calls.
const tarnel::vault::PlatformSecretStore& store() {
  return tarnel::vault::default_platform_secret_store();
}

}  // namespace

extern "C" {

// The password reaches the store only as the secure copy made here; the host keeps ownership of
// its own bytes.
TARNEL_API bool vault_platform_put_password(const uint8_t* password_ptr,
                                            size_t password_len) noexcept {
  auto bytes = tarnel::bindings::byte_argument(password_ptr, password_len);
  if (!bytes) {
    set_error("password pointer is null");
    return false;
  }
  auto password = tarnel::bindings::password_copy(*bytes);
  // No text is set on this path, unlike the null pointer case above; the last error is whatever
  // password_copy left.
  if (!password) return false;
  return bool_result(store().put_platform_vault_password(*password));
}

// The store's answer has two layers: the outer one says whether the lookup worked, the inner one
// whether a password exists. A host that gets no buffer tells the two cases apart by the last
// error.
TARNEL_API TarnelBuffer vault_platform_get_password(void) noexcept {
  auto password = store().get_platform_vault_password();
  if (!password) return failed_buffer(password.error());
  if (!*password) {
    // No password stored is no failure: nothing to return, and no error.
    tarnel::bindings::clear_error();
    return tarnel::bindings::kFailedBuffer;
  }
  // The first dereference opens the result and the arrow opens the optional inside it; both were
  // checked above.
  return tarnel::bindings::secure_bytes_buffer((*password)->bytes());
}

TARNEL_API bool vault_platform_forget_password(void) noexcept {
  return bool_result(store().forget_platform_vault_password());
}

TARNEL_API bool vault_platform_enable(void) noexcept {
  return bool_result(store().enable_platform_secret_store());
}

TARNEL_API bool vault_platform_disable(void) noexcept {
  return bool_result(store().disable_platform_secret_store());
}

// A return of true has two meanings, disabled or unable to tell. Only the last error separates
// them: it is cleared after a real answer and set after a failure.
TARNEL_API bool vault_platform_disabled(void) noexcept {
  auto disabled = store().platform_secret_store_disabled();
  if (!disabled) {
    // When the question itself fails, the store counts as disabled: nothing is remembered.
    set_error(disabled.error());
    return true;
  }
  tarnel::bindings::clear_error();
  return *disabled;
}

TARNEL_API bool vault_platform_set_scope(const uint8_t* scope_ptr, size_t scope_len) noexcept {
  auto text = tarnel::bindings::text_argument(scope_ptr, scope_len);
  if (!text) {
    set_error("invalid auto-open scope");
    return false;
  }
  // The word is resolved before the store is touched, so a refused scope leaves the stored one as
  // it was.
  auto scope = tarnel::vault::auto_open_scope_from_word(*text);
  if (!scope) {
    set_error("scope must be off, vault, or tarnels");
    return false;
  }
  return bool_result(store().set_auto_open_scope(*scope));
}

// The scope travels as a word rather than a number, so the host reads back the same kind of text
// that vault_platform_set_scope takes. The message is filled only once the status is known to be
// good.
TARNEL_API TarnelBuffer vault_platform_status(void) noexcept {
  auto status = store().platform_secret_store_status();
  if (!status) return failed_buffer(status.error());
  tarnel::bindings_proto::PlatformStatus message;
  message.set_available(status->available);
  message.set_disabled(status->disabled);
  message.set_scope(std::string(tarnel::vault::auto_open_scope_word(status->scope)));
  message.set_backend(status->backend);
  message.set_item_name(status->item_name);
  return tarnel::bindings::protobuf_buffer(message);
}

}  // extern "C"
