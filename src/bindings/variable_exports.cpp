// The tarnel variable exports: setting plain and secret variables, reading plain ones, their
// sensitivity, deleting, listing and moving.

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/arguments.h"
#include "bindings/buffers.h"
#include "bindings/envelope.h"
#include "bindings/last_error.h"
#include "bindings/messages.h"
#include "bindings/results.h"
#include "bindings/tarnel_handle.h"

namespace {

using tarnel::bindings::bool_result;
using tarnel::bindings::failed_buffer;
using tarnel::bindings::kTarnelHandleNull;
using tarnel::bindings::set_error;
using tarnel::bindings::text_argument;
using tarnel::model::VariableName;

// Used by name_argument for text that cannot be read at all. A readable name that breaks the
// naming rules gets VariableName's own error instead.
constexpr const char* kInvalidVariableName = "invalid variable name";

// The canonical name of a text, or its refusal stored.
std::optional<VariableName> variable_name(std::string_view text) {
  // Names pass through here before they reach the tarnel, so a lookup uses the same canonical form
  // that was stored when the variable was set.
  auto name = VariableName::create(text);
  if (!name) {
    set_error(name.error());
    return std::nullopt;
  }
  return std::move(*name);
}

// The canonical name of a name argument: the literal for a NULL pointer or invalid UTF-8, the
// name's own refusal otherwise.
std::optional<VariableName> name_argument(const uint8_t* ptr, size_t len) {
  auto text = text_argument(ptr, len);
  // Two kinds of refusal are kept apart: unreadable text gets the fixed message here, and a
  // readable but unacceptable name is reported by variable_name. Either way the error is stored
  // before none is returned.
  if (!text) {
    set_error(kInvalidVariableName);
    return std::nullopt;
  }
  return variable_name(*text);
}

}  // namespace

extern "C" {

// Checks the handle, reads both texts, makes the name canonical, and then takes the plain or the
// secret route. The variable is not touched until all the checks have passed.
TARNEL_API bool tarnel_set_variable(TarnelHandle* tarnel, const uint8_t* name_ptr, size_t name_len,
                                    const uint8_t* value_ptr, size_t value_len,
                                    bool secret) noexcept {
  if (tarnel == nullptr) return tarnel::bindings::null_tarnel_handle();
  // The value is checked in the caller's buffer: a secret is never copied to ordinary memory.
  auto name_text = text_argument(name_ptr, name_len);
  auto value = text_argument(value_ptr, value_len);
  // One message covers both texts. The name's own rules are applied in the next step, so a bad
  // value is reported ahead of a name that is readable but not allowed.
  if (!name_text || !value) {
    set_error("invalid variable input");
    return false;
  }
  auto name = variable_name(*name_text);
  if (!name) return false;
  // Plain values leave here. What follows handles secrets alone.
  if (!secret) return bool_result(tarnel->value.set_variable(*name, *value));
  // The one copy made here of a secret goes into secure memory. A failed copy must have stored its
  // own error, as nothing is added on return.
  auto secure = tarnel::bindings::secret_value_copy(*value);
  if (!secure) return false;
  return bool_result(tarnel->value.set_secret_variable(*name, *secure));
}

// Has three outcomes: the text, absence, or failure. Absence and failure return the same
// kFailedBuffer, so the host tells them apart by whether a last error is set.
TARNEL_API TarnelBuffer tarnel_get_variable(const TarnelHandle* tarnel, const uint8_t* name_ptr,
                                            size_t name_len) noexcept {
  if (tarnel == nullptr) return failed_buffer(kTarnelHandleNull);
  auto name = name_argument(name_ptr, name_len);
  // name_argument has already stored the reason, so the bare constant is returned and that message
  // is left in place.
  if (!name) return tarnel::bindings::kFailedBuffer;
  auto value = tarnel->value.get_variable(*name);
  // The result wraps an optional. This test catches a failed lookup, the next one a variable that
  // does not exist, and the double dereference at the end reaches the text.
  if (!value) return failed_buffer(value.error());
  if (!*value) {
    // Absence is an answer, not a failure.
    tarnel::bindings::clear_error();
    return tarnel::bindings::kFailedBuffer;
  }
  return tarnel::bindings::text_buffer(**value);
}

// Needs the name alone, whether the variable is plain or secret.
TARNEL_API bool tarnel_delete_variable(TarnelHandle* tarnel, const uint8_t* name_ptr,
                                       size_t name_len) noexcept {
  if (tarnel == nullptr) return tarnel::bindings::null_tarnel_handle();
  auto name = name_argument(name_ptr, name_len);
  if (!name) return false;
  return bool_result(tarnel->value.delete_variable(*name));
}

// Unlike tarnel_get_variable, this puts absence into the answer itself: a missing variable gives a
// message without present set, and a failed buffer means an error.
TARNEL_API TarnelBuffer tarnel_variable_sensitivity(const TarnelHandle* tarnel,
                                                    const uint8_t* name_ptr,
                                                    size_t name_len) noexcept {
  if (tarnel == nullptr) return failed_buffer(kTarnelHandleNull);
  auto name = name_argument(name_ptr, name_len);
  if (!name) return tarnel::bindings::kFailedBuffer;
  auto sensitivity = tarnel->value.variable_sensitivity(*name);
  if (!sensitivity) return failed_buffer(sensitivity.error());
  tarnel::bindings_proto::OptionalString answer;
  // Filled in only for a variable that exists. Otherwise the message goes out with its default
  // fields.
  if (*sensitivity) {
    answer.set_present(true);
    answer.set_value(
        tarnel::bindings::lowered_name(tarnel::model::sensitivity_name(**sensitivity)));
  }
  return tarnel::bindings::protobuf_buffer(answer);
}

// Returns names with their sensitivity and no values. A tarnel without variables gives a list with
// no entries, which is still a success.
TARNEL_API TarnelBuffer tarnel_list_variables(const TarnelHandle* tarnel) noexcept {
  if (tarnel == nullptr) return failed_buffer(kTarnelHandleNull);
  auto listing = tarnel->value.list_variables();
  if (!listing) return failed_buffer(listing.error());
  tarnel::bindings_proto::VariableList list;
  // Makes room once for the whole listing, so the repeated field does not regrow inside the loop.
  // The cast is there because protobuf counts in int.
  list.mutable_variables()->Reserve(static_cast<int>(listing->size()));
  for (const auto& [name, sensitivity] : *listing)
    *list.add_variables() = tarnel::bindings::variable_proto(name, sensitivity);
  return tarnel::bindings::protobuf_buffer(list);
}

TARNEL_API bool tarnel_move_variables(TarnelHandle* tarnel, const uint8_t* moves_ptr,
                                      size_t moves_len) noexcept {
  if (tarnel == nullptr) return tarnel::bindings::null_tarnel_handle();
  // variable_name is passed in as the converter, so names in the message meet the same rules as
  // names given to the other exports.
  auto moves = tarnel::bindings::moves_argument<VariableName>(
      moves_ptr, moves_len, "invalid moves protobuf: ", variable_name);
  if (!moves) return false;
  // All the moves go to the tarnel in a single call and not one by one from here, so this export
  // has no partly finished list to handle.
  return bool_result(tarnel->value.move_variables(*moves));
}

}  // extern "C"
