/*
 * Turns the program's argument list into one call of a registered command. Commands enter a shared
 * list through RegisterCommands objects; run_main picks the one whose name matches the most
 * leading words, parses the rest against its options, fills a Context and calls the command's run
 * function. Failures from parsing, from the checks after it and from the command itself go through
 * report, which prints them and chooses the exit status. The Context also obtains passwords for
 * the commands, from a descriptor, the environment or the terminal.
 */
#include "command.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "secret_text.h"

namespace tarnel::tool {
namespace {

// The vector is a function-local static so that it is constructed on first use. RegisterCommands
// objects in different source files are initialized in no fixed order, and a namespace-scope
// vector might not exist yet when the first of them runs.
std::vector<const Command*>& registry() {
  static std::vector<const Command*> commands;
  return commands;
}

// Common options are searched first, so a command cannot redefine a name such as "quiet". The
// result points into kCommonOptions or the command's own option array, and is null when neither
// has the name.
const OptionSpec* find_option(const Command& command, std::string_view name) {
  for (const auto& known : kCommonOptions)
    if (known.name == name) return &known;
  for (const auto& known : command.options)
    if (known.name == name) return &known;
  return nullptr;
}

// Options without an alias hold 0 here, so a letter of 0 would match them. parse_args cannot pass
// one, because its letter comes from inside a C string.
const OptionSpec* find_short(const Command& command, char letter) {
  for (const auto& known : kCommonOptions)
    if (known.short_name == letter) return &known;
  for (const auto& known : command.options)
    if (known.short_name == letter) return &known;
  return nullptr;
}

// The words of a command's name ("vault init" is two).
std::vector<std::string_view> words(std::string_view name) {
  // The views point into name, which has to outlive them. For "vault init" the first round yields
  // "vault" and moves start to 6, the second finds no further space, yields "init" and ends the
  // loop.
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < name.size()) {
    const size_t space = name.find(' ', start);
    const size_t end = space == std::string_view::npos ? name.size() : space;
    out.push_back(name.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// An empty group lists every command. Otherwise the space added to the group makes it match whole
// words: "contact" selects "contact add" but not a command whose first word merely begins with
// "contact".
void print_command_list(std::FILE* out, std::string_view group) {
  for (const Command* c : registered_commands()) {
    if (!group.empty() && !c->name.starts_with(std::string(group) + " ")) continue;
    // The synopsis is cut at its first " [", so "NAME [FILE|-]" shows as "NAME"; without one, find
    // returns npos and substr keeps it all. The temporary string lives until fprintf returns,
    // which keeps the c_str() pointer valid.
    std::fprintf(out, "  %-36s %.*s\n",
                 (std::string(c->name) + (c->synopsis.empty() ? "" : " ") +
                  std::string(c->synopsis.substr(0, c->synopsis.find(" ["))))
                     .c_str(),
                 static_cast<int>(c->summary.size()), c->summary.data());
  }
}

void print_program_help(std::FILE* out) {
  std::fprintf(out, "usage: tarnel COMMAND [ARGS...] [--quiet] [--password-fd N]\n\n%.*s\n",
               static_cast<int>(kProgramDescription.size()), kProgramDescription.data());
  std::fputs("Commands:\n", out);
  print_command_list(out, "");
  std::fprintf(out, "\n%.*s", static_cast<int>(kProgramNotes.size()), kProgramNotes.data());
  std::fputs("Exit status: 0 success, 1 the operation failed, 2 a wrong call.\n", out);
}

// The usage line needs context.command, which run_main sets before it parses options. Usage
// failures give exit status 2, other kinds give 1.
int report(const Context& context, const Failure& failure) {
  std::fprintf(context.err, "tarnel: %s\n", failure.message.c_str());
  if (failure.kind == Failure::Kind::Usage && context.command != nullptr) {
    std::fprintf(context.err, "%s\n", usage_line(*context.command).c_str());
  }
  return failure.kind == Failure::Kind::Usage ? kExitUsage : kExitFailed;
}

}  // namespace

// The header's extern declarations give this constant and the texts below external linkage, which
// a namespace-scope const otherwise lacks; the manual page writer uses them too.
const char* const kProgramVersion = TARNEL_VERSION;

const std::string_view kProgramDescription =
    "Keeps files, directories and symlinks in encrypted single-file containers (.tnlx),\n"
    "with the user's vault behind them.\n";

// The final newline matters: print_program_help writes the exit status line directly after this
// text.
const std::string_view kProgramNotes =
    "Every command takes --help. Passwords are asked on the terminal without echo, or read\n"
    "one per line from descriptor N with --password-fd N; never from the command line.\n"
    "An argument that starts with \"-\" (a value such as -5, a file named -x) goes after \"--\",\n"
    "which ends the options: tarnel var set FILE NAME -- -5.\n";

const std::string_view kCommonOptionsHelp =
    "Common options: --quiet (no progress), --password-fd N (passwords from descriptor N,\n"
    "one per line: the tarnel's first, then the vault's when it is asked), --ttl DURATION\n"
    "(how long the session agent keeps the keys the command leaves there, such as 90s, 15m,\n"
    "8h or 2d; 15m when not given), --help.\n"
    "An argument that starts with \"-\" goes after \"--\".\n";

void print_version(std::FILE* out) {
  std::fprintf(out, "tarnel %s\nC interface ABI %u; tarnel format %u, vault structure %u\n",
               kProgramVersion, static_cast<unsigned>(api_abi_version()),
               static_cast<unsigned>(tarnel_format_version()),
               static_cast<unsigned>(vault_structure_version_current()));
}

// Names are compared in their long form without dashes. parse_args stores that form for short
// aliases too, so flag("quiet") is true for both -q and --quiet.
bool Args::flag(std::string_view name) const {
  return std::any_of(options_.begin(), options_.end(),
                     [&](const auto& option) { return option.first == name; });
}

// Searching from the back lets a later option override an earlier one: "--ttl 90s --ttl 2d" gives
// "2d". An option that takes no value yields an empty string, while nullopt means it was not
// given.
std::optional<std::string> Args::value(std::string_view name) const {
  for (auto it = options_.rbegin(); it != options_.rend(); ++it)
    if (it->first == name) return it->second;
  return std::nullopt;
}

std::vector<std::string> Args::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [option, value] : options_)
    if (option == name) out.push_back(value);
  return out;
}

// Only the addresses are kept, so the array must last as long as the registry is used; a
// namespace-scope array does.
RegisterCommands::RegisterCommands(std::span<const Command> commands) {
  for (const Command& command : commands)
    registry().push_back(&command);
}

std::vector<const Command*> registered_commands() {
  // Sorts a copy, so the registry keeps its registration order and callers may hold the result
  // while they call this again.
  auto commands = registry();
  std::sort(commands.begin(), commands.end(), [](const Command* a, const Command* b) {
    if (a->order != b->order) return a->order < b->order;
    return a->name < b->name;
  });
  return commands;
}

std::string usage_line(const Command& command) {
  std::string line = "usage: tarnel " + std::string(command.name);
  if (!command.synopsis.empty()) line += " " + std::string(command.synopsis);
  return line;
}

void print_help(std::FILE* out, const Command& command) {
  std::fprintf(out, "%s\n\n%.*s\n", usage_line(command).c_str(),
               static_cast<int>(command.summary.size()), command.summary.data());
  if (!command.help.empty()) {
    std::fprintf(out, "\n%.*s", static_cast<int>(command.help.size()), command.help.data());
    // Adds the newline a help text may lack, so that the common options are always parted from it
    // by one blank line.
    if (!command.help.ends_with('\n')) std::fputc('\n', out);
  }
  std::fprintf(out, "\n%.*s", static_cast<int>(kCommonOptionsHelp.size()),
               kCommonOptionsHelp.data());
}

// The std::unexpected converts to whatever Result type the caller returns. run_main, which returns
// an int, takes error() out of it and passes that to report.
std::unexpected<Failure> wrong_call(std::string message) {
  return usage_error(std::move(message));
}

Result<uint64_t> parse_number(std::string_view option, std::string_view text) {
  uint64_t value = 0;
  // For an unsigned type from_chars accepts no sign and no leading space, and it reports overflow
  // through ec. It stops quietly at the first non-digit, so the comparison of end with the end of
  // the text is what rejects "12x".
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
    return wrong_call("--" + std::string(option) + " needs a decimal number, not \"" +
                      std::string(text) + "\"");
  }
  return value;
}

// "15m" splits into the digits "15" and the unit 60 and gives 900. "90" ends in a digit, keeps all
// its characters and counts as seconds. "m" alone leaves no digits and is refused.
Result<uint64_t> parse_duration(std::string_view option, std::string_view text) {
  const auto wrong = [&] {
    return wrong_call("--" + std::string(option) +
                      " needs a duration such as 90s, 15m, 8h or 2d, not \"" + std::string(text) +
                      "\"");
  };
  uint64_t unit = 1;
  std::string_view digits = text;
  if (!text.empty()) {
    switch (text.back()) {
      case 's':
        unit = 1;
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 86400;
        break;
      default:
        // 0 marks a last character that is no known unit. It then stays in digits, so the number
        // parser below accepts it if it is a digit and rejects the text otherwise, as with "5x".
        unit = 0;
    }
    if (unit != 0) digits.remove_suffix(1);
    if (unit == 0) unit = 1;
  }
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Dividing the limit by the unit catches overflow before the multiplication happens. With d the
  // largest accepted number is 213503982334601.
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || value == 0 ||
      value > UINT64_MAX / unit) {
    return wrong();
  }
  return value * unit;
}

// Options and positionals may be mixed. "bob --ttl=2d -q -- -5" gives the positionals "bob" and
// "-5" and the options ttl="2d" and quiet="". Argument counts and the form of values are not
// checked here; run_main does that afterwards.
Result<Args> parse_args(const Command& command, std::span<char* const> argv) {
  Args args;
  bool options_done = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string_view word = argv[i];
    // A lone "-" is a positional, which lets commands take it as a file argument. After the first
    // "--" everything is positional, a second "--" included.
    if (options_done || word == "-" || !word.starts_with('-')) {
      args.positionals_.emplace_back(word);
      continue;
    }
    if (word == "--") {
      options_done = true;
      continue;
    }
    const OptionSpec* known = nullptr;
    std::optional<std::string> inline_value;
    std::string shown(word);
    if (word.starts_with("--")) {
      std::string_view name = word.substr(2);
      // Only the first "=" splits, so a value may contain more of them, and "--name=" gives an
      // empty value rather than none. shown is cut to the option's name so that error messages
      // leave the value out.
      if (const size_t eq = name.find('='); eq != std::string_view::npos) {
        inline_value = std::string(name.substr(eq + 1));
        name = name.substr(0, eq);
        shown = "--" + std::string(name);
      }
      known = find_option(command, name);
    } else if (word.size() == 2) {
      // Short options stand alone: a word such as "-qh" has three characters, is never looked up
      // and ends as an unknown option.
      known = find_short(command, word[1]);
    }
    if (known == nullptr) return wrong_call("unknown option " + shown);
    std::string value;
    if (known->takes_value) {
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < argv.size()) {
        // Takes the next word whatever it looks like, even one that starts with "-", and advances
        // i so that the loop does not read it again.
        value = argv[++i];
      } else {
        return wrong_call(shown + " needs a value");
      }
    } else if (inline_value) {
      return wrong_call(shown + " takes no value");
    }
    args.options_.emplace_back(std::string(known->name), std::move(value));
  }
  return args;
}

// With a descriptor, one line is read and use plays no part, so a new password is not repeated
// there. On the terminal a new password is asked for twice and both entries must be equal.
Result<SecretText> Context::password(std::string_view prompt, PasswordUse use) {
  if (password_fd) return read_secret_line(*password_fd);
  auto first = ask_terminal(prompt);
  if (!first || use == PasswordUse::Existing) return first;
  auto again = ask_terminal("Repeat the password: ");
  if (!again) return again;
  // The message promises that nothing was changed, so a command has to ask for a new password
  // before it writes anything.
  if (!first->equals(*again)) return failed("the two passwords differ; nothing was changed");
  return first;
}

// Sources are tried in order: the password kept from an earlier call, the descriptor, the
// environment variable, the terminal. The kept one serves only existing vaults. The environment
// variable is used for a new password too, without a repeat.
Result<SecretText> Context::vault_password(std::string_view prompt, PasswordUse use) {
  const auto copy = [](const SecretText& secret) {
    return SecretText::copy_of(
        std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()));
  };
  // Without this, a second call under --password-fd would read another line, and one on the
  // terminal would ask again.
  if (use == PasswordUse::Existing && given_vault_password) return copy(*given_vault_password);
  if (!password_fd) {
    if (const char* env = std::getenv("TARNEL_VAULT_PASSWORD"); env != nullptr) {
      return SecretText::copy_of(env);
    }
  }
  auto given = password(prompt, use);
  if (!given || use != PasswordUse::Existing) return given;
  // The caller owns the returned secret, so a separate copy stays in the Context. If copying
  // fails, the whole call fails.
  auto kept = copy(*given);
  if (!kept) return std::unexpected(kept.error());
  given_vault_password = std::move(*kept);
  return given;
}

bool Context::progress_enabled() const {
  return !quiet && isatty(fileno(err)) == 1;
}

int run_main(int argc, char** argv) {
  Context context;
  // argc can be 0; the span is then empty and the usage path below is taken without reading an
  // argument.
  std::span<char* const> rest(argv + 1, static_cast<size_t>(argc > 0 ? argc - 1 : 0));
  if (rest.empty()) {
    print_program_help(context.err);
    return kExitUsage;
  }
  const std::string_view first = rest[0];
  if (first == "--help" || first == "-h" || first == "help") {
    print_program_help(context.out);
    return kExitOk;
  }
  // These words count only when they stand alone. With anything after them they go on to the
  // command lookup.
  if (rest.size() == 1) {
    if (first == "--version") {
      print_version(context.out);
      return kExitOk;
    }
    // For the build, which installs what these print.
    if (first == "__man-page") {
      print_man_page(context.out);
      return kExitOk;
    }
    if (first == "__bash-completion") {
      print_bash_completion(context.out);
      return kExitOk;
    }
  }

  // The command whose name matches the most leading words.
  const Command* command = nullptr;
  // Starts at 0, so a command with an empty name can never match. For "contact add bob" the match
  // covers two words and "bob" is left for parse_args.
  size_t matched = 0;
  for (const Command* c : registered_commands()) {
    const auto name = words(c->name);
    if (name.size() > rest.size() || name.size() <= matched) continue;
    bool equal = true;
    for (size_t i = 0; i < name.size(); ++i)
      equal = equal && name[i] == std::string_view(rest[i]);
    if (equal) {
      command = c;
      matched = name.size();
    }
  }
  if (command == nullptr) {
    // A group word alone ("tarnel vault") lists its commands.
    bool group = false;
    for (const Command* c : registered_commands())
      group = group || c->name.starts_with(std::string(first) + " ");
    if (group) {
      // "tarnel contact --help" prints the list to standard output with status 0. "tarnel contact"
      // or an unknown subcommand prints it to standard error with status 2.
      const bool asked = rest.size() > 1 && (std::string_view(rest[1]) == "--help" ||
                                             std::string_view(rest[1]) == "-h");
      if (!asked) {
        std::fprintf(context.err, "tarnel: %s needs a subcommand\n", std::string(first).c_str());
      }
      std::fprintf(asked ? context.out : context.err, "usage: tarnel %s SUBCOMMAND\n",
                   std::string(first).c_str());
      print_command_list(asked ? context.out : context.err, first);
      return asked ? kExitOk : kExitUsage;
    }
    std::fprintf(context.err, "tarnel: unknown command \"%s\"; see tarnel --help\n",
                 std::string(first).c_str());
    return kExitUsage;
  }
  // Must be set before parsing, or report could not add the usage line to a wrong option.
  context.command = command;

  auto args = parse_args(*command, rest.subspan(matched));
  if (!args) return report(context, args.error());
  // Checked before the option values and argument counts, so --help works without the required
  // arguments. An unknown option still fails first, in parse_args.
  if (args->flag("help")) {
    print_help(context.out, *command);
    return kExitOk;
  }
  context.quiet = args->flag("quiet");
  if (auto fd = args->value("password-fd")) {
    auto number = parse_number("password-fd", *fd);
    if (!number) return report(context, number.error());
    // The bound keeps the cast to int below from changing the number.
    if (*number > INT32_MAX)
      return report(context, wrong_call("--password-fd is out of range").error());
    context.password_fd = static_cast<int>(*number);
  }
  if (auto ttl = args->value("ttl")) {
    auto seconds = parse_duration("ttl", *ttl);
    if (!seconds) return report(context, seconds.error());
    context.ttl_seconds = *seconds;
  }
  // The run functions read args.arg(0) without checking; this test is what keeps positionals_.at
  // from throwing there.
  if (args->count() < command->min_args) {
    return report(context, wrong_call("missing arguments").error());
  }
  if (args->count() > command->max_args) {
    return report(context, wrong_call("too many arguments").error());
  }
  const Status status = command->run(context, *args);
  // Output the command has buffered is written before report prints its error, which keeps the two
  // in order when both streams go to the same place.
  std::fflush(context.out);
  if (!status) return report(context, status.error());
  return kExitOk;
}

}  // namespace tarnel::tool
