#include "value_input.h"

namespace tarnel::tool {

Result<SecretText> read_secret_value(Context& context, const Args& args,
                                     const std::string& prompt) {
  if (auto text = args.value("value-fd")) {
    auto number = parse_number("value-fd", *text);
    if (!number) return std::unexpected(number.error());
    if (*number > INT32_MAX) return wrong_call("--value-fd is out of range");
    return read_secret_line(static_cast<int>(*number));
  }
  return context.password(prompt, PasswordUse::New);
}

Status check_value_arguments(const Args& args, size_t value_index, bool secret) {
  const bool positional = args.count() > value_index;
  const bool from_fd = args.value("value-fd").has_value();
  if (secret && positional) {
    return wrong_call(
        "a secret value is never taken from the command line; it is asked for, or "
        "read from --value-fd N");
  }
  if (!secret && !positional && !from_fd) return wrong_call("missing VALUE (or --value-fd N)");
  if (positional && from_fd) return wrong_call("VALUE and --value-fd exclude each other");
  return {};
}

}  // namespace tarnel::tool
