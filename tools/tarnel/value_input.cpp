/*
 * Settles where a command's second secret comes from and refuses calls that name no usable source.
 * A command runs check_value_arguments before it opens the tarnel, and read_second_secret
 * afterwards to fetch the text. The latter repeats the --password-fd check, so a caller that
 * skipped the early one is still refused before a prompt.
 */
#include "value_input.h"

namespace tarnel::tool {

Status check_second_secret(const Context& context, const Args& args, std::string_view option,
                           std::string_view what) {
  if (context.password_fd && !args.value(option)) {
    return wrong_call("with --password-fd, give the " + std::string(what) + " with --" +
                      std::string(option) + " N");
  }
  return {};
}

Result<SecretText> read_second_secret(Context& context, const Args& args, std::string_view option,
                                      const std::string& prompt, PasswordUse use) {
  if (auto text = args.value(option)) {
    auto number = parse_number(option, *text);
    if (!number) return std::unexpected(number.error());
    // Must come before the cast: as an int, 2147483648 would become a negative descriptor.
    if (*number > INT32_MAX) return wrong_call("--" + std::string(option) + " is out of range");
    return read_secret_line(static_cast<int>(*number));
  }
  if (auto checked = check_second_secret(context, args, option, "secret"); !checked) {
    return std::unexpected(checked.error());
  }
  return context.password(prompt, use);
}

Status check_value_arguments(const Context& context, const Args& args, size_t value_index,
                             bool secret) {
  // With value_index 2, a third argument is the VALUE.
  const bool positional = args.count() > value_index;
  const bool from_fd = args.value("value-fd").has_value();
  if (secret && positional) {
    return wrong_call(
        "a secret value is never taken from the command line; it is asked for, or "
        "read from --value-fd N");
  }
  // Without this refusal a plain value given nowhere would end in read_second_secret's prompt.
  if (!secret && !positional && !from_fd) return wrong_call("missing VALUE (or --value-fd N)");
  if (positional && from_fd) return wrong_call("VALUE and --value-fd exclude each other");
  if (secret) return check_second_secret(context, args, "value-fd", "secret value");
  return {};
}

}  // namespace tarnel::tool
