/* The vault-aware tarnel exports, as a host sees them through libtarnel.so: tarnel files
 * created, changed and reopened through the local vault, where their owner signing key comes
 * from, what the session agent caches, and the file lock. Like a host program, this binary
 * serves as the agent when run with __agent; its agents use a private directory, log and
 * vault directory, reach no session bus (so no platform secret store), and are stopped at the
 * end. */
#define _XOPEN_SOURCE 700

#include <ftw.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "agent_support.h"
#include "check.h"
#include "support.h"
#include "tarnel/tarnel.h"
#include "wire.h"

#define TEXT(s) (const uint8_t*)(s), strlen(s)

enum { kFingerprintMax = 128 };

static const char kVaultPassword[] = "vault password";
static const char kTarnelPassword[] = "tarnel password";
static const uint8_t kKey[32] = {0xc0, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                 16,   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
static const char kOwnerUnavailable[] =
    "vault unavailable: vault owner signing key is unavailable; open or initialize the vault "
    "first";

static char scratch[PATH_MAX];
static char vault_dir[kMaxText];
static char vault_path[kMaxText];

static int exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

static long long file_size(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 ? (long long)st.st_size : -1;
}

/* ---- The agent's entries ---- */

/* How many entries the agent lists whose name starts with prefix (len bytes); -1 on failure. */
static int entries_starting(const char* prefix, size_t len) {
  Listing listing = list_entries();
  int i, count = 0;
  if (!listing.ok) count = -1;
  for (i = 0; listing.ok && i < listing.count; ++i) {
    if (listing.name[i].len >= len && memcmp(listing.name[i].ptr, prefix, len) == 0) ++count;
  }
  list_free(&listing);
  return count;
}

static int vault_unlock_entries(void) {
  char name[kMaxText];
  check_fits(snprintf(name, sizeof name, "vault-unlock:%s", vault_path), sizeof name);
  return entries_starting(name, strlen(name));
}

static int owner_entries(void) {
  char name[kMaxText];
  size_t len;
  check_fits(snprintf(name, sizeof name, "owner-signing:%s", vault_path), sizeof name);
  len = strlen(name);
  memcpy(name + len, "\0default", 8);
  return entries_starting(name, len + 8);
}

/* The tarnel id's text of a handle (37 bytes with the NUL). */
static void id_text(const TarnelHandle* t, char out[37]) {
  TarnelBuffer id = tarnel_id(t);
  size_t i, at = 0;
  out[0] = '\0';
  if (id.len != 16) return;
  for (i = 0; i < 16; ++i) {
    at += (size_t)sprintf(out + at, "%02x", id.ptr[i]);
    if (i == 3 || i == 5 || i == 7 || i == 9) out[at++] = '-';
  }
  out[at] = '\0';
  buffer_free(id.ptr, id.len);
}

/* Whether the agent caches a content key for the handle's tarnel under its id. */
static int key_cached(const TarnelHandle* t) {
  char text[37];
  id_text(t, text);
  return entries_starting(text, strlen(text)) == 1;
}

/* ---- Owner signing keys ---- */

/* The owner fingerprint of the newest commit of a handle ("" when there is none). */
static void owner_of(const TarnelHandle* t, char out[kFingerprintMax]) {
  TarnelBuffer inspection = tarnel_owner_inspection(t);
  int ok;
  WireSpan payload = wire_payload(inspection, &ok);
  WireSpan fingerprint = wire_field_bytes(payload, 2, 0);
  out[0] = '\0';
  if (ok && fingerprint.len < kFingerprintMax) {
    memcpy(out, fingerprint.ptr, fingerprint.len);
    out[fingerprint.len] = '\0';
  }
  buffer_free(inspection.ptr, inspection.len);
}

/* The owner fingerprint that a commit signed with the key carries. */
static void fingerprint_of(const SigningKeyHandle* key, char out[kFingerprintMax]) {
  TarnelHandle* t = tarnel_create_with_signing_key(kKey, sizeof kKey, key);
  out[0] = '\0';
  if (t != NULL) owner_of(t, out);
  tarnel_free(t);
}

/* The vault's own "default" key, the vault made on the way when it has none. */
static void make_vault(char default_fingerprint[kFingerprintMax]) {
  VaultDirectoryHandle* vault = vault_directory_open(TEXT(vault_dir), TEXT(kVaultPassword));
  SigningKeyHandle* key = NULL;
  default_fingerprint[0] = '\0';
  CHECK(vault != NULL);
  if (vault != NULL) key = vault_directory_load_owner_signing_key(vault, TEXT("default"));
  CHECK(key != NULL);
  if (key != NULL) fingerprint_of(key, default_fingerprint);
  key_signing_free(key);
  vault_directory_free(vault);
}

/* A new password tarnel at name in the scratch directory; NULL on failure. */
static TarnelHandle* create_password_tarnel(const char* name, char path[kMaxText]) {
  join(path, scratch, name);
  return vault_create_tarnel_password(vault_local(), TEXT(path), TEXT(kTarnelPassword));
}

/* ---- Scenarios ---- */

static void test_arguments_are_refused_before_anything_runs(void) {
  LocalVaultHandle* v = vault_local();
  SigningKeyHandle* signing = key_signing_generate();
  ContactKeyHandle* contact = key_contact_generate();
  ContactPublicKeyHandle* contact_public = NULL;
  TarnelBuffer public_record = key_contact_public(contact);
  char path[kMaxText], not_tarnel[kMaxText];
  static const uint8_t cut_path[] = {'/', 't', 'm', 'p', '/', 'a', 0, 'b'};
  static const uint8_t not_utf8[] = {0xff, 0xfe};
  FILE* f;

  contact_public = key_contact_public_from_bytes(public_record.ptr, public_record.len);
  buffer_free(public_record.ptr, public_record.len);
  join(path, scratch, "refused.tnlx");

  /* vault_local never fails and keeps the last error; vault_free takes anything. */
  CHECK(vault_close_tarnel(NULL, TEXT(path)) == false);
  CHECK(v != NULL && v == vault_local());
  CHECK(error_is("vault handle is null"));
  vault_free(NULL);
  vault_free(v);

  /* The handle is looked at before the path, the path before the password. */
  CHECK(vault_open_tarnel_password(NULL, NULL, 5, NULL, 5) == NULL);
  CHECK(error_is("vault handle is null"));
  CHECK(vault_create_tarnel_password(v, NULL, 5, TEXT(kTarnelPassword)) == NULL);
  CHECK(error_is("invalid vault input"));
  CHECK(vault_open_tarnel_password(v, cut_path, sizeof cut_path, TEXT(kTarnelPassword)) == NULL);
  CHECK(error_is("invalid vault input"));
  CHECK(vault_create_tarnel_password(v, not_utf8, sizeof not_utf8, TEXT(kTarnelPassword)) == NULL);
  CHECK(error_is("invalid vault input"));
  CHECK(vault_create_tarnel_password(v, TEXT(path), NULL, 3) == NULL);
  CHECK(error_is("invalid vault input"));
  CHECK(vault_create_tarnel_password(v, TEXT(path), not_utf8, sizeof not_utf8) == NULL);
  CHECK(error_is("invalid input: password must be UTF-8 text"));
  CHECK(vault_cache_tarnel_password(v, TEXT(path), not_utf8, sizeof not_utf8, 60) == false);
  CHECK(error_is("invalid input: password must be UTF-8 text"));

  /* Content keys: a NULL signing key, then a key too short to be one. */
  CHECK(vault_open_tarnel_content_key(v, TEXT(path), kKey, sizeof kKey, NULL) == NULL);
  CHECK(error_is("invalid vault input"));
  CHECK(vault_create_tarnel_content_key(v, TEXT(path), NULL, 16, signing) == NULL);
  CHECK(error_is("invalid vault input"));
  CHECK(vault_create_tarnel_content_key(v, TEXT(path), kKey, 15, signing) == NULL);
  CHECK(error_is("invalid key material: content key must be at least 16 bytes"));
  CHECK(vault_open_tarnel_content_key(v, TEXT(path), kKey, 0, signing) == NULL);
  CHECK(error_is("invalid key material: content key must be at least 16 bytes"));

  /* Contacts: the public key, the name's text, the signing key, then the name's rules. */
  CHECK(vault_create_tarnel_contact(v, TEXT(path), NULL, NULL, 0, signing) == NULL);
  CHECK(error_is("invalid vault input"));
  CHECK(vault_create_tarnel_contact(v, TEXT(path), contact_public, not_utf8, sizeof not_utf8,
                                    signing) == NULL);
  CHECK(error_is("invalid contact name"));
  CHECK(vault_create_tarnel_contact(v, TEXT(path), contact_public, NULL, 5, NULL) == NULL);
  CHECK(error_is("invalid vault input"));
  CHECK(vault_create_tarnel_contact(v, TEXT(path), contact_public, TEXT("no spaces"), signing) ==
        NULL);
  CHECK(error_starts("invalid input: "));

  /* Closing: the path, then the header of what is there. */
  CHECK(vault_close_tarnel(v, NULL, 3) == false);
  CHECK(error_is("invalid vault path"));
  join(not_tarnel, scratch, "not-a-tarnel");
  f = fopen(not_tarnel, "w");
  if (f != NULL) {
    fputs("plain text, no header", f);
    fclose(f);
  }
  CHECK(vault_close_tarnel(v, TEXT(not_tarnel)) == false);
  CHECK(error_is("truncated tarnel input"));
  CHECK(vault_close_all(NULL) == false);
  CHECK(error_is("vault handle is null"));
  CHECK(vault_close_all(v) == true);
  CHECK(error_is(""));

  /* Nothing refused made a file or started an agent. */
  CHECK(!exists(path));
  CHECK(!vault_is_running());

  key_contact_public_free(contact_public);
  key_contact_free(contact);
  key_signing_free(signing);
}

static void test_without_a_vault_nothing_is_created(void) {
  SigningKeyHandle* signing = key_signing_generate();
  TarnelHandle* t;
  char path[kMaxText];

  /* The variable holds a password, but there is no vault it could open. */
  setenv("TARNEL_VAULT_PASSWORD", kVaultPassword, 1);
  CHECK(create_password_tarnel("no-vault.tnlx", path) == NULL);
  CHECK(error_is(kOwnerUnavailable));
  CHECK(!exists(path));
  CHECK(!exists(vault_dir));

  /* A failed open tries the vault's key-directory copy only in a vault that exists. */
  t = vault_create_tarnel_content_key(vault_local(), TEXT(path), kKey, sizeof kKey, signing);
  CHECK(t != NULL);
  CHECK(tarnel_add_password(t, TEXT(kTarnelPassword)) == 1);
  CHECK(tarnel_commit(t));
  tarnel_free(t);
  t = vault_open_tarnel_content_key(vault_local(), TEXT(path), kKey, sizeof kKey, signing);
  CHECK(t != NULL);
  tarnel_free(t);
  CHECK(vault_cache_tarnel_password(vault_local(), TEXT(path), TEXT("wrong password"), 60) ==
        false);
  CHECK(error_is("open failed or payload authentication failed"));
  CHECK(!exists(vault_dir));
  unsetenv("TARNEL_VAULT_PASSWORD");
  CHECK(stop_agent());
  key_signing_free(signing);
}

static void test_default_signing_key_sources_in_order(void) {
  char vault_key[kFingerprintMax], seen[kFingerprintMax], other_key[kFingerprintMax];
  char path[kMaxText];
  SigningKeyHandle* other = key_signing_generate();
  TarnelBuffer unlock;
  TarnelHandle* t;

  make_vault(vault_key);
  CHECK(vault_key[0] != '\0');
  fingerprint_of(other, other_key);

  /* Nothing in the agent and no variable: no source has the key. */
  CHECK(create_password_tarnel("source-none.tnlx", path) == NULL);
  CHECK(error_is(kOwnerUnavailable));
  CHECK(!exists(path));

  /* The environment: the vault is opened, and its password and key are cached in the agent
   * that runs (none is started for them). */
  CHECK(vault_agent_start());
  setenv("TARNEL_VAULT_PASSWORD", kVaultPassword, 1);
  t = create_password_tarnel("source-env.tnlx", path);
  CHECK(t != NULL);
  owner_of(t, seen);
  CHECK(strcmp(seen, vault_key) == 0);
  tarnel_free(t);
  CHECK(vault_unlock_entries() == 1);
  CHECK(owner_entries() == 1);
  unsetenv("TARNEL_VAULT_PASSWORD");

  /* The agent's copy of the key comes first: no password is needed, none is read. */
  CHECK(vault_agent_put_owner_signing_key(TEXT(vault_path), TEXT("default"), other, 60));
  CHECK(vault_agent_forget_vault_unlock_key(TEXT(vault_path)));
  setenv("TARNEL_VAULT_PASSWORD", "not the vault password", 1);
  t = create_password_tarnel("source-agent-key.tnlx", path);
  CHECK(t != NULL);
  owner_of(t, seen);
  CHECK(strcmp(seen, other_key) == 0);
  tarnel_free(t);
  unsetenv("TARNEL_VAULT_PASSWORD");

  /* The agent's vault password, when the key itself is not cached. */
  CHECK(vault_agent_forget_owner_signing_key(TEXT(vault_path), TEXT("default")));
  CHECK(vault_agent_put_vault_unlock_key(TEXT(vault_path), TEXT(kVaultPassword), 60));
  t = create_password_tarnel("source-agent-password.tnlx", path);
  CHECK(t != NULL);
  owner_of(t, seen);
  CHECK(strcmp(seen, vault_key) == 0);
  tarnel_free(t);
  CHECK(owner_entries() == 1);

  /* A stale agent password is skipped and forgotten with the key: the variable serves. */
  CHECK(vault_agent_forget_owner_signing_key(TEXT(vault_path), TEXT("default")));
  CHECK(vault_agent_put_vault_unlock_key(TEXT(vault_path), TEXT("stale password"), 60));
  setenv("TARNEL_VAULT_PASSWORD", kVaultPassword, 1);
  t = create_password_tarnel("source-stale-agent.tnlx", path);
  CHECK(t != NULL);
  owner_of(t, seen);
  CHECK(strcmp(seen, vault_key) == 0);
  tarnel_free(t);
  unlock = vault_agent_get_vault_unlock_key(TEXT(vault_path));
  CHECK(unlock.len == strlen(kVaultPassword) &&
        memcmp(unlock.ptr, kVaultPassword, unlock.len) == 0);
  buffer_free(unlock.ptr, unlock.len);
  unsetenv("TARNEL_VAULT_PASSWORD");

  /* Stale with nothing behind it: both of the vault's entries are gone, and nothing is made. */
  CHECK(vault_agent_forget_owner_signing_key(TEXT(vault_path), TEXT("default")));
  CHECK(vault_agent_put_vault_unlock_key(TEXT(vault_path), TEXT("stale password"), 60));
  CHECK(create_password_tarnel("source-stale-only.tnlx", path) == NULL);
  CHECK(error_is(kOwnerUnavailable));
  CHECK(!exists(path));
  CHECK(vault_unlock_entries() == 0);
  CHECK(owner_entries() == 0);

  CHECK(stop_agent());
  key_signing_free(other);
}

static void test_what_is_cached_for_each_protection_and_scope(void) {
  SigningKeyHandle* signing = key_signing_generate();
  ContactKeyHandle* contact = key_contact_generate();
  TarnelBuffer record = key_contact_public(contact), cached;
  ContactPublicKeyHandle* contact_public = key_contact_public_from_bytes(record.ptr, record.len);
  TarnelHandle *by_password, *by_key, *for_contact, *reopened_t;
  char password_path[kMaxText], key_path[kMaxText], contact_path[kMaxText];

  buffer_free(record.ptr, record.len);
  setenv("TARNEL_VAULT_PASSWORD", kVaultPassword, 1);
  join(key_path, scratch, "cached-key.tnlx");
  join(contact_path, scratch, "cached-contact.tnlx");

  /* Created by password or by key: the content key is cached under the id. */
  by_password = create_password_tarnel("cached-password.tnlx", password_path);
  CHECK(by_password != NULL && key_cached(by_password));
  by_key =
      vault_create_tarnel_content_key(vault_local(), TEXT(key_path), kKey, sizeof kKey, signing);
  CHECK(by_key != NULL && key_cached(by_key));
  {
    TarnelBuffer id = tarnel_id(by_key);
    cached = vault_agent_get(id.ptr, id.len);
    CHECK(cached.len == sizeof kKey && memcmp(cached.ptr, kKey, sizeof kKey) == 0);
    buffer_free(cached.ptr, cached.len);
    buffer_free(id.ptr, id.len);
  }
  /* For a contact (no name), nothing: the creator holds no key of its slot. */
  for_contact = vault_create_tarnel_contact(vault_local(), TEXT(contact_path), contact_public, NULL,
                                            5, signing);
  CHECK(for_contact != NULL && !key_cached(for_contact));
  CHECK(error_is(""));
  /* Staged, the same; and nothing is at its path before its first commit is published. */
  {
    char staged_path[kMaxText];
    TarnelHandle* staged;
    join(staged_path, scratch, "cached-contact-staged.tnlx");
    CHECK(vault_create_tarnel_contact_staged(NULL, TEXT(staged_path), contact_public, NULL, 0,
                                             signing) == NULL);
    CHECK(error_is("vault handle is null"));
    CHECK(vault_create_tarnel_contact_staged(vault_local(), TEXT(staged_path), contact_public, NULL,
                                             0, NULL) == NULL);
    CHECK(error_is("invalid vault input"));
    staged = vault_create_tarnel_contact_staged(vault_local(), TEXT(staged_path), contact_public,
                                                NULL, 0, signing);
    CHECK(staged != NULL && !key_cached(staged) && !exists(staged_path));
    CHECK(staged != NULL && tarnel_commit(staged) && !exists(staged_path));
    CHECK(staged != NULL && tarnel_publish_created(staged) && exists(staged_path));
    tarnel_free(staged);
  }

  /* Closing forgets the key; the open handle stays usable. */
  CHECK(vault_close_tarnel(vault_local(), TEXT(password_path)));
  CHECK(!key_cached(by_password));
  CHECK(tarnel_add_file(by_password, TEXT("/after-close"), TEXT("still here"), false));
  CHECK(tarnel_commit(by_password));
  tarnel_free(by_password);

  /* Caching by password: a wrong one caches nothing, the right one the key. */
  CHECK(!vault_cache_tarnel_password(vault_local(), TEXT(password_path), TEXT("wrong"), 60));
  CHECK(error_is("open failed or payload authentication failed"));
  reopened_t =
      vault_open_tarnel_password(vault_local(), TEXT(password_path), TEXT(kTarnelPassword));
  CHECK(reopened_t != NULL && key_cached(reopened_t));
  CHECK(vault_close_tarnel(vault_local(), TEXT(password_path)));
  CHECK(vault_cache_tarnel_password(vault_local(), TEXT(password_path), TEXT(kTarnelPassword), 60));
  CHECK(reopened_t != NULL && key_cached(reopened_t));
  tarnel_free(reopened_t);

  /* Close all drops every entry, the vault's own included. */
  CHECK(vault_close_all(vault_local()));
  CHECK(entries_starting("", 0) == 0);
  tarnel_free(by_key);
  tarnel_free(for_contact);

  /* Scope off: nothing is remembered and no agent is started, yet the opens work. */
  CHECK(stop_agent());
  setenv("TARNEL_PLATFORM_SECRET_STORE", "off", 1);
  by_password =
      vault_open_tarnel_password(vault_local(), TEXT(password_path), TEXT(kTarnelPassword));
  CHECK(by_password != NULL);
  tarnel_free(by_password);
  by_key = vault_open_tarnel_content_key(vault_local(), TEXT(key_path), kKey, sizeof kKey, signing);
  CHECK(by_key != NULL);
  tarnel_free(by_key);
  CHECK(vault_cache_tarnel_password(vault_local(), TEXT(password_path), TEXT(kTarnelPassword), 60));
  CHECK(!vault_is_running());
  unsetenv("TARNEL_PLATFORM_SECRET_STORE");
  unsetenv("TARNEL_VAULT_PASSWORD");

  key_contact_public_free(contact_public);
  key_contact_free(contact);
  key_signing_free(signing);
}

/* n bytes that do not compress, from a seed. */
static uint8_t* noise(size_t n, uint32_t seed) {
  uint8_t* out = malloc(n);
  size_t i;
  for (i = 0; out != NULL && i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    out[i] = (uint8_t)(seed >> 24);
  }
  return out;
}

static int file_is(const TarnelHandle* t, const char* path, const uint8_t* data, size_t len) {
  TarnelBuffer got = tarnel_get_file(t, TEXT(path));
  int same = got.ptr != NULL && got.len == len && memcmp(got.ptr, data, len) == 0;
  buffer_free(got.ptr, got.len);
  return same;
}

static void test_a_file_tarnel_grows_by_what_each_commit_changes(void) {
  enum { kBig = 1 << 20, kSmall = 1000 };
  uint8_t* big = noise(kBig, 1);
  uint8_t* small = noise(kSmall, 2);
  uint8_t* other_small = noise(kSmall, 3);
  char path[kMaxText];
  long long created, after_big, after_small, after_nothing, after_second;
  TarnelHandle* t;

  setenv("TARNEL_VAULT_PASSWORD", kVaultPassword, 1);
  t = create_password_tarnel("incremental.tnlx", path);
  CHECK(t != NULL && big != NULL && small != NULL && other_small != NULL);
  if (t == NULL || big == NULL || small == NULL || other_small == NULL) goto out;
  created = file_size(path);

  CHECK(tarnel_create_dir(t, TEXT("/data"), true));
  CHECK(tarnel_add_file(t, TEXT("/data/big.bin"), big, kBig, false));
  CHECK(tarnel_commit(t));
  after_big = file_size(path);
  /* The content went to the file, stored once. */
  CHECK(after_big - created >= kBig && after_big - created < kBig + kBig / 4);

  CHECK(tarnel_add_file(t, TEXT("/data/small.txt"), small, kSmall, false));
  CHECK(tarnel_commit(t));
  after_small = file_size(path);
  /* One small file among a large one: the large one is not written again. */
  CHECK(after_small - after_big < kBig / 4);

  CHECK(tarnel_commit(t));
  after_nothing = file_size(path);
  CHECK(after_nothing == after_small);

  /* Creating over it is refused by the lock of the open handle, and changes nothing. */
  CHECK(vault_create_tarnel_password(vault_local(), TEXT(path), TEXT(kTarnelPassword)) == NULL);
  CHECK(error_starts("lock unavailable: "));
  CHECK(file_size(path) == after_small);

  /* Replacing the small file writes about as much as adding it did. */
  CHECK(tarnel_add_file(t, TEXT("/data/small.txt"), other_small, kSmall, true));
  CHECK(tarnel_commit(t));
  after_second = file_size(path);
  CHECK(after_second - after_small < kBig / 4);
  tarnel_free(t);
  CHECK(vault_create_tarnel_password(vault_local(), TEXT(path), TEXT(kTarnelPassword)) == NULL);
  CHECK(error_starts("tarnel entry already exists: "));
  CHECK(file_size(path) == after_second);

  /* Reopened from the file by its password: exactly the last commit. */
  t = vault_open_tarnel_password(vault_local(), TEXT(path), TEXT(kTarnelPassword));
  CHECK(t != NULL);
  if (t != NULL) {
    CHECK(file_is(t, "/data/big.bin", big, kBig));
    CHECK(file_is(t, "/data/small.txt", other_small, kSmall));
  }
  tarnel_free(t);
out:
  unsetenv("TARNEL_VAULT_PASSWORD");
  free(big);
  free(small);
  free(other_small);
}

/* Run in a child process: tries to open the tarnel at path with the key; 0 when the lock
 * refused it, 1 when it opened, 2 on any other failure. */
static int child_open(const char* path, const SigningKeyHandle* signing) {
  TarnelHandle* t =
      vault_open_tarnel_content_key(vault_local(), TEXT(path), kKey, sizeof kKey, signing);
  if (t != NULL) {
    tarnel_free(t);
    return 1;
  }
  if (strncmp(buffer_last_error(), "lock unavailable: ", 18) == 0) return 0;
  fprintf(stderr, "  child: %s\n", buffer_last_error());
  return 2;
}

static int open_in_child(const char* path, const SigningKeyHandle* signing) {
  int status = 0;
  pid_t pid;
  fflush(stderr);
  pid = fork();
  if (pid == 0) _exit(child_open(path, signing));
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

/* A staged creation is at its path only once its first commit is made and it is published;
 * freed before, it leaves nothing there. */
static void test_a_staged_creation_is_in_place_only_once_published(void) {
  char path[kMaxText];
  TarnelHandle *t, *reopened_t;

  setenv("TARNEL_VAULT_PASSWORD", kVaultPassword, 1);
  join(path, scratch, "staged.tnlx");
  CHECK(vault_create_tarnel_password_staged(NULL, TEXT(path), TEXT(kTarnelPassword)) == NULL);
  CHECK(error_is("vault handle is null"));
  CHECK(vault_create_tarnel_password_staged(vault_local(), NULL, 5, TEXT(kTarnelPassword)) == NULL);
  CHECK(error_is("invalid vault input"));
  CHECK(!tarnel_publish_created(NULL));
  CHECK(error_is("tarnel handle is null"));

  t = vault_create_tarnel_password_staged(vault_local(), TEXT(path), TEXT(kTarnelPassword));
  CHECK(t != NULL && !exists(path));
  if (t == NULL) return;
  CHECK(tarnel_add_file(t, TEXT("/note"), TEXT("staged"), false));
  tarnel_free(t);
  CHECK(!exists(path));

  t = vault_create_tarnel_password_staged(vault_local(), TEXT(path), TEXT(kTarnelPassword));
  CHECK(t != NULL && key_cached(t));
  if (t == NULL) return;
  CHECK(tarnel_add_file(t, TEXT("/note"), TEXT("staged"), false));
  CHECK(!tarnel_publish_created(t));
  CHECK(error_is("invalid input: the new tarnel has nothing committed yet"));
  CHECK(tarnel_commit(t) && !exists(path));
  CHECK(tarnel_publish_created(t) && exists(path));
  /* Published once; again, or on a handle never staged, there is nothing to do. */
  CHECK(tarnel_publish_created(t));
  tarnel_free(t);
  reopened_t = vault_open_tarnel_password(vault_local(), TEXT(path), TEXT(kTarnelPassword));
  CHECK(reopened_t != NULL && file_is(reopened_t, "/note", (const uint8_t*)"staged", 6));
  CHECK(reopened_t == NULL || tarnel_publish_created(reopened_t));
  tarnel_free(reopened_t);
  unsetenv("TARNEL_VAULT_PASSWORD");
}

static void test_a_second_process_is_refused_by_the_lock(void) {
  SigningKeyHandle* signing = key_signing_generate();
  char path[kMaxText];
  TarnelHandle* t;

  join(path, scratch, "locked.tnlx");
  t = vault_create_tarnel_content_key(vault_local(), TEXT(path), kKey, sizeof kKey, signing);
  CHECK(t != NULL);
  CHECK(open_in_child(path, signing) == 0);
  tarnel_free(t);
  CHECK(open_in_child(path, signing) == 1);
  key_signing_free(signing);
}

static int set_up(void) {
  char pattern[] = "/tmp/tarnel-c-vault-tarnels-XXXXXX";
  if (mkdtemp(pattern) == NULL || realpath(pattern, scratch) == NULL) return 0;
  join(vault_dir, scratch, "vault");
  join(vault_path, vault_dir, "local-vault.tnlx");
  use_private_agent(scratch);
  setenv("TARNEL_VAULT_DIR", vault_dir, 1);
  /* No session bus: the platform secret store is unavailable, never a real keychain. */
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("XDG_RUNTIME_DIR", scratch, 1);
  setenv("TARNEL_LOCK_TIMEOUT_MS", "200", 1);
  unsetenv("TARNEL_PLATFORM_SECRET_STORE");
  unsetenv("TARNEL_VAULT_PASSWORD");
  return 1;
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "__agent") == 0) return vault_agent_serve() ? 0 : 1;
  if (!set_up()) {
    fprintf(stderr, "cannot make the scratch directory\n");
    return 1;
  }
  test_arguments_are_refused_before_anything_runs();
  test_without_a_vault_nothing_is_created();
  test_default_signing_key_sources_in_order();
  test_what_is_cached_for_each_protection_and_scope();
  test_a_file_tarnel_grows_by_what_each_commit_changes();
  test_a_staged_creation_is_in_place_only_once_published();
  test_a_second_process_is_refused_by_the_lock();
  /* Whatever failed above, no agent outlives the test. */
  CHECK(stop_agent());
  remove_tree(scratch);
  printf("%d checks passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
