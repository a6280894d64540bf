#include <algorithm>
#include <utility>

#include "vault_api/vault_directory.h"
#include "vault_api/vault_listings.h"
#include "vault_api/vault_lock.h"

namespace tarnel::vault {

namespace {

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
  // Reads take no lock: a commit writes its header last, so the reload finds the old commit
  // or the new one whole. Only a writer that wipes the old commit's pages just as they are
  // read can fail it, and then the new commit is there to be read.
  auto reloaded = refresh_locked();
  if (!reloaded) reloaded = refresh_locked();
  return reloaded;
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

Status VaultDirectory::change_with(const std::function<Result<bool>(engine::Tarnel&)>& stage) {
  return change(stage);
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
  return list_record_names_in(tarnel_, prefix, extension);
}

}  // namespace tarnel::vault
