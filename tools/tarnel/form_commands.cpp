// tarnel form define|ls|revisions|new|set|get|ls-records|rm: typed records of a tarnel. A
// form type has numbered revisions of fields; a record at a tarnel path holds values for
// them. A "secret" field's value is read like a password and printed only with --reveal.
#include <algorithm>

#include "messages.h"
#include "tarnel_file.h"
#include "tarnel_paths.h"
#include "value_input.h"

namespace tarnel::tool {
namespace {

// The mask has the same eight characters for every value, so it does not show how long the secret
// is.
constexpr std::string_view kHidden = "********";

// One FIELD argument: ID:KIND[:LABEL] (the label defaults to the id).
Status field_argument(std::string_view text, bool required_field, proto::FormField& field) {
  const size_t first = text.find(':');
  // Text without a colon and text with an empty id, such as ":text", are both refused. The kind is
  // not compared with a list here; it goes on to the library as written.
  if (first == std::string_view::npos || first == 0) {
    return wrong_call("a field is ID:KIND[:LABEL], not \"" + std::string(text) + "\"");
  }
  const std::string_view id = text.substr(0, first);
  std::string_view kind = text.substr(first + 1);
  std::string_view label = id;
  // Only the first two colons split the text, so a label may hold colons itself: "pin:secret:Door:
  // main" gives id "pin", kind "secret" and label "Door: main", while "pin:secret" keeps "pin" as
  // its label.
  if (const size_t second = kind.find(':'); second != std::string_view::npos) {
    // The label has to be cut out before the next line shortens the view that still covers both
    // parts.
    label = kind.substr(second + 1);
    kind = kind.substr(0, second);
  }
  field.set_id(std::string(id));
  field.set_label(std::string(label));
  field.set_kind(std::string(kind));
  field.set_required(required_field);
  return {};
}

Result<proto::FormDefinition> definition_of(const Buffer& buffer) {
  return parse_message<proto::FormDefinition>(buffer);
}

// Shared by define, ls and revisions, so their lines have the same columns.
void print_definition_line(Context& context, const proto::FormDefinition& d) {
  std::fprintf(context.out, "%s  %-16s rev %-3u %s\n", d.type_id().c_str(), d.alias().c_str(),
               d.revision(), d.name().c_str());
}

void print_fields(Context& context, const proto::FormDefinition& definition) {
  for (const proto::FormField& f : definition.fields()) {
    std::fprintf(context.out, "    %-20s %-7s %s%s\n", f.id().c_str(), f.kind().c_str(),
                 f.label().c_str(), f.required() ? " (required)" : "");
  }
}

// Everything that can be judged from the arguments alone is checked before the file is opened for
// writing. After that the order is resolve, define, commit, print.
Status run_define(Context& context, const Args& args) {
  const std::string& alias = args.arg(1);
  std::vector<std::string> required_ids;
  // The options are walked directly because --required may be repeated, and each occurrence adds
  // one id.
  for (const auto& [option, value] : args.options_)
    if (option == "required") required_ids.push_back(value);
  proto::FormFieldList field_list;
  for (size_t i = 2; i < args.count(); ++i) {
    const std::string& text = args.arg(i);
    // For "pin:secret" this is "pin". Without a colon, find() gives npos and substr() takes the
    // whole text, which field_argument then refuses.
    const std::string id = text.substr(0, text.find(':'));
    const bool required_field =
        std::find(required_ids.begin(), required_ids.end(), id) != required_ids.end();
    // The field is appended first and filled in place, so the list keeps the order of the
    // arguments. If parsing fails, the half-filled list is dropped with the return.
    if (auto field = field_argument(text, required_field, *field_list.add_fields()); !field)
      return field;
  }
  const std::string fields = serialized(field_list);
  // The loop above asks of each field whether it is required; this one asks of each required id
  // whether a field has it. A mistyped --required pni beside pin:secret would otherwise go
  // unnoticed and leave pin optional.
  for (const std::string& id : required_ids) {
    bool named = false;
    for (size_t i = 2; i < args.count(); ++i)
      named = named || args.arg(i).substr(0, args.arg(i).find(':')) == id;
    if (!named) return wrong_call("--required " + id + " names no field");
  }
  auto file = open_tarnel_file(context, args.arg(0), Access::Write);
  if (!file) return std::unexpected(file.error());
  // A new revision keeps the name and description it does not change.
  std::string name = alias;
  std::string description;
  Buffer latest(tarnel_resolve_form(file->handle(), bytes_of(alias), alias.size()));
  if (latest) {
    auto definition = definition_of(latest);
    if (!definition) return std::unexpected(definition.error());
    name = definition->name();
    description = definition->description();
  }
  // The option wins over the latest revision's value, and that wins over the default. A new type
  // "wifi" defined without options is named "wifi" and has an empty description.
  name = args.value("name").value_or(name);
  description = args.value("description").value_or(description);
  // Only the name and description are carried over. The fields sent are those of this call, so a
  // field that should stay in the next revision has to be given again.
  auto stored = required(tarnel_define_form(file->handle(), bytes_of(alias), alias.size(),
                                            bytes_of(name), name.size(), bytes_of(description),
                                            description.size(), bytes_of(fields), fields.size()));
  if (!stored) return std::unexpected(stored.error());
  // Printing waits for the commit, so a type id and revision on the output belong to a definition
  // whose commit succeeded.
  if (auto committed = file->commit(); !committed) return committed;
  auto definition = definition_of(*stored);
  if (!definition) return std::unexpected(definition.error());
  print_definition_line(context, *definition);
  return {};
}

Status run_ls(Context& context, const Args& args) {
  auto file = open_tarnel_file(context, args.arg(0), Access::Read);
  if (!file) return std::unexpected(file.error());
  auto list = required(tarnel_list_form_definitions(file->handle()));
  if (!list) return std::unexpected(list.error());
  auto definitions = parse_message<proto::FormDefinitionList>(*list);
  if (!definitions) return std::unexpected(definitions.error());
  for (const proto::FormDefinition& d : definitions->definitions())
    print_definition_line(context, d);
  return {};
}

Status run_revisions(Context& context, const Args& args) {
  const std::string& form = args.arg(1);
  auto file = open_tarnel_file(context, args.arg(0), Access::Read);
  if (!file) return std::unexpected(file.error());
  // FORM may be an alias, but the revisions are asked for by type id, so the form is resolved
  // first and the id is taken from the answer.
  auto latest = required(tarnel_resolve_form(file->handle(), bytes_of(form), form.size()));
  if (!latest) return std::unexpected(latest.error());
  auto definition = definition_of(*latest);
  if (!definition) return std::unexpected(definition.error());
  // This refers into the parsed definition, which therefore has to stay alive until the listing
  // call below is done.
  const std::string& type_id = definition->type_id();
  auto list =
      required(tarnel_list_form_revisions(file->handle(), bytes_of(type_id), type_id.size()));
  if (!list) return std::unexpected(list.error());
  auto revisions = parse_message<proto::FormDefinitionList>(*list);
  if (!revisions) return std::unexpected(revisions.error());
  for (const proto::FormDefinition& d : revisions->definitions()) {
    print_definition_line(context, d);
    print_fields(context, d);
  }
  return {};
}

Status run_new(Context& context, const Args& args) {
  const std::string path = tarnel_path_argument(args.arg(1));
  const std::string& form = args.arg(2);
  // The default comes from the converted path, not from the raw argument: a path ending in
  // "bank/card" gives the name "card".
  const std::string name = args.value("name").value_or(host_basename(path));
  auto file = open_tarnel_file(context, args.arg(0), Access::Write);
  if (!file) return std::unexpected(file.error());
  auto record =
      required(tarnel_create_form_record(file->handle(), bytes_of(path), path.size(),
                                         bytes_of(name), name.size(), bytes_of(form), form.size()));
  // Only success matters here; the returned bytes are not parsed or printed.
  if (!record) return std::unexpected(record.error());
  return file->commit();
}

// The record at path, or "no form record at PATH".
Result<Buffer> record_at(TarnelHandle* tarnel, const std::string& path) {
  Buffer record(tarnel_get_form_record(tarnel, bytes_of(path), path.size()));
  if (!record) {
    // A null buffer has two meanings, told apart by the library's error text: with a text the call
    // failed, without one there is simply no record at the path.
    if (buffer_last_error()[0] != '\0') return library_failure();
    return failed("no form record at " + path);
  }
  return record;
}

// The kind of a field of the record's form, as its type's latest revision defines it.
Result<std::string> field_kind(TarnelHandle* tarnel, const proto::FormRecord& record,
                               const std::string& field) {
  // The lookup goes by type id and ignores the record's own revision. For a record made at
  // revision 1, a field added in revision 2 is found, and one that the latest revision dropped is
  // reported as missing.
  const std::string& type_id = record.type_id();
  auto latest = required(tarnel_resolve_form(tarnel, bytes_of(type_id), type_id.size()));
  if (!latest) return std::unexpected(latest.error());
  auto definition = definition_of(*latest);
  if (!definition) return std::unexpected(definition.error());
  for (const proto::FormField& f : definition->fields())
    if (f.id() == field) return f.kind();
  return failed("form " + definition->alias() + " has no field " + field);
}

// The record and its form are read before any value is asked for, because the field's kind decides
// where the value may come from. A missing record or an unknown field thus fails before the user
// is prompted.
Status run_set(Context& context, const Args& args) {
  const std::string path = tarnel_path_argument(args.arg(1));
  const std::string& field = args.arg(2);
  auto file = open_tarnel_file(context, args.arg(0), Access::Write);
  if (!file) return std::unexpected(file.error());
  auto record = record_at(file->handle(), path);
  if (!record) return std::unexpected(record.error());
  // The whole record, values included, is parsed, though field_kind needs only its type id.
  SecretMessage<proto::FormRecord> message;
  if (auto parsed = message.parse(*record); !parsed) return parsed;
  auto kind = field_kind(file->handle(), message.get(), field);
  if (!kind) return std::unexpected(kind.error());
  const bool secret = *kind == "secret";
  // FILE, PATH and FIELD are arguments 0 to 2, so 3 is the place of VALUE. This check has to come
  // before the branch below, which stores a VALUE from the command line with the secret flag off.
  if (auto checked = check_value_arguments(context, args, 3, secret); !checked) return checked;
  bool ok = false;
  if (args.count() > 3) {
    const std::string& value = args.arg(3);
    ok = tarnel_set_form_field(file->handle(), bytes_of(path), path.size(), bytes_of(field),
                               field.size(), bytes_of(value), value.size(), false);
  } else {
    auto value =
        read_second_secret(context, args, "value-fd", "Value of " + field + ": ", PasswordUse::New);
    if (!value) return std::unexpected(value.error());
    // The flag is passed on as computed instead of a fixed true, since this branch runs whenever
    // VALUE is absent and does not itself rule out a plain field.
    ok = tarnel_set_form_field(file->handle(), bytes_of(path), path.size(), bytes_of(field),
                               field.size(), value->data(), value->size(), secret);
  }
  // Both branches leave their result in ok, so a refused value from either source returns here and
  // is not committed.
  if (!ok) return library_failure();
  return file->commit();
}

// The view points into the message, so a revealed value is not copied into another string. It is
// printed by length because a view need not end in a NUL.
void print_value(Context& context, const proto::FormValue& value, bool reveal) {
  const std::string_view shown = value.secret() && !reveal ? kHidden : value.value();
  std::fprintf(context.out, "%.*s\n", static_cast<int>(shown.size()), shown.data());
}

Status run_get(Context& context, const Args& args) {
  const std::string path = tarnel_path_argument(args.arg(1));
  const bool reveal = args.flag("reveal");
  auto file = open_tarnel_file(context, args.arg(0), Access::Read);
  if (!file) return std::unexpected(file.error());
  // With FIELD just that one value is fetched and printed bare; without it the whole record is
  // shown with its labels.
  if (args.count() > 2) {
    const std::string& field = args.arg(2);
    Buffer value(tarnel_get_form_field(file->handle(), bytes_of(path), path.size(), bytes_of(field),
                                       field.size()));
    if (!value) {
      // As in record_at, an empty error text means that nothing was found, not that the call
      // failed.
      if (buffer_last_error()[0] != '\0') return library_failure();
      return failed("no value of " + field + " in the form record at " + path);
    }
    SecretMessage<proto::FormValue> message;
    if (auto parsed = message.parse(value); !parsed) return parsed;
    // A lone secret is refused instead of masked, so a script that captures the output cannot take
    // the asterisks for the value. Past this point print_value has nothing left to hide.
    if (message->secret() && !reveal)
      return failed(field + " is secret; pass --reveal to print it");
    print_value(context, message.get(), reveal);
    return {};
  }
  auto record = record_at(file->handle(), path);
  if (!record) return std::unexpected(record.error());
  SecretMessage<proto::FormRecord> message;
  if (auto parsed = message.parse(*record); !parsed) return parsed;
  std::fprintf(context.out, "record:  %s\nname:    %s\nform:    %s rev %u\n", path.c_str(),
               message->name().c_str(), message->alias().c_str(), message->revision());
  // Here a secret is masked and the loop goes on, so the other fields stay readable without
  // --reveal. The labels come with the values, and the form's definition is not looked up.
  for (const proto::FormValue& v : message->values()) {
    std::fprintf(context.out, "  %-20s ", v.label().c_str());
    print_value(context, v, reveal);
  }
  return {};
}

Status run_ls_records(Context& context, const Args& args) {
  auto file = open_tarnel_file(context, args.arg(0), Access::Read);
  if (!file) return std::unexpected(file.error());
  // The list carries every value, secrets in clear: only paths, names and forms are shown,
  // and the buffer is wiped when it is released.
  auto list = required(tarnel_list_form_records(file->handle()));
  if (!list) return std::unexpected(list.error());
  SecretMessage<proto::FormRecordList> records;
  if (auto parsed = records.parse(*list); !parsed) return parsed;
  for (const proto::FormRecord& r : records->records()) {
    std::fprintf(context.out, "%-32s %-16s %s\n", r.path().c_str(), r.alias().c_str(),
                 r.name().c_str());
  }
  return {};
}

Status run_rm(Context& context, const Args& args) {
  const std::string path = tarnel_path_argument(args.arg(1));
  auto file = open_tarnel_file(context, args.arg(0), Access::Write);
  if (!file) return std::unexpected(file.error());
  // The delete reports by a bool and not by a buffer, so there is no result to parse. The commit
  // is reached only when it returned true.
  if (!tarnel_delete_form_record(file->handle(), bytes_of(path), path.size())) {
    return library_failure();
  }
  return file->commit();
}

// The names must match the strings that the run functions look up. Options marked true are read
// with a value, while "reveal" is read as a flag.
constexpr OptionSpec kDefineOptions[] = {{"name", true}, {"description", true}, {"required", true}};
constexpr OptionSpec kNewOptions[] = {{"name", true}};
constexpr OptionSpec kSetOptions[] = {{"value-fd", true}};
constexpr OptionSpec kGetOptions[] = {{"reveal"}};

// The argument limits count FILE too. The run functions read arg(n) below min_args without looking
// at count(), so raising an index there means raising the minimum here. For example, set takes 3
// to 4 arguments and tests only for the fourth.
constexpr Command kFormCommands[] = {
    {.name = "form define",
     .synopsis = "FILE ALIAS FIELD... [--name NAME] [--description TEXT] [--required ID]",
     .summary = "define a form type, or its next revision",
     .help =
         "Each FIELD is ID:KIND[:LABEL]; kinds are text, secret, url, email, date, month, notes\n"
         "and number, and only a secret field holds a secret. --required ID (repeatable) marks a\n"
         "field as required. When ALIAS names the latest revision of a type, this is that type's\n"
         "next revision; otherwise a new type. Prints the type id, alias and revision.\n",
     .options = kDefineOptions,
     .min_args = 2,
     .max_args = SIZE_MAX,
     .run = run_define,
     .order = 80},
    {.name = "form ls",
     .synopsis = "FILE",
     .summary = "list the form types (their latest revisions)",
     .min_args = 1,
     .max_args = 1,
     .run = run_ls,
     .order = 81},
    {.name = "form revisions",
     .synopsis = "FILE FORM",
     .summary = "list every revision of a form type with its fields",
     .help = "FORM is a type id or the alias of a latest revision.\n",
     .min_args = 2,
     .max_args = 2,
     .run = run_revisions,
     .order = 82},
    {.name = "form new",
     .synopsis = "FILE PATH FORM [--name NAME]",
     .summary = "create an empty record of a form",
     .help = "PATH is the record's tarnel path; its parent directory must exist. NAME defaults to\n"
             "the last component of PATH.\n",
     .options = kNewOptions,
     .min_args = 3,
     .max_args = 3,
     .run = run_new,
     .order = 83},
    {.name = "form set",
     .synopsis = "FILE PATH FIELD [VALUE] [--value-fd N]",
     .summary = "set a field of a record",
     .help =
         "A secret field's value is never taken from the command line: it is read from\n"
         "--value-fd N (one line), else asked twice on the terminal without echo (with\n"
         "--password-fd, --value-fd is needed). The record moves to its type's latest revision.\n",
     .options = kSetOptions,
     .min_args = 3,
     .max_args = 4,
     .run = run_set,
     .order = 84},
    {.name = "form get",
     .synopsis = "FILE PATH [FIELD] [--reveal]",
     .summary = "show a record, or one field's value",
     .help =
         "Secret values are shown as ******** unless --reveal is given; one secret FIELD without\n"
         "--reveal is refused.\n",
     .options = kGetOptions,
     .min_args = 2,
     .max_args = 3,
     .run = run_get,
     .order = 85},
    {.name = "form ls-records",
     .synopsis = "FILE",
     .summary = "list the records: path, form and name",
     .min_args = 1,
     .max_args = 1,
     .run = run_ls_records,
     .order = 86},
    {.name = "form rm",
     .synopsis = "FILE PATH",
     .summary = "remove a record",
     .min_args = 2,
     .max_args = 2,
     .run = run_rm,
     .order = 87},
};
// The table reaches the rest of the tool through this object alone. The table is a constant, so it
// is ready whenever this constructor runs.
const RegisterCommands registered{kFormCommands};

}  // namespace
}  // namespace tarnel::tool
