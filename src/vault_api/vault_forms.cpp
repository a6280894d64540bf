// The vault's form definitions: typed templates for form records, kept in the vault's form
// tree, and the built-in ones it can be seeded with.

#include <algorithm>
#include <optional>
#include <utility>

#include "vault_api/vault_directory.h"
#include "vault_api/vault_form_templates.h"

namespace tarnel::vault {

namespace {

using model::FormDefinition;
using model::FormFieldDefinition;
using model::FormTypeId;

}  // namespace

// The callback given to change_with can only return a bool, so the new definition travels out
// through the captured optional. An error from the engine is returned from the callback and comes
// back as the error of the whole change.
Result<FormDefinition> VaultDirectory::define_form_with_description(
    std::string_view alias, std::string_view name, std::string_view description,
    std::vector<FormFieldDefinition> fields) {
  std::optional<FormDefinition> defined;
  auto committed = change_with([&](engine::Tarnel& t) -> Result<bool> {
    auto d = t.define_form_with_description(alias, name, description, std::move(fields));
    if (!d) return std::unexpected(d.error());
    defined = std::move(*d);
    return true;
  });
  if (!committed) return std::unexpected(committed.error());
  // The optional is filled just before the callback returns true, so this dereference relies on
  // change_with succeeding only after that point.
  return std::move(*defined);
}

// Works as define_form_with_description does, but the caller fixes the type id and the description
// is left empty. Seeding uses it to give a built-in form the same id in each vault.
Result<FormDefinition> VaultDirectory::define_form_with_type_id(
    const FormTypeId& type_id, std::string_view alias, std::string_view name,
    std::vector<FormFieldDefinition> fields) {
  std::optional<FormDefinition> defined;
  auto committed = change_with([&](engine::Tarnel& t) -> Result<bool> {
    auto d =
        t.define_form_with_type_id_and_description(type_id, alias, name, "", std::move(fields));
    if (!d) return std::unexpected(d.error());
    defined = std::move(*d);
    return true;
  });
  if (!committed) return std::unexpected(committed.error());
  return std::move(*defined);
}

Result<FormDefinition> VaultDirectory::resolve_form_definition(std::string_view reference) {
  // The lookup reads the state held in tarnel_, so the refresh has to come first, and its failure
  // ends the call before anything is looked up.
  if (auto r = refresh_for_reading(); !r) return std::unexpected(r.error());
  return tarnel_.resolve_form_definition(reference);
}

Result<std::vector<FormDefinition>> VaultDirectory::list_form_definitions() {
  if (auto r = refresh_for_reading(); !r) return std::unexpected(r.error());
  return tarnel_.latest_form_definitions();
}

Result<std::vector<FormDefinition>> VaultDirectory::list_form_definition_revisions(
    const FormTypeId& type_id) {
  if (auto r = refresh_for_reading(); !r) return std::unexpected(r.error());
  return tarnel_.list_form_definition_revisions(type_id);
}

Result<uint64_t> VaultDirectory::seed_default_form_definitions() {
  uint64_t defined = 0;
  // All templates in one commit: a seeding that fails or is killed defines none of them.
  auto seeded = in_one_commit([&]() -> Status {
    // Reset inside the callback, so that a repeated run would not add to the count of an earlier
    // one.
    defined = 0;
    // Read once, before the loop. Forms defined by the loop are not in this list, which is enough
    // because the built-in aliases differ from one another.
    auto existing = list_form_definitions();
    if (!existing) return std::unexpected(existing.error());
    for (const DefaultFormTemplate& form : default_form_templates()) {
      // By alias only: a user's form under a built-in alias keeps the template out.
      const bool taken =
          std::any_of(existing->begin(), existing->end(),
                      [&](const FormDefinition& d) { return d.alias == form.alias; });
      // A taken alias is skipped without an error, so seeding again adds only what is absent. With
      // "login" and "wifi" present, the other five are defined and the result is 5.
      if (taken) continue;
      auto type_id = FormTypeId::create(form.type_id);
      if (!type_id) return std::unexpected(type_id.error());
      auto made = define_form_with_type_id(*type_id, form.alias, form.name, form_fields_of(form));
      if (!made) return std::unexpected(made.error());
      ++defined;
    }
    return {};
  });
  if (!seeded) return std::unexpected(seeded.error());
  // Reached only when the commit succeeded; 0 means each built-in alias was already taken.
  return defined;
}

}  // namespace tarnel::vault
