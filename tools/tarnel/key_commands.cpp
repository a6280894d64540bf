// tarnel key generate|export|import|fingerprint: the user's contact keys (profiles of the
// vault) and key texts.
#include "key_texts.h"
#include "vault_session.h"

namespace tarnel::tool {
namespace {

// Prints a fingerprint three ways: hex pairs, the 20-symbol code and its spoken reading.
Status print_fingerprint(Context& context, const ContactPublicKeyHandle* key) {
  // All the renderings are made before the single print below, so a failure in one of them leaves
  // no partial output.
  auto fingerprint = required(vault_key_fingerprint(key));
  if (!fingerprint) return std::unexpected(fingerprint.error());
  auto hex =
      required(vault_key_format_hex(fingerprint->bytes().data(), fingerprint->bytes().size()));
  if (!hex) return std::unexpected(hex.error());
  auto code = required(
      vault_key_format_crockford(fingerprint->bytes().data(), fingerprint->bytes().size()));
  if (!code) return std::unexpected(code.error());
  // The reading is made from the text of the code, not from the fingerprint bytes, so the code has
  // to be formatted first.
  auto reading =
      required(vault_key_format_crockford_reading(code->bytes().data(), code->bytes().size()));
  if (!reading) return std::unexpected(reading.error());
  // Each text is printed with an explicit length, so none of them needs a terminating zero.
  std::fprintf(context.out, "fingerprint: %.*s\ncode:        %.*s\nreading:     %.*s\n",
               static_cast<int>(hex->text().size()), hex->text().data(),
               static_cast<int>(code->text().size()), code->text().data(),
               static_cast<int>(reading->text().size()), reading->text().data());
  return {};
}

// Makes a key for a profile that has none yet. The name is checked before the key pair is
// generated, and the code printed at the end is computed from the same handle that was stored.
Status run_generate(Context& context, const Args& args) {
  const std::string& name = args.arg(0);
  auto vault = open_default_vault(context);
  if (!vault) return std::unexpected(vault.error());
  if (vault_directory_private_key_exists(vault->get(), bytes_of(name), name.size())) {
    return failed("profile " + name + " already has a key; replace it with tarnel profile rotate " +
                  name);
  }
  // A false answer above can mean that there is no key or that the lookup failed; the library's
  // last error text tells the two apart. Without this test a failed lookup would pass for a free
  // name and the code would go on to store a new key under it.
  if (buffer_last_error()[0] != '\0') return library_failure();
  ContactKeyPtr key(key_contact_generate());
  if (!key) return library_failure();
  // The vault is lent the handle while ContactKeyPtr keeps ownership, so pair_code can still use
  // the key afterwards.
  if (!vault_directory_store_private_key(vault->get(), bytes_of(name), name.size(), key.get())) {
    return library_failure();
  }
  // The key is already stored here, so an error from pair_code does not take it back out of the
  // vault; a second run would then stop at the check for an existing key.
  auto code = pair_code(key.get());
  if (!code) return std::unexpected(code.error());
  std::fprintf(context.out, "generated key of profile %s: %s\n", name.c_str(), code->c_str());
  return {};
}

// Loads the profile's key pair once and then splits by --private. Each branch has its own writer,
// because the rules for where a private text may go are stricter than those for a public one.
Status run_export(Context& context, const Args& args) {
  const std::string& name = args.arg(0);
  const std::string format = key_format(args);
  const auto out = args.value("out");
  auto vault = open_default_vault(context);
  if (!vault) return std::unexpected(vault.error());
  auto key = load_profile_key(vault->get(), name);
  if (!key) return std::unexpected(key.error());
  if (args.flag("private")) {
    auto text = required(vault_key_export_private(key->get(), bytes_of(format), format.size()));
    if (!text) return std::unexpected(text.error());
    return write_private_text(context, *text, out);
  }
  // Only the public half is handed to the public export, so the private part of the loaded pair
  // never reaches the call that makes this text.
  auto public_key = public_half(key->get());
  if (!public_key) return std::unexpected(public_key.error());
  auto text = required(vault_key_export_public(public_key->get(), bytes_of(format), format.size()));
  if (!text) return std::unexpected(text.error());
  return write_public_text(context, *text, out);
}

// Stores a key text under NAME in one of two roles: with --private as the key pair of a profile,
// otherwise as a contact.
Status run_import(Context& context, const Args& args) {
  const std::string& name = args.arg(0);
  // With one argument the path stays empty, which the readers get as "no file named"; a second
  // argument, "-" included, is passed on as written.
  const std::optional<std::string> path =
      args.count() > 1 ? std::optional<std::string>(args.arg(1)) : std::nullopt;
  if (args.flag("private")) {
    // The text first: the vault password may come from the same descriptor afterwards.
    auto text = read_private_text(path);
    if (!text) return std::unexpected(text.error());
    // Parsing also comes before the vault is opened, so a text that is no usable private key fails
    // without the vault being touched.
    ContactKeyPtr key(vault_key_import_private(text->data(), text->size()));
    if (!key) return library_failure();
    auto vault = open_default_vault(context);
    if (!vault) return std::unexpected(vault.error());
    if (!vault_directory_store_private_key(vault->get(), bytes_of(name), name.size(), key.get())) {
      return library_failure();
    }
    auto code = pair_code(key.get());
    if (!code) return std::unexpected(code.error());
    std::fprintf(context.out, "imported key of profile %s: %s\n", name.c_str(), code->c_str());
    return {};
  }
  // No vault is open on this branch; import_contact gets the context and does the reading and
  // storing itself, returning the code to show.
  auto code = import_contact(context, name, path);
  if (!code) return std::unexpected(code.error());
  std::fprintf(context.out, "imported contact %s: %s\n", name.c_str(), code->c_str());
  return {};
}

// Picks one key source, tried in the order --file, --contact, profile, and brings each to a public
// key handle for print_fingerprint. The file case comes first and returns before
// open_default_vault, which is what lets it work without a vault.
Status run_fingerprint(Context& context, const Args& args) {
  if (auto file = args.value("file")) {
    // --file excludes both other sources, and the mix is refused before the file is read.
    if (args.count() > 0 || args.value("contact")) {
      return wrong_call("--file takes no profile or contact");
    }
    auto text = read_public_text(*file);
    if (!text) return std::unexpected(text.error());
    ContactPublicKeyPtr key(vault_key_import_public(bytes_of(*text), text->size()));
    if (!key) return library_failure();
    return print_fingerprint(context, key.get());
  }
  auto vault = open_default_vault(context);
  if (!vault) return std::unexpected(vault.error());
  if (auto contact = args.value("contact")) {
    if (args.count() > 0) return wrong_call("--contact takes no profile");
    auto key = load_contact(vault->get(), *contact);
    if (!key) return std::unexpected(key.error());
    return print_fingerprint(context, key->get());
  }
  // The profile is optional: no argument gives "default", while one argument such as "work" is
  // used as the name.
  const std::string name = args.count() > 0 ? args.arg(0) : std::string("default");
  auto key = load_profile_key(vault->get(), name);
  if (!key) return std::unexpected(key.error());
  // print_fingerprint takes a public key handle, so the loaded pair is reduced to its public half
  // first.
  auto public_key = public_half(key->get());
  if (!public_key) return std::unexpected(public_key.error());
  return print_fingerprint(context, public_key->get());
}

// The true marks an option that carries a value, read with args.value (format, out); private has
// none and is read with args.flag. The same holds for the two tables below.
constexpr OptionSpec kExportOptions[] = {{"format", true}, {"private"}, {"out", true, 'o'}};
constexpr OptionSpec kImportOptions[] = {{"private"}};
constexpr OptionSpec kFingerprintOptions[] = {{"contact", true}, {"file", true}};

// The argument bounds back the handlers' indexing: generate, export and import read args.arg(0)
// without a check because their min_args is 1. Import allows 2 and fingerprint allows 0, so those
// two look at args.count() before reading the optional argument. Lowering a minimum means adding
// such a check to the handler.
constexpr Command kKeyCommands[] = {
    {.name = "key generate",
     .synopsis = "PROFILE",
     .summary = "make a new contact key pair for a profile of the vault",
     .help =
         "Generates a contact key pair (X25519 + ML-KEM-768) and stores it in the vault as the\n"
         "key of PROFILE (a name of letters, digits, '-' and '_'), with a new owner signing key.\n"
         "A profile that has a key keeps it: use tarnel profile rotate to replace it. Prints the\n"
         "new key's fingerprint code.\n",
     .min_args = 1,
     .max_args = 1,
     .run = run_generate,
     .order = 60},
    {.name = "key export",
     .synopsis = "PROFILE [--format pem|jwk|jwks|hex] [--private] [--out FILE]",
     .summary = "write a profile's key as text",
     .help =
         "Writes the public key of PROFILE as text to standard output, or to FILE, which must not\n"
         "exist. Formats: pem (the default; armour around a JSON Web Key), jwk, jwks (a key set)\n"
         "and hex (the key record). With --private the whole key pair is written: only to a new\n"
         "FILE, created with mode 0600, or to standard output when that is a pipe; never to a\n"
         "terminal or over a file.\n",
     .options = kExportOptions,
     .min_args = 1,
     .max_args = 1,
     .run = run_export,
     .order = 61},
    {.name = "key import",
     .synopsis = "NAME [FILE|-] [--private]",
     .summary = "read a key text into the vault",
     .help =
         "Reads a key text (pem, jwk, jwks or hex, told apart by their content) from FILE or\n"
         "standard input. A public key is stored as the contact NAME (as tarnel contact add); a\n"
         "text holding a private key is refused unless --private is given, which stores the key\n"
         "pair as the key of profile NAME. A JWK whose kid is not the key's fingerprint is\n"
         "refused.\n",
     .options = kImportOptions,
     .min_args = 1,
     .max_args = 2,
     .run = run_import,
     .order = 62},
    {.name = "key fingerprint",
     .synopsis = "[PROFILE] [--contact NAME] [--file FILE]",
     .summary = "show a key's fingerprint",
     .help =
         "Prints the fingerprint of a profile's key (default: the profile \"default\"), of a\n"
         "contact's key with --contact, or of the public key text in FILE with --file (no vault\n"
         "needed): as hex pairs, as a 20-symbol code and as its spoken reading, for comparing\n"
         "keys aloud or on screen.\n",
     .options = kFingerprintOptions,
     .min_args = 0,
     .max_args = 1,
     .run = run_fingerprint,
     .order = 63},
};
// Hands the whole table over during static initialization, so a new key subcommand needs just its
// handler and an entry above.
const RegisterCommands registered{kKeyCommands};

}  // namespace
}  // namespace tarnel::tool
