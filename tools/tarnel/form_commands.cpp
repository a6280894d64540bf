// tarnel form define|ls|revisions|new|set|get|ls-records|rm: typed records of a tarnel. A
// form type has numbered revisions of fields; a record at a tarnel path holds values for
// them. A "secret" field's value is read like a password and printed only with --reveal.
#include <algorithm>

#include "record_messages.h"
#include "tarnel_file.h"
#include "tarnel_paths.h"
#include "value_input.h"

namespace tarnel::tool {
namespace {

constexpr std::string_view kHidden = "********";

// One FIELD argument: ID:KIND[:LABEL] (the label defaults to the id).
Result<MessageWriter> field_argument(std::string_view text, bool required_field) {
  const size_t first = text.find(':');
  if (first == std::string_view::npos || first == 0) {
    return wrong_call("a field is ID:KIND[:LABEL], not \"" + std::string(text) + "\"");
  }
  const std::string_view id = text.substr(0, first);
  std::string_view kind = text.substr(first + 1);
  std::string_view label = id;
  if (const size_t second = kind.find(':'); second != std::string_view::npos) {
    label = kind.substr(second + 1);
    kind = kind.substr(0, second);
  }
  MessageWriter field;
  field.text(1, id).text(2, label).text(3, kind);
  if (required_field) field.value(4, 1);
  return field;
}

Result<MessageView> definition_of(const Buffer& buffer) {
  return MessageView::of(buffer, "FormDefinition");
}

void print_definition_line(Context& context, const MessageView& d) {
  const auto type_id = d.text(1);
  const auto alias = d.text(2);
  const auto name = d.text(4);
  std::fprintf(context.out, "%.*s  %-16.*s rev %-3llu %.*s\n", static_cast<int>(type_id.size()),
               type_id.data(), static_cast<int>(alias.size()), alias.data(),
               static_cast<unsigned long long>(d.value(3)), static_cast<int>(name.size()),
               name.data());
}

Status print_fields(Context& context, const MessageView& definition) {
  auto fields = definition.messages(6);
  if (!fields) return std::unexpected(fields.error());
  for (const MessageView& f : *fields) {
    const auto id = f.text(1);
    const auto label = f.text(2);
    const auto kind = f.text(3);
    std::fprintf(context.out, "    %-20.*s %-7.*s %.*s%s\n", static_cast<int>(id.size()), id.data(),
                 static_cast<int>(kind.size()), kind.data(), static_cast<int>(label.size()),
                 label.data(), f.flag(4) ? " (required)" : "");
  }
  return {};
}

Status run_define(Context& context, const Args& args) {
  const std::string& alias = args.arg(1);
  std::vector<std::string> required_ids;
  for (const auto& [option, value] : args.options_)
    if (option == "required") required_ids.push_back(value);
  MessageWriter fields;
  for (size_t i = 2; i < args.count(); ++i) {
    const std::string& text = args.arg(i);
    const std::string id = text.substr(0, text.find(':'));
    const bool required_field =
        std::find(required_ids.begin(), required_ids.end(), id) != required_ids.end();
    auto field = field_argument(text, required_field);
    if (!field) return std::unexpected(field.error());
    fields.message(1, *field);
  }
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
    name = definition->text(4);
    description = definition->text(5);
  }
  name = args.value("name").value_or(name);
  description = args.value("description").value_or(description);
  auto stored = required(tarnel_define_form(
      file->handle(), bytes_of(alias), alias.size(), bytes_of(name), name.size(),
      bytes_of(description), description.size(), fields.bytes().data(), fields.bytes().size()));
  if (!stored) return std::unexpected(stored.error());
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
  auto message = MessageView::of(*list, "FormDefinitionList");
  if (!message) return std::unexpected(message.error());
  auto definitions = message->messages(1);
  if (!definitions) return std::unexpected(definitions.error());
  for (const MessageView& d : *definitions)
    print_definition_line(context, d);
  return {};
}

Status run_revisions(Context& context, const Args& args) {
  const std::string& form = args.arg(1);
  auto file = open_tarnel_file(context, args.arg(0), Access::Read);
  if (!file) return std::unexpected(file.error());
  auto latest = required(tarnel_resolve_form(file->handle(), bytes_of(form), form.size()));
  if (!latest) return std::unexpected(latest.error());
  auto definition = definition_of(*latest);
  if (!definition) return std::unexpected(definition.error());
  const std::string type_id(definition->text(1));
  auto list =
      required(tarnel_list_form_revisions(file->handle(), bytes_of(type_id), type_id.size()));
  if (!list) return std::unexpected(list.error());
  auto message = MessageView::of(*list, "FormDefinitionList");
  if (!message) return std::unexpected(message.error());
  auto revisions = message->messages(1);
  if (!revisions) return std::unexpected(revisions.error());
  for (const MessageView& d : *revisions) {
    print_definition_line(context, d);
    if (auto printed = print_fields(context, d); !printed) return printed;
  }
  return {};
}

Status run_new(Context& context, const Args& args) {
  const std::string path = tarnel_path_argument(args.arg(1));
  const std::string& form = args.arg(2);
  const std::string name = args.value("name").value_or(host_basename(path));
  auto file = open_tarnel_file(context, args.arg(0), Access::Write);
  if (!file) return std::unexpected(file.error());
  auto record =
      required(tarnel_create_form_record(file->handle(), bytes_of(path), path.size(),
                                         bytes_of(name), name.size(), bytes_of(form), form.size()));
  if (!record) return std::unexpected(record.error());
  return file->commit();
}

// The record at path, or "no form record at PATH".
Result<Buffer> record_at(TarnelHandle* tarnel, const std::string& path) {
  Buffer record(tarnel_get_form_record(tarnel, bytes_of(path), path.size()));
  if (!record) {
    if (buffer_last_error()[0] != '\0') return library_failure();
    return failed("no form record at " + path);
  }
  return record;
}

// The kind of a field of the record's form, as its type's latest revision defines it.
Result<std::string> field_kind(TarnelHandle* tarnel, const MessageView& record,
                               const std::string& field) {
  const std::string type_id(record.text(3));
  auto latest = required(tarnel_resolve_form(tarnel, bytes_of(type_id), type_id.size()));
  if (!latest) return std::unexpected(latest.error());
  auto definition = definition_of(*latest);
  if (!definition) return std::unexpected(definition.error());
  auto fields = definition->messages(6);
  if (!fields) return std::unexpected(fields.error());
  for (const MessageView& f : *fields)
    if (f.text(1) == field) return std::string(f.text(3));
  return failed("form " + std::string(definition->text(2)) + " has no field " + field);
}

Status run_set(Context& context, const Args& args) {
  const std::string path = tarnel_path_argument(args.arg(1));
  const std::string& field = args.arg(2);
  auto file = open_tarnel_file(context, args.arg(0), Access::Write);
  if (!file) return std::unexpected(file.error());
  auto record = record_at(file->handle(), path);
  if (!record) return std::unexpected(record.error());
  auto message = MessageView::of(*record, "FormRecord");
  if (!message) return std::unexpected(message.error());
  auto kind = field_kind(file->handle(), *message, field);
  if (!kind) return std::unexpected(kind.error());
  const bool secret = *kind == "secret";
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
    ok = tarnel_set_form_field(file->handle(), bytes_of(path), path.size(), bytes_of(field),
                               field.size(), value->data(), value->size(), secret);
  }
  if (!ok) return library_failure();
  return file->commit();
}

void print_value(Context& context, const MessageView& value, bool reveal) {
  const auto shown = value.flag(5) && !reveal ? kHidden : value.text(4);
  std::fprintf(context.out, "%.*s\n", static_cast<int>(shown.size()), shown.data());
}

Status run_get(Context& context, const Args& args) {
  const std::string path = tarnel_path_argument(args.arg(1));
  const bool reveal = args.flag("reveal");
  auto file = open_tarnel_file(context, args.arg(0), Access::Read);
  if (!file) return std::unexpected(file.error());
  if (args.count() > 2) {
    const std::string& field = args.arg(2);
    Buffer value(tarnel_get_form_field(file->handle(), bytes_of(path), path.size(), bytes_of(field),
                                       field.size()));
    if (!value) {
      if (buffer_last_error()[0] != '\0') return library_failure();
      return failed("no value of " + field + " in the form record at " + path);
    }
    auto message = MessageView::of(value, "FormValue");
    if (!message) return std::unexpected(message.error());
    if (message->flag(5) && !reveal) {
      return failed(field + " is secret; pass --reveal to print it");
    }
    print_value(context, *message, reveal);
    return {};
  }
  auto record = record_at(file->handle(), path);
  if (!record) return std::unexpected(record.error());
  auto message = MessageView::of(*record, "FormRecord");
  if (!message) return std::unexpected(message.error());
  const auto name = message->text(2);
  const auto alias = message->text(4);
  std::fprintf(context.out, "record:  %s\nname:    %.*s\nform:    %.*s rev %llu\n", path.c_str(),
               static_cast<int>(name.size()), name.data(), static_cast<int>(alias.size()),
               alias.data(), static_cast<unsigned long long>(message->value(5)));
  auto values = message->messages(6);
  if (!values) return std::unexpected(values.error());
  for (const MessageView& v : *values) {
    const auto label = v.text(2);
    std::fprintf(context.out, "  %-20.*s ", static_cast<int>(label.size()), label.data());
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
  auto message = MessageView::of(*list, "FormRecordList");
  if (!message) return std::unexpected(message.error());
  auto records = message->messages(1);
  if (!records) return std::unexpected(records.error());
  for (const MessageView& r : *records) {
    const auto path = r.text(1);
    const auto alias = r.text(4);
    const auto name = r.text(2);
    std::fprintf(context.out, "%-32.*s %-16.*s %.*s\n", static_cast<int>(path.size()), path.data(),
                 static_cast<int>(alias.size()), alias.data(), static_cast<int>(name.size()),
                 name.data());
  }
  return {};
}

Status run_rm(Context& context, const Args& args) {
  const std::string path = tarnel_path_argument(args.arg(1));
  auto file = open_tarnel_file(context, args.arg(0), Access::Write);
  if (!file) return std::unexpected(file.error());
  if (!tarnel_delete_form_record(file->handle(), bytes_of(path), path.size())) {
    return library_failure();
  }
  return file->commit();
}

constexpr OptionSpec kDefineOptions[] = {{"name", true}, {"description", true}, {"required", true}};
constexpr OptionSpec kNewOptions[] = {{"name", true}};
constexpr OptionSpec kSetOptions[] = {{"value-fd", true}};
constexpr OptionSpec kGetOptions[] = {{"reveal"}};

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
const RegisterCommands registered{kFormCommands};

}  // namespace
}  // namespace tarnel::tool
