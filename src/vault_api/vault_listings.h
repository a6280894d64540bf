#pragma once

// The vault's listings over an open container, shared by the writable vault and the
// read-only one: each reads the container as it is and takes no lock.

#include <string>
#include <string_view>
#include <vector>

#include "tarnel_api/model/error.h"
#include "tarnel_api/tarnel/tarnel.h"
#include "vault_api/known_tarnel_record.h"

namespace tarnel::vault {

// The names of the files below prefix (at any depth) whose path ends with extension, the
// extension cut off, sorted by bytes, duplicates kept.
[[nodiscard]] Result<std::vector<std::string>> list_record_names_in(
    const engine::TarnelCore& tarnel, std::string_view prefix, std::string_view extension);

// Contact names, sorted by bytes; the contact signing-key records are not contacts.
[[nodiscard]] Result<std::vector<std::string>> list_contact_names_in(
    const engine::TarnelCore& tarnel);

// Every known-tarnel record, sorted by path; one that does not decode fails the listing.
[[nodiscard]] Result<std::vector<KnownTarnel>> list_known_tarnels_in(
    const engine::TarnelCore& tarnel);

// The profiles that have a current private key, sorted by bytes, each once.
[[nodiscard]] Result<std::vector<std::string>> list_profile_names_in(
    const engine::TarnelCore& tarnel);

// The aliases of the newest revision of every form type, sorted by bytes, each once.
[[nodiscard]] Result<std::vector<std::string>> list_form_aliases_in(
    const engine::TarnelCore& tarnel);

}  // namespace tarnel::vault
