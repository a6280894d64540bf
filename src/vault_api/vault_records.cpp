#include <algorithm>
#include <new>
#include <utility>

#include "vault_api/vault_directory.h"
#include "vault_api/vault_listings.h"
#include "vault_api/vault_lock.h"

namespace tarnel::vault {

namespace {

// Record files are private inside the container too.
constexpr uint32_t kRecordFileMode = 0600;

// Runs a change's staging; memory running out midway is its failure like any other, so that
// the caller drops what it staged before then instead of leaving it for the next commit. The
// reload is asked for first: should even the error's text find no memory, the next use still
// starts from the disk.
template <class F>
auto staging(bool& must_reload, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    must_reload = true;
    return std::unexpected(Error::out_of_memory());
  }
}

}  // namespace

Result<model::ListOptions> recursive_list(std::string_view prefix) {
  auto base = model::TarnelPath::from_api(prefix, false);
  if (!base) return std::unexpected(base.error());
  model::ListOptions options(std::move(*base));
  options.recursive = true;
  return options;
}

void VaultDirectory::drop_staged() noexcept {
  // Dropping reopens, which allocates: where memory runs out the next use reloads instead,
  // and nothing staged is committed meanwhile, since every change reloads before it stages.
  try {
    must_reload_ = !tarnel_.discard_staged_changes();
  } catch (...) {
    must_reload_ = true;
  }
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
  // Inside one commit the lock is held and the container was reloaded when it began: a reload
  // now would drop what the operation staged.
  if (in_one_commit_) return {};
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
  if (in_one_commit_) {
    // Staged on the others; the operation that opened the commit writes it, or drops it all.
    Result<bool> staged = stage(tarnel_);
    if (!staged) return std::unexpected(staged.error());
    one_commit_staged_ = one_commit_staged_ || *staged;
    return {};
  }
  auto guard = VaultFileLock::acquire(dir_);
  if (!guard) return std::unexpected(guard.error());
  if (auto r = refresh_locked(); !r) return r;
  Result<bool> staged = staging(must_reload_, [&] { return stage(tarnel_); });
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

Status VaultDirectory::in_one_commit(const std::function<Status()>& body) {
  if (in_one_commit_) return body();
  auto guard = VaultFileLock::acquire(dir_);
  if (!guard) return std::unexpected(guard.error());
  if (auto r = refresh_locked(); !r) return r;
  in_one_commit_ = true;
  one_commit_staged_ = false;
  struct Close {
    bool& open;
    ~Close() { open = false; }
  };
  Status done = staging(must_reload_, [&] {
    const Close close{in_one_commit_};
    return body();
  });
  if (!done) {
    drop_staged();
    return done;
  }
  if (!one_commit_staged_) return {};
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
