#include <algorithm>
#include <utility>

#include "vault_api/vault_directory.h"
#include "vault_api/vault_lock.h"

namespace tarnel::vault {

namespace {

// The kind a listing gives a file.
constexpr uint8_t kListedFile = 0;
// Record files are private inside the container too.
constexpr uint32_t kRecordFileMode = 0600;

}  // namespace

Result<model::ListOptions> recursive_list(std::string_view prefix) {
  auto base = model::TarnelPath::from_api(prefix, false);
  if (!base) return std::unexpected(base.error());
  model::ListOptions options(std::move(*base));
  options.recursive = true;
  return options;
}

void VaultDirectory::drop_staged() noexcept {
  if (!tarnel_.discard_staged_changes()) must_reload_ = true;
}

Status VaultDirectory::refresh_locked() {
  bool reload = must_reload_;
  if (!reload) {
    auto elsewhere = tarnel_.committed_elsewhere();
    if (!elsewhere) return std::unexpected(elsewhere.error());
    reload = *elsewhere;
  }
  if (!reload) return {};
  // With the key the handle holds: no password derivation runs again.
  if (auto r = tarnel_.discard_staged_changes(); !r) return r;
  must_reload_ = false;
  return {};
}

Status VaultDirectory::refresh_for_reading() {
  if (!must_reload_) {
    auto elsewhere = tarnel_.committed_elsewhere();
    if (!elsewhere) return std::unexpected(elsewhere.error());
    if (!*elsewhere) return {};
  }
  // Reloaded under the lock, so that no writer is midway through a commit meanwhile.
  auto guard = VaultFileLock::acquire(dir_);
  if (!guard) return std::unexpected(guard.error());
  return refresh_locked();
}

template <class Stage>
Status VaultDirectory::change(Stage&& stage) {
  auto guard = VaultFileLock::acquire(dir_);
  if (!guard) return std::unexpected(guard.error());
  if (auto r = refresh_locked(); !r) return r;
  Result<bool> staged = stage(tarnel_);
  if (!staged) {
    drop_staged();
    return std::unexpected(staged.error());
  }
  if (!*staged) return {};
  if (auto r = tarnel_.commit(); !r) {
    drop_staged();
    return r;
  }
  return make_container_private();
}

Status VaultDirectory::put_record_with_replace(const model::TarnelPath& path,
                                               std::span<const uint8_t> bytes, bool replace) {
  return change([&](engine::Tarnel& t) -> Result<bool> {
    const bool overwrite = replace && t.stat(path).has_value();
    if (auto r = t.create_parent_dirs_for(path); !r) return std::unexpected(r.error());
    if (auto r = t.add_file_with_permissions(path, bytes, kRecordFileMode, overwrite); !r) {
      return std::unexpected(r.error());
    }
    return true;
  });
}

Status VaultDirectory::put_record_replace(const model::TarnelPath& path,
                                          std::span<const uint8_t> bytes) {
  return put_record_with_replace(path, bytes, true);
}

Status VaultDirectory::delete_record_if_exists(const model::TarnelPath& path) {
  return change([&](engine::Tarnel& t) -> Result<bool> {
    if (!t.stat(path)) return false;
    if (auto r = t.delete_entry(path); !r) return std::unexpected(r.error());
    return true;
  });
}

Status VaultDirectory::put_secret_variable_record(const model::VariableName& name,
                                                  const page_api::SecureString& value) {
  return change([&](engine::Tarnel& t) -> Result<bool> {
    if (auto r = t.set_secret_variable(name, value); !r) return std::unexpected(r.error());
    return true;
  });
}

Status VaultDirectory::delete_secret_variable_record_if_exists(const model::VariableName& name) {
  return change([&](engine::Tarnel& t) -> Result<bool> {
    auto sensitivity = t.variable_sensitivity(name);
    if (!sensitivity) return std::unexpected(sensitivity.error());
    if (!*sensitivity) return false;
    if (auto r = t.delete_variable(name); !r) return std::unexpected(r.error());
    return true;
  });
}

Result<std::optional<page_api::ZeroizingBuffer>> VaultDirectory::read_record_file(
    const model::TarnelPath& path) {
  if (auto r = refresh_for_reading(); !r) return std::unexpected(r.error());
  if (!tarnel_.stat(path)) return std::optional<page_api::ZeroizingBuffer>();
  auto bytes = tarnel_.get_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<page_api::ZeroizingBuffer>(std::move(*bytes));
}

Result<std::vector<std::string>> VaultDirectory::list_record_names(std::string_view prefix,
                                                                   std::string_view extension) {
  if (auto r = refresh_for_reading(); !r) return std::unexpected(r.error());
  auto options = recursive_list(prefix);
  if (!options) return std::unexpected(options.error());
  auto listing = tarnel_.list(std::move(*options));
  if (!listing) return std::unexpected(listing.error());
  std::vector<std::string> names;
  while (auto entry = listing->next()) {
    const std::string& text = entry->path.text();
    if (entry->kind != kListedFile || !text.ends_with(extension)) continue;
    const size_t slash = text.rfind('/');
    std::string_view name =
        slash == std::string::npos ? std::string_view() : std::string_view(text).substr(slash + 1);
    if (slash == std::string::npos || !name.ends_with(extension)) {
      return std::unexpected(Error::corrupt_vault_record("record path " + text +
                                                         " does not end with expected extension " +
                                                         std::string(extension)));
    }
    name.remove_suffix(extension.size());
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tarnel::vault
