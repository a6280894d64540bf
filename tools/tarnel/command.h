#pragma once

// The frame every subcommand shares: its description (name, synopsis, help, options), the
// parsed arguments, and the context it runs in (output streams, --quiet, where passwords
// come from, progress).
//
// Adding a subcommand: in a new NAME_command(s).cpp, define a `Status run_x(Context&,
// const Args&)`, describe it in a `const Command` array and register the array with a
// namespace-scope `const RegisterCommands registered{array};`. The dispatcher finds it by
// its (possibly multi-word) name, prints its --help, checks its options and argument
// count, and turns its Status into the exit status.

#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "library.h"
#include "secret_text.h"

namespace tarnel::tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// An option a command accepts: "--name", or "--name VALUE" / "--name=VALUE" with a value;
// short_name is a one-letter alias ('l' for -l), 0 for none.
struct OptionSpec {
  std::string_view name;
  bool takes_value = false;
  char short_name = 0;
};

class Args {
 public:
  const std::vector<std::string>& positionals() const { return positionals_; }
  const std::string& arg(size_t i) const { return positionals_.at(i); }
  size_t count() const { return positionals_.size(); }
  bool flag(std::string_view name) const;
  // The last value given for the option.
  std::optional<std::string> value(std::string_view name) const;
  // Every value given for the option, in order.
  std::vector<std::string> values(std::string_view name) const;

  std::vector<std::string> positionals_;
  std::vector<std::pair<std::string, std::string>> options_;
};

struct Context;

struct Command {
  std::string_view name;      // "add", "vault init"
  std::string_view synopsis;  // the arguments after the name, for the usage line
  std::string_view summary;   // one line for the list of commands
  std::string_view help;      // what --help prints below the usage line
  std::span<const OptionSpec> options;
  size_t min_args = 0;
  size_t max_args = std::numeric_limits<size_t>::max();
  Status (*run)(Context&, const Args&) = nullptr;
  int order = 100;  // place in the list of commands (then by name)
};

// Options every command takes.
inline constexpr OptionSpec kCommonOptions[] = {
    {"help", false, 'h'},
    {"quiet", false, 'q'},
    {"password-fd", true, 0},
    {"ttl", true, 0},
};

// The program's version (the library's, built with it) and the texts its --help, its manual
// page and every command's --help share.
extern const char* const kProgramVersion;
extern const std::string_view kProgramDescription;
extern const std::string_view kProgramNotes;
extern const std::string_view kCommonOptionsHelp;

class RegisterCommands {
 public:
  explicit RegisterCommands(std::span<const Command> commands);
};
// Every registered command, in list order.
std::vector<const Command*> registered_commands();

// Where a password is wanted for.
enum class PasswordUse {
  Existing,  // asked once
  New,       // asked twice on a terminal
};

class Progress;

struct Context {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  const Command* command = nullptr;
  bool quiet = false;
  std::optional<int> password_fd;

  // A password: one line of --password-fd when given, else asked on the terminal without
  // echo (twice for a new one). Never from the command line.
  Result<SecretText> password(std::string_view prompt, PasswordUse use);
  // The vault's password: --password-fd, else TARNEL_VAULT_PASSWORD, else the terminal. An
  // existing vault's password is asked once per command: later calls get a copy of it.
  Result<SecretText> vault_password(std::string_view prompt, PasswordUse use);
  // Progress on stderr when it is a terminal and --quiet is not given.
  bool progress_enabled() const;

  std::optional<SecretText> given_vault_password;
  // --ttl: how long the session agent keeps the keys this command leaves there.
  std::optional<uint64_t> ttl_seconds;
};

// Parses argv (after the command's name) against the command's options and the common ones.
Result<Args> parse_args(const Command& command, std::span<char* const> argv);
// "usage: tarnel NAME SYNOPSIS"
std::string usage_line(const Command& command);
void print_help(std::FILE* out, const Command& command);
// The manual page (roff) and the bash completion script, written from the registered commands.
void print_man_page(std::FILE* out);
void print_bash_completion(std::FILE* out);
// "tarnel VERSION" with the C interface's ABI version and the formats the library writes.
void print_version(std::FILE* out);
// Runs the program: argv as main got it; the exit status.
int run_main(int argc, char** argv);

// A failed argument check of a command, with its usage line.
std::unexpected<Failure> wrong_call(std::string message);

// Parses a decimal unsigned number given to an option; the usage failure names it.
Result<uint64_t> parse_number(std::string_view option, std::string_view text);

// Parses a duration in whole seconds: a number with an optional unit, s, m, h or d ("90",
// "15m", "8h"); at least one second.
Result<uint64_t> parse_duration(std::string_view option, std::string_view text);

}  // namespace tarnel::tool
