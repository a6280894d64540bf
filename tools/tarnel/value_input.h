#pragma once

// Secret values of variables and form fields are read as passwords are: never from the
// command line.

#include <string>

#include "command.h"
#include "secret_text.h"

namespace tarnel::tool {

// One line of --value-fd N when given, else the next line of --password-fd, else asked
// twice on the terminal without echo.
Result<SecretText> read_secret_value(Context& context, const Args& args, const std::string& prompt);

// The checks shared by the commands that take VALUE or --value-fd: a secret VALUE on the
// command line is refused; a plain one needs one of the two, not both.
Status check_value_arguments(const Args& args, size_t value_index, bool secret);

}  // namespace tarnel::tool
