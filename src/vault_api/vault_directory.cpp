/*
 * Finds, creates and opens the vault container, and keeps the two records an opened vault depends
 * on: the structure version and the "default" owner signing key. The environment gives the default
 * path, and a look made under the vault lock decides between building a new vault and opening the
 * one there. A new vault is filled under a temporary name and then published, while an existing
 * one has its version checked before its key is attached. Failures travel up as Result or Status
 * values, so callers get either a complete VaultDirectory or the reason there is none.
 */
#include "vault_api/vault_directory.h"

#include <cerrno>
#include <charconv>
#include <utility>

#include "platform/files.h"
#include "tarnel_api/storage/storage.h"
#include "vault_api/agent_environment.h"
#include "vault_api/vault_key_variables.h"
#include "vault_api/vault_lock.h"

namespace tarnel::vault {

namespace {

using engine::Tarnel;
using engine::TarnelOpen;
using engine::TarnelProtection;
using keys::OwnerSigningKeyPair;
using model::ArtifactKind;
using model::ErrorKind;
using page_api::SecureString;

// Relative, with no leading '/', because join_vault_path puts it below whichever data directory
// was found.
constexpr std::string_view kVaultBelowDataHome = "tarnel/vault";
// Must spell the same number as kVaultStructureVersion. This text is what a new vault stores and
// that constant is what an open compares it with, so changing just one would make new vaults
// refuse to open.
constexpr std::string_view kStructureVersionText = "2\n";
// The kind a listing gives a file.
constexpr uint8_t kListedFile = 0;

Error io_error_of(int err) {
  return Error::io(storage::os_error_text(err));
}

}  // namespace

// "a" and "a/" both give "a/b" for the name "b". An empty dir gets no '/', which would turn a
// relative name into one below the root.
std::string join_vault_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

Result<std::string> default_vault_dir(const platform::Environment& env) {
  if (auto dir = text_variable(env, "TARNEL_VAULT_DIR")) return *dir;
  auto home = env.get("HOME");
  // An empty HOME counts as unset, so no vault path is ever built from an empty home directory.
  if (home && home->empty()) home.reset();
  // A relative XDG_DATA_HOME is ignored; with neither there is no private place to fall back
  // to (a shared temporary directory is not one).
  auto base = xdg_base_directory(env, "XDG_DATA_HOME", ".local/share", std::move(home));
  if (!base) return std::unexpected(Error::configuration("HOME is not set"));
  return join_vault_path(*base, kVaultBelowDataHome);
}

// With HOME=/home/u and neither other variable set, this gives
// /home/u/.local/share/tarnel/vault/local-vault.tnlx.
Result<std::string> default_vault_path(const platform::Environment& env) {
  auto dir = default_vault_dir(env);
  if (!dir) return dir;
  return join_vault_path(*dir, kVaultContainerName);
}

Status create_private_dir(const std::string& dir) {
  // The system reads a path only up to a NUL byte: the directory made would be another one.
  if (dir.find('\0') != std::string::npos) {
    return std::unexpected(Error::io("vault directory path contains a NUL byte"));
  }
  if (const int err = platform::make_directories(dir.c_str(), 0700); err != 0) {
    return std::unexpected(io_error_of(err));
  }
  // Also when it existed: a directory made wider since is narrowed again.
  auto fd = platform::open_directory(platform::kCurrentDirectory, dir.c_str(), true);
  if (!fd) return std::unexpected(io_error_of(fd.error()));
  // The mode is set through the open descriptor, so it lands on the directory that was opened even
  // if the path is renamed meanwhile.
  if (const int err = platform::set_mode(fd->get(), 0700); err != 0) {
    return std::unexpected(io_error_of(err));
  }
  return {};
}

Status set_private_file_permissions(const std::string& path) {
  auto fd = platform::open_regular_file(path.c_str(), false);
  // A code of zero or below is no errno, so EINVAL stands in for it and the error still has a
  // system text.
  if (!fd) return std::unexpected(io_error_of(fd.error() > 0 ? fd.error() : EINVAL));
  if (const int err = platform::set_mode(fd->get(), 0600); err != 0) {
    return std::unexpected(io_error_of(err));
  }
  return {};
}

uint64_t unix_ms(std::chrono::system_clock::time_point time) noexcept {
  const auto since = time.time_since_epoch();
  // Checked before the cast to unsigned, where -1 ms would wrap to 18446744073709551615.
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// "2\n" and "2" both give 2, and so does "002". An empty text, a lone line feed, "+2", " 2" and
// "2\n\n" are refused as not decimal.
Result<uint32_t> decode_structure_version(std::span<const uint8_t> bytes) {
  if (!page_api::is_utf8(bytes)) {
    return std::unexpected(
        Error::corrupt_vault_record("vault structure version is not valid UTF-8"));
  }
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // Starts false for an empty text, which the loop below would otherwise let through without
  // looking at a character.
  bool digits = !text.empty();
  for (char c : text)
    digits = digits && c >= '0' && c <= '9';
  if (!digits) {
    return std::unexpected(
        Error::corrupt_vault_record("vault structure version is not a decimal integer"));
  }
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The text is known to be all digits here, so what can still fail is the range: 4294967295 is
  // accepted and 4294967296 is too large.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(Error::corrupt_vault_record("vault structure version is too large"));
  }
  return value;
}

// The path is a constant, so value() is used without a check; a changed constant must still be a
// valid path.
model::TarnelPath vault_structure_version_record_path() {
  return model::TarnelPath::from_api(kVaultStructureVersionPath, false).value();
}

// Works on a bare engine tarnel, not on a VaultDirectory, so that open_vault_tarnel_for_write can
// pass it as the key loader before any VaultDirectory exists.
Result<OwnerSigningKeyPair> load_owner_signing_key_existing_from_tarnel(
    const engine::TarnelCore& tarnel, std::string_view name) {
  auto variable = owner_signing_key_variable_name(name);
  if (!variable) return std::unexpected(variable.error());
  return load_owner_key_variable(tarnel, *variable, "vault owner signing key " + std::string(name));
}

Result<Tarnel> open_vault_tarnel_for_write(const std::string& container_path,
                                           const SecureString& password) {
  return Tarnel::open_for_write_with_signing_key_assuming_locked(
      container_path, TarnelOpen::password(password), load_owner_signing_key_existing_from_tarnel);
}

Result<VaultDirectory> VaultDirectory::open_or_create(const std::string& dir,
                                                      const SecureString& password) {
  // The directory has to exist before the lock, whose file is made inside it.
  if (auto made = create_private_dir(dir); !made) return std::unexpected(made.error());
  // Held until this function returns, so the look and the create or open it leads to are one step
  // for other processes: of two that start together, one creates the vault and the other opens it.
  auto guard = VaultFileLock::acquire(dir);
  if (!guard) return std::unexpected(guard.error());
  std::string container = join_vault_path(dir, kVaultContainerName);
  // Any failure to look (absent, or a directory that may not be searched) takes the create
  // path, whose exclusive creation refuses whatever is there.
  if (platform::entry_info(platform::kCurrentDirectory, container.c_str(), true)) {
    return open_locked(dir, std::move(container), password);
  }
  return create_locked(dir, std::move(container), password);
}

Result<VaultDirectory> VaultDirectory::open_or_create_default(const SecureString& password,
                                                              const platform::Environment& env) {
  auto dir = default_vault_dir(env);
  if (!dir) return std::unexpected(dir.error());
  return open_or_create(*dir, password);
}

Result<VaultDirectory> VaultDirectory::open_existing(const std::string& dir,
                                                     const SecureString& password) {
  std::string container = join_vault_path(dir, kVaultContainerName);
  auto absent = [&] { return Error::vault_unavailable("no vault in " + dir); };
  // Looked at before the lock, whose file would otherwise be made in a directory that may not
  // be a vault's, and again under it, where no creation can race the look.
  if (!platform::entry_info(platform::kCurrentDirectory, container.c_str(), true)) {
    return std::unexpected(absent());
  }
  auto guard = VaultFileLock::acquire(dir);
  if (!guard) return std::unexpected(guard.error());
  if (!platform::entry_info(platform::kCurrentDirectory, container.c_str(), true)) {
    return std::unexpected(absent());
  }
  return open_locked(dir, std::move(container), password);
}

// The caller holds the vault lock. The same key pair protects the first commit and is stored as
// "default", so later opens find the key the vault began with.
Result<VaultDirectory> VaultDirectory::create_locked(const std::string& dir, std::string container,
                                                     const SecureString& password) {
  auto owner = OwnerSigningKeyPair::generate();
  if (!owner) return std::unexpected(owner.error());
  // Built whole under a temporary name: its first commit, the "default" key and the structure
  // version, and only then put in place. A creation that fails or is killed midway leaves no
  // vault that could be taken for a finished one.
  auto t = Tarnel::create_file_unpublished_assuming_locked(
      container, TarnelProtection::password(password), *owner);
  if (!t) return std::unexpected(t.error());
  // Starts as unpublished, so the commits below leave the mode of the final path alone: no file of
  // this vault is there yet.
  VaultDirectory v(std::move(*t), dir, std::move(container), false);
  if (auto r = v.store_owner_signing_key_current_only(kDefaultOwnerName, *owner); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = v.ensure_structure_version(true); !r) return std::unexpected(r.error());
  if (auto r = v.tarnel_.publish_created_file(); !r) return std::unexpected(r.error());
  // Set before make_container_private, which does nothing while this is false.
  v.published_ = true;
  if (auto r = v.make_container_private(); !r) return std::unexpected(r.error());
  return v;
}

// The caller holds the vault lock and has seen the container there.
Result<VaultDirectory> VaultDirectory::open_locked(const std::string& dir, std::string container,
                                                   const SecureString& password) {
  auto t = open_vault_tarnel_for_write(container, password);
  if (!t) return std::unexpected(t.error());
  VaultDirectory v(std::move(*t), dir, std::move(container), true);
  // The structure version first: a vault of another layout is refused before anything,
  // the missing "default" key included, could be written into it.
  if (auto r = v.ensure_structure_version(false); !r) return std::unexpected(r.error());
  if (auto r = v.attach_or_create_default_owner_signing_key(); !r) {
    return std::unexpected(r.error());
  }
  return v;
}

// Gives the stored number without comparing it with kVaultStructureVersion, so it can also report
// the version of a vault that open_locked would refuse.
Result<uint32_t> VaultDirectory::probe_structure_version(const std::string& dir,
                                                         const SecureString& password) {
  auto t = Tarnel::open(join_vault_path(dir, kVaultContainerName), TarnelOpen::password(password));
  if (!t) return std::unexpected(t.error());
  auto bytes = t->get_file(vault_structure_version_record_path());
  if (!bytes) return std::unexpected(bytes.error());
  return decode_structure_version(bytes->span());
}

Status VaultDirectory::store_owner_signing_key_current_only(std::string_view name,
                                                            const OwnerSigningKeyPair& key) {
  // Both arguments are passed on as Results, failed or not; put_key_variable reports their
  // failures.
  return put_key_variable(owner_key_value(key), owner_signing_key_variable_name(name));
}

// Reloads first, so that a key another process has just stored is found.
Result<OwnerSigningKeyPair> VaultDirectory::load_owner_signing_key_existing(std::string_view name) {
  if (auto r = refresh_for_reading(); !r) return std::unexpected(r.error());
  return load_owner_signing_key_existing_from_tarnel(tarnel_, name);
}

Status VaultDirectory::attach_or_create_default_owner_signing_key() {
  auto found = load_owner_signing_key_existing(kDefaultOwnerName);
  if (found) {
    tarnel_.install_owner_signing_key(std::move(*found));
    return {};
  }
  // Only a key that is really absent is replaced by a new one. Any other failure may mean a stored
  // key that cannot be read now, and writing over it would lose it.
  if (found.error().kind() != ErrorKind::NotFound) return std::unexpected(found.error());
  auto fresh = OwnerSigningKeyPair::generate();
  if (!fresh) return std::unexpected(fresh.error());
  // Two copies are needed: the engine takes one over, and the other is written to the vault.
  auto copy = fresh->try_clone();
  if (!copy) return std::unexpected(copy.error());
  // Installed before it is stored, so that the commit that stores the key is already signed with
  // it.
  tarnel_.install_owner_signing_key(std::move(*copy));
  return store_owner_signing_key_current_only(kDefaultOwnerName, *fresh);
}

// None means that no file is at the path. A record that is there but cannot be read or decoded is
// an error, so damage is not mistaken for absence.
Result<std::optional<uint32_t>> VaultDirectory::read_structure_version() {
  if (auto r = refresh_for_reading(); !r) return std::unexpected(r.error());
  const model::TarnelPath path = vault_structure_version_record_path();
  auto entry = tarnel_.stat(path);
  if (!entry || entry->kind != kListedFile) {
    return std::optional<uint32_t>();
  }
  auto bytes = tarnel_.get_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto version = decode_structure_version(bytes->span());
  if (!version) return std::unexpected(version.error());
  return std::optional<uint32_t>(*version);
}

// A stored version must equal kVaultStructureVersion: with 2 expected, both 1 and 3 are refused. A
// missing one is written only for create_locked, which passes true; in an existing vault its
// absence leaves the layout unknown, so the vault is refused.
Status VaultDirectory::ensure_structure_version(bool create_missing) {
  auto version = read_structure_version();
  if (!version) return std::unexpected(version.error());
  // The first * opens the Result and the second the optional, so *version asks whether a record
  // exists and **version is its number.
  if (*version) {
    if (**version == kVaultStructureVersion) return {};
    return std::unexpected(
        Error::unsupported_format_version(ArtifactKind::Vault, **version, kVaultStructureVersion));
  }
  if (!create_missing) {
    return std::unexpected(Error::configuration(
        "local vault structure version is missing; recreate the vault with this Tarnel build"));
  }
  const std::span<const uint8_t> text(
      reinterpret_cast<const uint8_t*>(kStructureVersionText.data()), kStructureVersionText.size());
  return put_record_with_replace(vault_structure_version_record_path(), text, true);
}

// For callers that need a number: a missing record is CorruptVaultRecord here, where
// read_structure_version gives none and ensure_structure_version a Configuration error.
Result<uint32_t> VaultDirectory::structure_version() {
  auto version = read_structure_version();
  if (!version) return std::unexpected(version.error());
  if (!*version) {
    return std::unexpected(
        Error::corrupt_vault_record("vault structure version record is missing"));
  }
  return **version;
}

Status VaultDirectory::make_container_private() const {
  // A vault still under its temporary name was made 0600 and has no name to change yet.
  if (!published_) return {};
  return set_private_file_permissions(container_path_);
}

}  // namespace tarnel::vault
