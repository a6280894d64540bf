/*
 * Holds the built-in form templates as compile-time tables and turns a template's fields into the
 * model's own definitions. Each form has an array of fields, and one table ties that array to a
 * type id, an alias and a display name. Seeding walks the table through default_form_templates and
 * calls form_fields_of for each template it defines. The tables hold views and spans over static
 * data, so nothing is allocated until the fields are converted.
 */
#include "vault_api/vault_form_templates.h"

#include <array>
#include <string>

namespace tarnel::vault {

namespace {

using enum model::FormFieldKind;

constexpr bool kRequired = true;
constexpr bool kOptional = false;

// The array size must match the rows. A larger number still compiles and leaves trailing fields
// with an empty id and label, while a smaller one is a compile error.
constexpr std::array<DefaultFormField, 4> kLogin = {{
    {"username", "Username", Text, kOptional},
    {"password", "Password", Secret, kRequired},
    {"url", "Website", Url, kOptional},
    {"notes", "Notes", Notes, kOptional},
}};

constexpr std::array<DefaultFormField, 6> kPaymentCard = {{
    {"cardholder", "Cardholder", Text, kRequired},
    {"number", "Card number", Secret, kRequired},
    {"expiry", "Expiry", Month, kOptional},
    {"cvv", "CVV", Secret, kOptional},
    {"pin", "PIN", Secret, kOptional},
    {"notes", "Notes", Notes, kOptional},
}};

constexpr std::array<DefaultFormField, 7> kBankAccount = {{
    {"bank", "Bank", Text, kOptional},
    {"account_name", "Account name", Text, kOptional},
    {"bsb", "BSB / routing", Text, kOptional},
    {"account_number", "Account number", Secret, kRequired},
    {"iban", "IBAN", Secret, kOptional},
    {"swift", "SWIFT / BIC", Text, kOptional},
    {"notes", "Notes", Notes, kOptional},
}};

constexpr std::array<DefaultFormField, 8> kProfile = {{
    {"full_name", "Full name", Text, kRequired},
    {"date_of_birth", "Date of birth", Date, kOptional},
    {"email", "Email", Email, kOptional},
    {"phone", "Phone", Text, kOptional},
    {"document_number", "Document number", Secret, kOptional},
    {"expiry", "Expiry", Date, kOptional},
    {"address", "Address", Notes, kOptional},
    {"notes", "Notes", Notes, kOptional},
}};

constexpr std::array<DefaultFormField, 7> kServer = {{
    {"host", "Host", Text, kRequired},
    {"port", "Port", Number, kOptional},
    {"username", "Username", Text, kOptional},
    {"password", "Password", Secret, kOptional},
    {"url", "URL", Url, kOptional},
    {"ssh_key", "SSH key", Secret, kOptional},
    {"notes", "Notes", Notes, kOptional},
}};

constexpr std::array<DefaultFormField, 4> kWifi = {{
    {"ssid", "SSID", Text, kRequired},
    {"password", "Password", Secret, kOptional},
    {"security", "Security", Text, kOptional},
    {"notes", "Notes", Notes, kOptional},
}};

// The one form here whose fields are all required.
constexpr std::array<DefaultFormField, 2> kSecureNote = {{
    {"title", "Title", Text, kRequired},
    {"note", "Note", Notes, kRequired},
}};

// Must follow the field arrays, since each entry holds a span over one of them. Seeding matches on
// the alias, so after an alias is changed here, a vault seeded under the old one no longer counts
// as having that form.
constexpr std::array<DefaultFormTemplate, 7> kTemplates = {{
    {"00000000-0000-4000-8000-000000000001", "login", "Login", kLogin},
    {"00000000-0000-4000-8000-000000000002", "payment-card", "Payment Card", kPaymentCard},
    {"00000000-0000-4000-8000-000000000003", "bank-account", "Bank Account", kBankAccount},
    {"00000000-0000-4000-8000-000000000004", "profile", "Profile Document", kProfile},
    {"00000000-0000-4000-8000-000000000005", "server", "Server", kServer},
    {"00000000-0000-4000-8000-000000000006", "wifi", "Wi-Fi Network", kWifi},
    {"00000000-0000-4000-8000-000000000007", "secure-note", "Secure Note", kSecureNote},
}};

}  // namespace

// The span views a static table, so callers may keep it and its strings for the life of the
// program.
std::span<const DefaultFormTemplate> default_form_templates() noexcept {
  return kTemplates;
}

// Copies the id and label views into owned strings, so the result does not depend on the template.
std::vector<model::FormFieldDefinition> form_fields_of(const DefaultFormTemplate& form) {
  std::vector<model::FormFieldDefinition> fields;
  fields.reserve(form.fields.size());
  for (const DefaultFormField& f : form.fields)
    fields.push_back({std::string(f.id), std::string(f.label), f.kind, f.required});
  return fields;
}

}  // namespace tarnel::vault
