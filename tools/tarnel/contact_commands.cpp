// tarnel contact add|ls|rm|show: other people's public keys, kept in the vault by name.
#include "key_texts.h"
#include "messages.h"
#include "vault_session.h"

namespace tarnel::tool {
namespace {

// The optional path stays empty when no FILE was given, while a "-" is handed on to import_contact
// as it was typed. The result line is printed even with --quiet, since it carries the code the
// user is meant to compare.
Status run_add(Context& context, const Args& args) {
  const std::string& name = args.arg(0);
  const std::optional<std::string> path =
      args.count() > 1 ? std::optional<std::string>(args.arg(1)) : std::nullopt;
  auto code = import_contact(context, name, path);
  if (!code) return std::unexpected(code.error());
  std::fprintf(context.out, "added contact %s: %s\n", name.c_str(), code->c_str());
  return {};
}

// Each row's code is computed from the stored public key while the loop runs. A record that cannot
// be decoded ends the command with a failure, after the rows before it have been printed.
Status run_ls(Context& context, const Args&) {
  auto vault = open_default_vault(context);
  if (!vault) return std::unexpected(vault.error());
  auto list = required(vault_directory_list_contacts(vault->get()));
  if (!list) return std::unexpected(list.error());
  auto contacts = parse_message<proto::ContactList>(*list);
  if (!contacts) return std::unexpected(contacts.error());
  for (const proto::Contact& contact : contacts->contacts()) {
    const std::string& record = contact.public_key();
    ContactPublicKeyPtr key(key_contact_public_from_bytes(bytes_of(record), record.size()));
    if (!key) return library_failure();
    auto code = fingerprint_code_of(key.get());
    if (!code) return std::unexpected(code.error());
    // Names are padded to 24 bytes but never cut, so a longer one pushes its code to the right.
    std::fprintf(context.out, "%-24s %s\n", contact.name().c_str(), code->c_str());
  }
  return {};
}

Status run_rm(Context& context, const Args& args) {
  const std::string& name = args.arg(0);
  auto vault = open_default_vault(context);
  if (!vault) return std::unexpected(vault.error());
  // Loading the contact first makes a failed lookup end the command with load_contact's own error
  // before the delete is tried. The key itself is not used.
  if (auto key = load_contact(vault->get(), name); !key) return std::unexpected(key.error());
  if (!vault_directory_delete_contact(vault->get(), bytes_of(name), name.size())) {
    return library_failure();
  }
  // --quiet drops only this confirmation; the exit status still tells whether the removal worked.
  if (!context.quiet) std::fprintf(context.out, "removed contact %s\n", name.c_str());
  return {};
}

// Every value is obtained before the first line is printed, so a failure in the lookup, the
// fingerprint or the export leaves standard output empty.
Status run_show(Context& context, const Args& args) {
  const std::string& name = args.arg(0);
  const std::string format = key_format(args);
  auto vault = open_default_vault(context);
  if (!vault) return std::unexpected(vault.error());
  auto key = load_contact(vault->get(), name);
  if (!key) return std::unexpected(key.error());
  auto fingerprint = required(vault_key_fingerprint(key->get()));
  if (!fingerprint) return std::unexpected(fingerprint.error());
  auto hex =
      required(vault_key_format_hex(fingerprint->bytes().data(), fingerprint->bytes().size()));
  if (!hex) return std::unexpected(hex.error());
  // The hex form and the short code come from the same fingerprint bytes, so the two printed lines
  // always describe the same key.
  auto code = fingerprint_code(fingerprint->bytes());
  if (!code) return std::unexpected(code.error());
  auto text = required(vault_key_export_public(key->get(), bytes_of(format), format.size()));
  if (!text) return std::unexpected(text.error());
  std::fprintf(context.out, "contact:     %s\nfingerprint: %.*s\ncode:        %s\n\n", name.c_str(),
               static_cast<int>(hex->text().size()), hex->text().data(), code->c_str());
  return write_public_text(context, *text, std::nullopt);
}

// The true means the option takes a value, so both "--format pem" and "--format=pem" are accepted.
// It has no one-letter alias.
constexpr OptionSpec kShowOptions[] = {{"format", true}};

// The registry keeps pointers to these elements, so the array has to stay at namespace scope. The
// consecutive order values keep the group together in the listings, and the argument bounds are
// enforced before a run function is called, which is why run_ls can ignore its Args.
constexpr Command kContactCommands[] = {
    {.name = "contact add",
     .synopsis = "NAME [FILE|-]",
     .summary = "store someone's public key as a contact",
     .help =
         "Reads a public key text (pem, jwk, jwks or hex) from FILE or standard input and keeps\n"
         "it in the vault as the contact NAME. A stored contact is never replaced: remove it\n"
         "first. A text that holds a private key is refused. Prints the key's fingerprint code:\n"
         "compare it with its owner's before relying on the contact.\n",
     .min_args = 1,
     .max_args = 2,
     .run = run_add,
     .order = 64},
    {.name = "contact ls",
     .summary = "list the contacts with their fingerprint codes",
     .min_args = 0,
     .max_args = 0,
     .run = run_ls,
     .order = 65},
    {.name = "contact rm",
     .synopsis = "NAME",
     .summary = "remove a contact",
     .min_args = 1,
     .max_args = 1,
     .run = run_rm,
     .order = 66},
    {.name = "contact show",
     .synopsis = "NAME [--format pem|jwk|jwks|hex]",
     .summary = "show a contact's fingerprint and public key text",
     .options = kShowOptions,
     .min_args = 1,
     .max_args = 1,
     .run = run_show,
     .order = 67},
};
// The constructor does the registering; without this object the dispatcher would not know the
// contact commands.
const RegisterCommands registered{kContactCommands};

}  // namespace
}  // namespace tarnel::tool
