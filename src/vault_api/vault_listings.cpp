/*
 * Builds the sorted name and record lists of an open vault container from three sources: stored
 * files, variables and form definitions. Contacts and known tarnels both start from
 * list_record_names_in, which turns file paths into bare names; the first then drops names by
 * suffix, the second reads and decodes each file. Profile names come from the variables and
 * aliases from the form definitions, and both pass through sort_unique. The first error ends a
 * listing, so a caller gets a whole list or none.
 */
#include "vault_api/vault_listings.h"

#include <algorithm>
#include <utility>

#include "tarnel_api/model/stable_order.h"
#include "vault_api/vault_directory.h"
#include "vault_api/vault_layout.h"

namespace tarnel::vault {

namespace {

// The kind a listing gives a file.
constexpr uint8_t kListedFile = 0;

// std::unique drops only equal neighbours, so the sort has to come first: b, a, b becomes a, b, b
// and then a, b.
void sort_unique(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

}  // namespace

Result<std::vector<std::string>> list_record_names_in(const engine::TarnelCore& tarnel,
                                                      std::string_view prefix,
                                                      std::string_view extension) {
  auto options = recursive_list(prefix);
  if (!options) return std::unexpected(options.error());
  auto listing = tarnel.list(std::move(*options));
  if (!listing) return std::unexpected(listing.error());
  std::vector<std::string> names;
  while (auto entry = listing->next()) {
    const std::string& text = entry->path.text();
    if (entry->kind != kListedFile || !text.ends_with(extension)) continue;
    const size_t slash = text.rfind('/');
    std::string_view name =
        slash == std::string::npos ? std::string_view() : std::string_view(text).substr(slash + 1);
    // The path is already known to end with the extension. When the extension holds no slash, only
    // a path without any slash can fail here.
    if (slash == std::string::npos || !name.ends_with(extension)) {
      return std::unexpected(Error::corrupt_vault_record("record path " + text +
                                                         " does not end with expected extension " +
                                                         std::string(extension)));
    }
    // With the extension ".rec", both "p/x.rec" and "p/q/x.rec" give "x", which is how one name
    // can appear twice in the result.
    name.remove_suffix(extension.size());
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::vector<std::string>> list_contact_names_in(const engine::TarnelCore& tarnel) {
  auto names = list_record_names_in(tarnel, kContactsDir, kContactExtension);
  if (!names) return names;
  // The extension is already off, so the suffix is matched against the end of the bare name.
  // Erasing keeps the sorted order.
  std::erase_if(*names, [](const std::string& name) {
    return std::string_view(name).ends_with(kContactSigningSuffix);
  });
  return names;
}

Result<std::vector<KnownTarnel>> list_known_tarnels_in(const engine::TarnelCore& tarnel) {
  auto names = list_record_names_in(tarnel, kKnownTarnelsDir, kKnownTarnelExtension);
  if (!names) return std::unexpected(names.error());
  std::vector<KnownTarnel> records;
  records.reserve(names->size());
  for (const std::string& name : *names) {
    // The stored record says what is listed; its file name is not checked against its path.
    auto path = model::TarnelPath::from_api(
        std::string(kKnownTarnelsDir) + "/" + name + std::string(kKnownTarnelExtension), false);
    if (!path) return std::unexpected(path.error());
    auto bytes = tarnel.get_file(*path);
    if (!bytes) return std::unexpected(bytes.error());
    auto record = decode_known_tarnel(bytes->span());
    if (!record) return std::unexpected(record.error());
    records.push_back(std::move(*record));
  }
  // The names came sorted by file name, while the result is ordered by the path inside each
  // record. Records with equal paths stay in file-name order.
  model::stable_sort_by(records,
                        [](const KnownTarnel& a, const KnownTarnel& b) { return a.path < b.path; });
  return records;
}

Result<std::vector<std::string>> list_profile_names_in(const engine::TarnelCore& tarnel) {
  auto variables = tarnel.list_variables();
  if (!variables) return std::unexpected(variables.error());
  std::vector<std::string> names;
  for (const auto& [variable, sensitivity] : *variables) {
    // An error here fails the listing, while an empty optional marks a variable that is no
    // profile's current key and is skipped.
    auto name = private_key_name_from_variable(variable.text());
    if (!name) return std::unexpected(name.error());
    if (*name) names.push_back(std::move(**name));
  }
  sort_unique(names);
  return names;
}

Result<std::vector<std::string>> list_form_aliases_in(const engine::TarnelCore& tarnel) {
  auto definitions = tarnel.latest_form_definitions();
  if (!definitions) return std::unexpected(definitions.error());
  std::vector<std::string> aliases;
  aliases.reserve(definitions->size());
  for (model::FormDefinition& definition : *definitions)
    aliases.push_back(std::move(definition.alias));
  sort_unique(aliases);
  return aliases;
}

}  // namespace tarnel::vault
