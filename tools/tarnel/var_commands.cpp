// tarnel var set|get|ls|rm|mv: named text values of a tarnel, plain or secret. A secret value
// is read like a password (never from the command line) and never printed: the library
// keeps it in locked memory and hands it to no program.
#include "messages.h"
#include "tarnel_file.h"
#include "value_input.h"

namespace tarnel::tool {
namespace {

// A variable name as given, with the leading "/" a single component may leave out added to
// names of several components too.
std::string variable_argument(std::string_view text) {
  // "a/b" becomes "/a/b". Nothing else is normalised: repeated slashes or ".." reach the library
  // as typed.
  return text.starts_with('/') ? std::string(text) : "/" + std::string(text);
}

// "normal", "secret", or nothing when there is no such variable.
Result<std::optional<std::string>> sensitivity(TarnelHandle* tarnel, const std::string& name) {
  // The result has two layers: an error when the call or the parsing fails, and an empty optional
  // when the library answers that the name is absent. Callers must test them in that order before
  // they use the kind.
  auto buffer = required(tarnel_variable_sensitivity(tarnel, bytes_of(name), name.size()));
  if (!buffer) return std::unexpected(buffer.error());
  auto message = parse_message<proto::OptionalString>(*buffer);
  if (!message) return std::unexpected(message.error());
  if (!message->present()) return std::optional<std::string>();
  return std::optional<std::string>(message->value());
}

// Sets one variable in three steps: check the arguments, open for writing, then store and commit.
// The check comes first because opening may ask for a password, and a wrong call should fail
// before that. A secret value is asked for after the tarnel is open, so its prompt follows any
// password prompt. Every early return leaves the file as it was, since changes reach it only
// through commit.
Status run_set(Context& context, const Args& args) {
  const std::string& path = args.arg(0);
  const std::string name = variable_argument(args.arg(1));
  const bool secret = args.flag("secret");
  if (auto checked = check_value_arguments(context, args, 2, secret); !checked) return checked;
  auto file = open_tarnel_file(context, path, Access::Write);
  if (!file) return std::unexpected(file.error());
  bool ok = false;
  // Only a plain value gets here, as check_value_arguments has refused --secret together with
  // VALUE; hence the fixed false.
  if (args.count() > 2) {
    const std::string& value = args.arg(2);
    ok = tarnel_set_variable(file->handle(), bytes_of(name), name.size(), bytes_of(value),
                             value.size(), false);
  } else {
    // Reached with --secret, or for a plain value with --value-fd. The plain one always has its
    // descriptor by now, so only a secret can lead to the terminal, where PasswordUse::New has it
    // asked twice. The text goes to the library straight from the SecretText, with no std::string
    // copy made here.
    auto value = read_second_secret(context, args, "value-fd",
                                    (secret ? "Secret value of " : "Value of ") + name + ": ",
                                    PasswordUse::New);
    if (!value) return std::unexpected(value.error());
    ok = tarnel_set_variable(file->handle(), bytes_of(name), name.size(), value->data(),
                             value->size(), secret);
  }
  if (!ok) return library_failure();
  return file->commit();
}

Status run_get(Context& context, const Args& args) {
  const std::string& path = args.arg(0);
  const std::string name = variable_argument(args.arg(1));
  auto file = open_tarnel_file(context, path, Access::Read);
  if (!file) return std::unexpected(file.error());
  // The kind is asked before the value, so a missing name gets its own message and a secret
  // variable is turned away before tarnel_get_variable is called.
  auto kind = sensitivity(file->handle(), name);
  if (!kind) return std::unexpected(kind.error());
  if (!*kind) return failed("no variable " + name + " in " + path);
  if (**kind == "secret") {
    // Both branches fail; --reveal changes only the explanation.
    if (!args.flag("reveal")) return failed(name + " is secret; its value is not printed");
    return failed(name +
                  " is secret: its value stays in the library's locked memory, which "
                  "hands a secret variable to no program, so it cannot be shown");
  }
  auto value = required(tarnel_get_variable(file->handle(), bytes_of(name), name.size()));
  if (!value) return std::unexpected(value.error());
  // The value is passed with its length, which printf takes as an int precision, so the text needs
  // no terminating null. A newline is added after it.
  std::fprintf(context.out, "%.*s\n", static_cast<int>(value->text().size()), value->text().data());
  return {};
}

Status run_ls(Context& context, const Args& args) {
  auto file = open_tarnel_file(context, args.arg(0), Access::Read);
  if (!file) return std::unexpected(file.error());
  auto list = required(tarnel_list_variables(file->handle()));
  if (!list) return std::unexpected(list.error());
  auto variables = parse_message<proto::VariableList>(*list);
  if (!variables) return std::unexpected(variables.error());
  // Kinds are padded to seven characters, so after "secret" or "normal" the names start in the
  // same column. Values are not fetched, so secret variables are listed like plain ones.
  for (const proto::Variable& v : variables->variables())
    std::fprintf(context.out, "%-7s %s\n", v.sensitivity().c_str(), v.name().c_str());
  return {};
}

Status run_rm(Context& context, const Args& args) {
  const std::string& path = args.arg(0);
  const std::string name = variable_argument(args.arg(1));
  auto file = open_tarnel_file(context, path, Access::Write);
  if (!file) return std::unexpected(file.error());
  // The kind itself does not matter here, as plain and secret variables are removed alike. The
  // lookup serves to report a missing name together with the file, and to stop before anything is
  // changed.
  auto kind = sensitivity(file->handle(), name);
  if (!kind) return std::unexpected(kind.error());
  if (!*kind) return failed("no variable " + name + " in " + path);
  if (!tarnel_delete_variable(file->handle(), bytes_of(name), name.size())) {
    return library_failure();
  }
  return file->commit();
}

// Renames through the library's list of moves, here holding a single one. Unlike run_rm it looks
// up neither name first: whether the move can be made is left to tarnel_move_variables, and when
// that fails the function returns before commit, leaving the file unchanged.
Status run_mv(Context& context, const Args& args) {
  auto file = open_tarnel_file(context, args.arg(0), Access::Write);
  if (!file) return std::unexpected(file.error());
  proto::PathMoveList list;
  proto::PathMove* move = list.add_moves();
  move->set_from(variable_argument(args.arg(1)));
  move->set_to(variable_argument(args.arg(2)));
  // Kept in a named string because the call below takes both its bytes and its size.
  const std::string moves = serialized(list);
  if (!tarnel_move_variables(file->handle(), bytes_of(moves), moves.size())) {
    return library_failure();
  }
  return file->commit();
}

// The true marks an option that takes a value, read with args.value; "secret" is a bare switch,
// read with args.flag.
constexpr OptionSpec kSetOptions[] = {{"secret"}, {"value-fd", true}};
constexpr OptionSpec kGetOptions[] = {{"reveal"}};

// The run functions index their arguments without testing the count, so min_args must cover each
// index they use. Only var set has an optional argument (two or three), which is why run_set alone
// looks at args.count(). Raising an index in a run function means changing its limits here too.
constexpr Command kVarCommands[] = {
    {.name = "var set",
     .synopsis = "FILE NAME [VALUE] [--secret] [--value-fd N]",
     .summary = "set a variable",
     .help =
         "Sets the variable NAME (\"/\"-separated components of letters, digits and '_'; a\n"
         "leading \"/\" may be left out) to VALUE. With --secret the value is secret: it is never\n"
         "taken from the command line but read like a password: from --value-fd N (one line),\n"
         "else asked twice on the terminal without echo (with --password-fd, --value-fd is\n"
         "needed).\n"
         "A variable keeps its kind until it is removed.\n",
     .options = kSetOptions,
     .min_args = 2,
     .max_args = 3,
     .run = run_set,
     .order = 50},
    {.name = "var get",
     .synopsis = "FILE NAME [--reveal]",
     .summary = "print a plain variable's value",
     .help =
         "Prints the value of a plain variable. A secret variable's value never leaves the\n"
         "library's locked memory: the C interface hands it to no program, so it is not printed,\n"
         "--reveal or not.\n",
     .options = kGetOptions,
     .min_args = 2,
     .max_args = 2,
     .run = run_get,
     .order = 51},
    {.name = "var ls",
     .synopsis = "FILE",
     .summary = "list the variables and their kinds",
     .min_args = 1,
     .max_args = 1,
     .run = run_ls,
     .order = 52},
    {.name = "var rm",
     .synopsis = "FILE NAME",
     .summary = "remove a variable",
     .min_args = 2,
     .max_args = 2,
     .run = run_rm,
     .order = 53},
    {.name = "var mv",
     .synopsis = "FILE FROM TO",
     .summary = "rename a variable",
     .help = "TO must not exist.\n",
     .min_args = 3,
     .max_args = 3,
     .run = run_mv,
     .order = 54},
};
// Constructing this object is what hands the table over; nothing else in the file refers to
// kVarCommands. The table is a namespace-scope constant, so it stays valid for as long as the
// program runs.
const RegisterCommands registered{kVarCommands};

}  // namespace
}  // namespace tarnel::tool
