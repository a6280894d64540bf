/*
 * Finds the owner signing key, unlocks content keys, and creates or opens tarnel files with the
 * two together. An open with a password or a contact pair first unlocks the content key, from the
 * file or from the vault's backup of its key directory, then puts a copy in the store, and last
 * opens the file for writing with that key. A raw key goes straight to the open and is cached
 * afterwards. The create and open methods that take no signing key look up the default one and
 * then join the path of those that do.
 */
#include "vault_api/vault.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "page_api/secure_string.h"
#include "page_api/secure_vec.h"
#include "platform/files.h"
#include "tarnel_api/file_format/key_directory.h"
#include "tarnel_api/keys/content_key.h"
#include "tarnel_api/keys/key_slot_ops.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/model/stable_order.h"
#include "vault_api/vault_directory.h"

namespace tarnel::vault {

namespace {

using engine::OpenedContentKey;
using engine::Tarnel;
using engine::TarnelOpen;
using engine::TarnelProtection;
using keys::OwnerSigningKeyPair;
using page_api::SecureString;
using page_api::SecureVec;

using MaybeKey = std::optional<OwnerSigningKeyPair>;

constexpr const char* kOwnerKeyUnavailable =
    "vault owner signing key is unavailable; open or initialize the vault first";

// The agent entries of a vault whose cached password proved stale.
void forget_vault_entries(const AgentClient& agent, const std::string& container) {
  (void)agent.forget_vault_unlock_key(container);
  (void)agent.forget_owner_signing_key(container, kDefaultOwnerName);
}

// A raw content key too short to be a key is refused before anything else runs.
Status check_raw_key(SecureVec* key) {
  // Null means that the protection, or the way of opening, carries no raw key; there is nothing to
  // check then.
  if (key == nullptr) return {};
  return keys::check_content_key_length(key->len());
}

// Both unlock routes of the fallback: the file itself, else the vault's copy of its key
// directory. unlock_file and unlock_backup take the path and the copy.
template <class UnlockFile, class UnlockBackup>
Result<OpenedContentKey> open_path_or_backup(const std::string& path,
                                             const platform::Environment& env,
                                             UnlockFile&& unlock_file,
                                             UnlockBackup&& unlock_backup) {
  auto direct = unlock_file(path);
  if (direct) return direct;
  // Whichever step of the fallback fails, the caller gets the error of the direct unlock: a wrong
  // tarnel password is not reported as, say, an unset TARNEL_VAULT_PASSWORD.
  auto first_error = [&] { return std::unexpected(direct.error()); };
  // The vault files its copies by tarnel id, so a file whose id cannot be read has no fallback.
  auto id = Tarnel::read_tarnel_id(path);
  if (!id) return first_error();
  // This password opens the vault, and is separate from the password or pair that unlocks the
  // tarnel.
  auto password = vault_password_from_env();
  if (!password) return first_error();
  auto dir = default_vault_dir(env);
  if (!dir) return first_error();
  // Only a vault that is there: no failed open leaves a new vault behind.
  auto backup = [&]() -> Result<page_api::ZeroizingBuffer> {
    // The vault handle lives only inside this lambda: it is closed again before the copy is
    // unlocked.
    auto vault = VaultDirectory::open_existing(*dir, *password);
    if (!vault) return std::unexpected(vault.error());
    return vault->load_key_directory_backup(*id);
  }();
  if (!backup) return first_error();
  // Unlocked with the caller's own password or pair: the vault supplies the copy of the key
  // directory, not the key.
  auto opened = unlock_backup(std::span<const uint8_t>(backup->data(), backup->size()));
  if (!opened) return first_error();
  return opened;
}

}  // namespace

OwnerKeySources default_owner_key_sources() {
  // Static because the returned struct holds bare pointers, and the client must outlive whoever
  // keeps them.
  static const AgentClient agent;
  return {&platform::process_environment(), &agent, &default_platform_secret_store()};
}

Result<SecureString> vault_password_from_env() {
  auto password = SecureString::try_from_env(kVaultPasswordVariable);
  // Two levels: the outer error is a failed read, the empty inner value a variable that is not
  // set.
  if (!password) return std::unexpected(Error(password.error()));
  if (!*password)
    return std::unexpected(Error::vault_unavailable("TARNEL_VAULT_PASSWORD is not set"));
  return std::move(**password);
}

// Three outcomes matter to default_owner_signing_key: a key ends its search, none sends it on to
// the next source, and an error stops it.
Result<MaybeKey> load_owner_signing_key_with_password(const SecureString& password,
                                                      const std::string& vault_dir, bool from_agent,
                                                      const OwnerKeySources& sources) {
  const std::string container = join_vault_path(vault_dir, kVaultContainerName);
  auto stale = [&]() -> Result<MaybeKey> {
    // Only a password that the agent supplied clears the agent's entries. One from the secret
    // store or the environment proves nothing about what the agent holds.
    if (from_agent) forget_vault_entries(*sources.agent, container);
    return MaybeKey();
  };
  auto vault = VaultDirectory::open_existing(vault_dir, password);
  // Any failure to open gives none, not only a wrong password, so that the next source gets its
  // turn.
  if (!vault) return stale();
  // The stored key itself: the agent was asked for its copy before any password was tried.
  auto key = vault->load_owner_signing_key_existing(kDefaultOwnerName);
  if (!key) return stale();
  // The put takes over what it is given, and the password is only borrowed here, hence the copy. A
  // failed copy is returned as an error, while the result of the put is dropped.
  auto password_copy = password.try_clone();
  if (!password_copy) return std::unexpected(Error(password_copy.error()));
  (void)sources.agent->put_vault_unlock_key(container, std::move(*password_copy), std::nullopt);
  // Copied as well, since the key itself goes to the caller.
  auto key_copy = key->try_clone();
  if (!key_copy) return std::unexpected(key_copy.error());
  (void)sources.agent->put_owner_signing_key(container, kDefaultOwnerName, std::move(*key_copy),
                                             std::nullopt);
  return MaybeKey(std::move(*key));
}

Result<MaybeKey> default_owner_signing_key(const OwnerKeySources& sources) {
  auto dir = default_vault_dir(*sources.env);
  if (!dir) return std::unexpected(dir.error());
  // The agent's entries go by this path. It must be joined exactly as in
  // load_owner_signing_key_with_password, or the entries put there would not be found here.
  const std::string container = join_vault_path(*dir, kVaultContainerName);

  // 1. The agent's copy: no vault is opened and no password read.
  if (auto cached = sources.agent->get_owner_signing_key(container, kDefaultOwnerName);
      cached && *cached) {
    return MaybeKey(std::move(**cached));
  }
  // No container, no vault to open.
  if (!platform::entry_info(platform::kCurrentDirectory, container.c_str(), true)) {
    // None and not an error: default_owner_signing_key_required makes it one for callers that
    // cannot go on without the key.
    return MaybeKey();
  }
  // 2. The platform secret store's password.
  if (auto stored = sources.keychain->get_platform_vault_password(); stored && *stored) {
    auto key = load_owner_signing_key_with_password(**stored, *dir, false, sources);
    // Leaves on an error or on a key; only none falls through to the next source.
    if (!key || *key) return key;
  }
  // 3. The agent's cached vault password.
  if (auto unlock = sources.agent->get_vault_unlock_key(container); unlock && *unlock) {
    SecureString password(std::move(**unlock));
    // The true marks the password as the agent's, so that a stale one is forgotten there before
    // the environment is tried.
    auto key = load_owner_signing_key_with_password(password, *dir, true, sources);
    if (!key || *key) return key;
  }
  // 4. The environment.
  auto password = SecureString::try_from_env(kVaultPasswordVariable);
  // A failed read of the variable is returned, unlike a failing agent or secret store above, which
  // is passed over.
  if (!password) return std::unexpected(Error(password.error()));
  if (!*password) return MaybeKey();
  return load_owner_signing_key_with_password(**password, *dir, false, sources);
}

Result<OwnerSigningKeyPair> default_owner_signing_key_required(const OwnerKeySources& sources) {
  auto key = default_owner_signing_key(sources);
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(Error::vault_unavailable(kOwnerKeyUnavailable));
  return std::move(**key);
}

Result<OpenedContentKey> open_path_or_backup_with_password(const std::string& path,
                                                           const SecureString& password,
                                                           const platform::Environment& env) {
  return open_path_or_backup(
      path, env, [&](const std::string& p) { return Tarnel::open_path_with_password(p, password); },
      [&](std::span<const uint8_t> backup) {
        return Tarnel::open_key_directory_backup_with_password(backup, password);
      });
}

Result<OpenedContentKey> open_path_or_backup_with_contact(const std::string& path,
                                                          const keys::ContactKeyPair& pair,
                                                          const platform::Environment& env) {
  // The pair takes the password's place in both unlocks, but the vault that holds the copy is
  // still opened with TARNEL_VAULT_PASSWORD.
  return open_path_or_backup(
      path, env, [&](const std::string& p) { return Tarnel::open_path_with_contact(p, pair); },
      [&](std::span<const uint8_t> backup) {
        return Tarnel::open_key_directory_backup_with_contact(backup, pair);
      });
}

Result<OpenedContentKey> recovery_key_with_password(const std::string& path,
                                                    file_format::ImageReader& image,
                                                    const SecureString& password,
                                                    const platform::Environment& env) {
  // Has the shape that open_path_or_backup calls for but ignores the path: the slots come from the
  // image. Its error is the one the caller sees when the vault's copy does not help either.
  const auto from_image = [&](const std::string&) -> Result<OpenedContentKey> {
    auto found = file_format::scan_key_directories(image, std::nullopt);
    if (!found) return std::unexpected(std::move(found.error()));
    // The newest first; copies of one slot (the mirrors, unchanged generations) are tried
    // once, as each try costs a key derivation.
    model::stable_sort_by(*found,
                          [](const auto& a, const auto& b) { return a.generation > b.generation; });
    std::set<std::vector<uint8_t>> tried;
    // Tells a file without password slots from one whose slots all refused the password, as the
    // two end in different errors.
    bool any = false;
    for (const auto& dir : *found) {
      for (const auto& slot : dir.slots) {
        const keys::PasswordSlot* p = slot.as_password();
        if (p == nullptr) continue;
        // A slot is known by its salt followed by its wrapped key. With both equal a second try
        // could only repeat the first; a slot wrapped anew with another salt counts as a different
        // one.
        std::vector<uint8_t> id(p->salt.begin(), p->salt.end());
        id.insert(id.end(), p->wrapped_key.begin(), p->wrapped_key.end());
        // Two directories of generation 7 and one of generation 6 that share an unchanged slot
        // cost one key derivation: the second and third insert find the entry already there.
        if (!tried.insert(std::move(id)).second) continue;
        any = true;
        auto key = keys::try_password(slot, password);
        // The first slot that opens wins, which by the sort above is one from the newest directory
        // that the password fits. The id is taken from that same directory. A failed try just
        // moves on to the next slot.
        if (key) return OpenedContentKey{std::move(*key), dir.tarnel_id, false};
      }
    }
    // A cut can take every key directory with it (they are written at the end of the commit
    // that changes a slot, and the ones they replace are wiped).
    if (!any) {
      return std::unexpected(Error::not_found(
          "no password slot is left in the file: only its raw content key can unlock it"));
    }
    return std::unexpected(Error::invalid_key());
  };
  // The fallback reads the tarnel id through path, not from the image, so both must stand for the
  // same file.
  return open_path_or_backup(path, env, from_image, [&](std::span<const uint8_t> backup) {
    return Tarnel::open_key_directory_backup_with_password(backup, password);
  });
}

// ---- Vault ----

template <ContentKeyStore S>
void Vault<S>::cache_key(const OpenedContentKey& opened, const std::string& path) const {
  auto copy = opened.try_clone_key();
  if (!copy) return;
  // The two kinds of entry are kept apart because open_cached_with_signing_key relies on it: a
  // contact's key stored as an ordinary one would make the next cached open writable.
  if (opened.read_only) {
    (void)store_->put_read_only_content_key_for_path(opened.tarnel_id, std::move(*copy), path);
  } else {
    (void)store_->put_content_key_for_path(opened.tarnel_id, std::move(*copy), path);
  }
}

template <ContentKeyStore S>
Result<Tarnel> Vault<S>::create_tarnel(const std::string& path, TarnelProtection protection) const {
  return create_with_default_owner(path, std::move(protection), false);
}

template <ContentKeyStore S>
Result<Tarnel> Vault<S>::create_tarnel_with_signing_key(
    const std::string& path, TarnelProtection protection,
    const OwnerSigningKeyPair& signing_key) const {
  return create_and_cache(path, std::move(protection), signing_key, false);
}

template <ContentKeyStore S>
Result<Tarnel> Vault<S>::create_tarnel_staged(const std::string& path,
                                              TarnelProtection protection) const {
  return create_with_default_owner(path, std::move(protection), true);
}

template <ContentKeyStore S>
Result<Tarnel> Vault<S>::create_with_default_owner(const std::string& path,
                                                   TarnelProtection protection, bool staged) const {
  // A raw key too short is refused before the owner key is looked for.
  if (auto r = check_raw_key(protection.as_key()); !r) return std::unexpected(r.error());
  // Looked up before anything is created, so that a missing owner key leaves no file at path.
  auto signing_key = default_owner_signing_key_required(sources_);
  if (!signing_key) return std::unexpected(signing_key.error());
  return create_and_cache(path, std::move(protection), *signing_key, staged);
}

template <ContentKeyStore S>
Result<Tarnel> Vault<S>::create_tarnel_staged_with_signing_key(
    const std::string& path, TarnelProtection protection,
    const OwnerSigningKeyPair& signing_key) const {
  return create_and_cache(path, std::move(protection), signing_key, true);
}

template <ContentKeyStore S>
Result<Tarnel> Vault<S>::create_and_cache(const std::string& path, TarnelProtection protection,
                                          const OwnerSigningKeyPair& signing_key,
                                          bool staged) const {
  // Checked here too, since the methods that are given a signing key come straight to this one.
  if (auto r = check_raw_key(protection.as_key()); !r) return std::unexpected(r.error());
  // A contact holds only the public half of its slot: nothing of the new tarnel is cached
  // that the creator could reopen it with.
  const bool cache = protection.as_contact() == nullptr;
  // protection is moved away by either call, which is why cache is worked out before it.
  auto t = staged ? Tarnel::create_file_staged(path, std::move(protection), signing_key)
                  : Tarnel::create_file(path, std::move(protection), signing_key);
  // A staged tarnel goes on from here as well: its key is cached before the caller has committed
  // or published anything.
  if (!t || !cache) return t;
  // The key the new tarnel holds, whether given or unlocked from its new slot: one copy, no
  // second key derivation.
  if (auto copy = t->try_clone_content_key()) {
    (void)store_->put_content_key_for_path(t->tarnel_id(), std::move(*copy), path);
  }
  return t;
}

template <ContentKeyStore S>
Result<Tarnel> Vault<S>::open_tarnel_with(const std::string& path, TarnelOpen how) const {
  if (auto r = check_raw_key(how.as_key()); !r) return std::unexpected(r.error());
  auto signing_key = default_owner_signing_key_required(sources_);
  if (!signing_key) return std::unexpected(signing_key.error());
  return open_tarnel_with_signing_key(path, std::move(how), *signing_key);
}

template <ContentKeyStore S>
Result<Tarnel> Vault<S>::open_tarnel_with_signing_key(
    const std::string& path, TarnelOpen how, const OwnerSigningKeyPair& signing_key) const {
  // A raw key needs no unlocking and has no fallback to the vault's copy. It is cached only after
  // the open, since until then nothing has shown that it fits the file.
  if (auto* key = how.as_key()) {
    if (auto r = check_raw_key(key); !r) return std::unexpected(r.error());
    // key must not be used once how has been moved; the copy for the cache comes from the opened
    // tarnel instead.
    auto t = Tarnel::open_for_write(path, std::move(how), signing_key);
    if (!t) return t;
    if (auto copy = t->try_clone_content_key()) {
      (void)store_->put_content_key_for_path(t->tarnel_id(), std::move(*copy), path);
    }
    return t;
  }
  // What is neither a raw key nor a password is taken to be a contact, so a further kind of
  // TarnelOpen would need a branch of its own before as_contact is dereferenced.
  auto opened = how.as_password() != nullptr
                    ? open_path_or_backup_with_password(path, *how.as_password(), *sources_.env)
                    : open_path_or_backup_with_contact(path, *how.as_contact(), *sources_.env);
  if (!opened) return std::unexpected(opened.error());
  // Cached first: it stays cached when the open under the lock fails (another writer holds it).
  cache_key(*opened, path);
  // Both ways on from here use up the key in opened, so the copy for the cache has to be made
  // above.
  if (!opened->read_only) return std::move(*opened).open_path_for_write(path, signing_key);
  auto t = Tarnel::open_for_write(path, TarnelOpen::key(std::move(opened->key)), signing_key);
  // Opening by bare key loses the fact that a contact slot supplied it. This mark restores it, and
  // without it the tarnel would come back writable.
  if (t) t->set_contact_opened();
  return t;
}

template <ContentKeyStore S>
Result<Tarnel> Vault<S>::open_cached_with_signing_key(
    const std::string& path, const OwnerSigningKeyPair& signing_key) const {
  // The key is looked up by the id inside the file and not by path, so a renamed file still asks
  // for the same entry.
  auto id = Tarnel::read_tarnel_id(path);
  if (!id) return std::unexpected(id.error());
  auto key = store_->get_content_key(*id);
  // A failing store is an error here, although it is ignored when caching: this call has no other
  // source for the key.
  if (!key) return std::unexpected(key.error());
  bool read_only = false;
  // The read-only entry is asked for only when there is no ordinary one, so holding both gives a
  // writable tarnel.
  if (!*key) {
    key = store_->get_read_only_content_key(*id);
    if (!key) return std::unexpected(key.error());
    read_only = true;
  }
  // key holds the answer of the last lookup made, so empty means that neither kind is cached.
  if (!*key) {
    return std::unexpected(
        Error::vault_unavailable("no cached content key for tarnel " + id->to_string()));
  }
  auto t = Tarnel::open_for_write(path, TarnelOpen::key(std::move(**key)), signing_key);
  if (t && read_only) t->set_contact_opened();
  return t;
}

template <ContentKeyStore S>
Status Vault<S>::cache_tarnel_password_for_duration(const std::string& path,
                                                    const SecureString& password,
                                                    uint64_t ttl_seconds) const {
  // No owner signing key is looked up, as nothing is opened for writing or signed.
  auto opened = open_path_or_backup_with_password(path, password, *sources_.env);
  if (!opened) return std::unexpected(opened.error());
  auto copy = opened->try_clone_key();
  if (!copy) return std::unexpected(copy.error());
  // Caching is the purpose of this call, so a failed put is returned and not dropped as in
  // cache_key.
  return store_->put_content_key_for_path_with_ttl(opened->tarnel_id, std::move(*copy), path,
                                                   ttl_seconds);
}

// The member bodies are in this source file, so other sources can link only to the instantiation
// made here; a Vault over another store needs its own line.
template class Vault<AgentClient>;

const Vault<AgentClient>& local_vault() {
  // Declared before the vault, which keeps a pointer to it: statics are destroyed in reverse
  // order, so the client goes last. The search for the owner key uses the separate client of
  // default_owner_key_sources.
  static const AgentClient agent;
  static const Vault<AgentClient> vault(agent);
  return vault;
}

}  // namespace tarnel::vault
