#pragma once

// Secrets a command needs besides the tarnel's password: a new password, or the value of a
// secret variable or form field. They are never taken from the command line.

#include <string>
#include <string_view>

#include "command.h"
#include "secret_text.h"

namespace tarnel::tool {

// A second secret comes from one line of its own descriptor (--OPTION N), else from the
// terminal without echo (asked twice when use is New). It never comes from --password-fd:
// the tarnel's password is not asked while the session agent holds the tarnel's key, so the
// order of that descriptor's lines would depend on the agent. With --password-fd and without
// --OPTION the call is refused before anything is asked (what names the secret).
Status check_second_secret(const Context& context, const Args& args, std::string_view option,
                           std::string_view what);
Result<SecretText> read_second_secret(Context& context, const Args& args, std::string_view option,
                                      const std::string& prompt, PasswordUse use);

// The checks shared by the commands that take VALUE or --value-fd: a secret VALUE on the
// command line is refused; a plain one needs one of the two, not both; a secret one follows
// check_second_secret.
Status check_value_arguments(const Context& context, const Args& args, size_t value_index,
                             bool secret);

}  // namespace tarnel::tool
