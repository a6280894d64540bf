/* The session agent exports, as a host sees them through libtarnel.so. Like a host program,
 * this binary serves as the agent when run with __agent; the agents it starts use a private
 * directory, log file and vault directory, never reach the system bus, and are stopped at
 * the end. */
#define _XOPEN_SOURCE 700

#include <ftw.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "agent_support.h"
#include "check.h"
#include "tarnel/tarnel.h"
#include "wire.h"

/* Expands to two arguments, the pointer and the length without the NUL, so it only fits inside an
   argument list. It evaluates s twice and needs a real C string; NULL and texts holding a NUL are
   passed with an explicit length instead. */
#define TEXT(s) (const uint8_t*)(s), strlen(s)

static const uint8_t kId[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x46, 0x77,
                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
/* The bytes of kId in lower-case hex, with dashes after bytes 4, 6, 8 and 10. The listing names a
   content key this way, so both constants must change together. */
static const char kIdText[] = "00112233-4455-4677-8899-aabbccddeeff";
static const uint8_t kOtherId[16] = {0xf0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x46, 0x07,
                                     0x88, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
/* The last 16 bytes are zero by initialisation, and 0xc0 cannot occur in UTF-8: a key that was
   handled as text anywhere on the way would not come back whole. */
static const uint8_t kKey[32] = {0xc0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

/* The scratch directory (its real path) and what lives in it. */
static char scratch[PATH_MAX];
static char agent_dir[kMaxText];
static char log_file[kMaxText];
static char vault_dir[kMaxText];
/* The tests create the directory of this file but not the file itself; a path is enough to cache
   keys under. */
static char vault_path[kMaxText];

/* Reads the error of the most recent call, so it must directly follow the call it is about.
   Written after && it runs second, and only when the call's own result was as expected. The empty
   text means that no error was left. */
static int error_is(const char* text) {
  if (strcmp(buffer_last_error(), text) == 0) return 1;
  fprintf(stderr, "  last error is \"%s\", expected \"%s\"\n", buffer_last_error(), text);
  return 0;
}

/* The number of cache entries, or -1 when the listing fails. */
static int entry_count(void) {
  Listing listing = list_entries();
  /* A failed listing gives -1 rather than 0, so it cannot pass for an empty cache in the checks
     that expect 0. */
  int count = listing.ok ? listing.count : -1;
  list_free(&listing);
  return count;
}

/* Whether the listing has an entry of exactly name (len bytes: it may hold a NUL) and path. */
static int listed(const Listing* listing, const char* name, size_t len, const char* path) {
  int i;
  for (i = 0; i < listing->count; ++i) {
    /* The lengths are compared first, which keeps memcmp inside both names. */
    if (listing->name[i].len == len && memcmp(listing->name[i].ptr, name, len) == 0 &&
        wire_text_is(listing->path[i], path)) {
      return 1;
    }
  }
  return 0;
}

/* Takes over b and frees it whatever the outcome, so results can be passed in directly but must
   not be used afterwards. A NULL pointer does not match even when len is 0, which keeps an absent
   value apart from an empty one. */
static int buffer_is(TarnelBuffer b, const uint8_t* bytes, size_t len) {
  int same = b.ptr != NULL && b.len == len && (len == 0 || memcmp(b.ptr, bytes, len) == 0);
  buffer_free(b.ptr, b.len);
  return same;
}

/* How often text occurs in the agent's log (whose lines may hold the NUL of an entry name). */
static int log_count(const char* text) {
  /* Only the first 64 KiB of the log are searched; later lines would not be counted. */
  static char content[1 << 16];
  size_t n, i;
  const size_t len = strlen(text);
  int count = 0;
  FILE* f = fopen(log_file, "rb");
  if (f == NULL) return 0;
  n = fread(content, 1, sizeof content, f);
  fclose(f);
  /* Compares at every byte offset, since strstr would stop at the first NUL. The sum i + len is
     used because n - len would wrap around for a log shorter than the text, for example n = 3 and
     len = 10. */
  for (i = 0; i + len <= n; ++i) {
    if (memcmp(content + i, text, len) == 0) ++count;
  }
  return count;
}

static int set_up(void) {
  /* An array rather than a pointer to a literal, because mkdtemp writes the chosen name over the X
     characters. */
  char pattern[] = "/tmp/tarnel-c-agent-XXXXXX";
  /* The real path matters: the expected listing names are built from vault_path and compared byte
     for byte with resolved paths, so a /tmp that is itself a link would make them differ. */
  if (mkdtemp(pattern) == NULL || realpath(pattern, scratch) == NULL) return 0;
  join(agent_dir, scratch, "agent");
  join(log_file, scratch, "agent.log");
  join(vault_dir, scratch, "vault");
  join(vault_path, vault_dir, "local-vault.tnlx");
  if (mkdir(vault_dir, 0700) != 0) return 0;
  /* The environment has to be complete before the first call that may start an agent, since a
     started process inherits it. */
  use_private_agent(scratch);
  setenv("TARNEL_VAULT_DIR", vault_dir, 1);
  /* A value inherited from the caller's shell could turn the scope off, and the vault keys would
     then not be cached in the tests that expect them. */
  unsetenv("TARNEL_PLATFORM_SECRET_STORE");
  return 1;
}

static void test_without_an_agent_nothing_is_found_and_nothing_starts(void) {
  SigningKeyHandle* signing = key_signing_generate();
  TarnelBuffer got;

  /* The test depends on no agent running yet, so it has to come before those that start one. */
  CHECK(!vault_is_running());
  got = vault_agent_get(kId, sizeof kId);
  /* Not finding a key is no failure: the buffer is NULL and the error stays empty. A refused call
     also returns NULL but leaves a message, so the error text is what tells the two apart. */
  CHECK(got.ptr == NULL && got.len == 0 && error_is(""));
  got = vault_agent_get_vault_unlock_key(TEXT(vault_path));
  CHECK(got.ptr == NULL && error_is(""));
  CHECK(vault_agent_get_owner_signing_key(TEXT(vault_path), TEXT("default")) == NULL);
  CHECK(error_is(""));
  CHECK(entry_count() == 0);
  CHECK(vault_agent_forget(kId, sizeof kId) && error_is(""));
  CHECK(vault_forget_all() && vault_agent_stop());
  CHECK(vault_agent_forget_vault_unlock_key(TEXT(vault_path)));
  CHECK(vault_agent_forget_owner_signing_key(TEXT(vault_path), TEXT("default")));
  /* The vault's puts only talk to a running agent: they succeed and store nothing. */
  CHECK(vault_agent_put_vault_unlock_key(TEXT(vault_path), TEXT("pw"), 60));
  CHECK(vault_agent_put_owner_signing_key(TEXT(vault_path), TEXT("default"), signing, 60));
  /* None of the calls above may have started an agent, the two vault puts included. This is where
     they differ from vault_agent_put, which does start one. */
  CHECK(!vault_is_running());
  key_signing_free(signing);
}

static void test_arguments_are_refused_before_anything_is_sent(void) {
  SigningKeyHandle* signing = key_signing_generate();
  TarnelBuffer got;
  /* 0xff cannot occur in UTF-8. The array has no terminating NUL, so it is passed with sizeof and
     not through TEXT. */
  const uint8_t not_utf8[] = {'/', 0xff, 'v'};

  CHECK(!vault_agent_put(NULL, 16, kKey, sizeof kKey) && error_is("tarnel id pointer is null"));
  CHECK(!vault_agent_put(kId, 15, kKey, sizeof kKey) && error_is("tarnel id must be 16 bytes"));
  /* The length is checked before the pointer: NULL with length 0 is reported as a wrong length,
     while NULL with the right length of 16 is reported as a null pointer. */
  CHECK(!vault_agent_put(NULL, 0, kKey, sizeof kKey) && error_is("tarnel id must be 16 bytes"));
  /* NULL is refused here because a length of 4 is claimed; with length 0 it stands for an empty
     key, which a later test stores. */
  CHECK(!vault_agent_put(kId, sizeof kId, NULL, 4) && error_is("key pointer is null"));
  got = vault_agent_get(kId, 17);
  CHECK(got.ptr == NULL && error_is("tarnel id must be 16 bytes"));
  CHECK(!vault_agent_forget(NULL, 16) && error_is("tarnel id pointer is null"));

  CHECK(!vault_agent_put_vault_unlock_key(NULL, 3, TEXT("pw"), 60) && error_is("invalid vault id"));
  CHECK(!vault_agent_put_vault_unlock_key(not_utf8, sizeof not_utf8, TEXT("pw"), 60) &&
        error_is("invalid vault id"));
  CHECK(!vault_agent_put_vault_unlock_key(TEXT(vault_path), NULL, 2, 60) &&
        error_is("key pointer is null"));
  got = vault_agent_get_vault_unlock_key(not_utf8, sizeof not_utf8);
  CHECK(got.ptr == NULL && error_is("invalid vault id"));
  CHECK(!vault_agent_forget_vault_unlock_key(NULL, 1) && error_is("invalid vault id"));

  /* The vault path, the owner and the signing key share one message, so the error does not tell
     which of them was refused. */
  CHECK(!vault_agent_put_owner_signing_key(TEXT(vault_path), TEXT("default"), NULL, 60) &&
        error_is("invalid owner profile"));
  CHECK(
      !vault_agent_put_owner_signing_key(not_utf8, sizeof not_utf8, TEXT("default"), signing, 60) &&
      error_is("invalid owner profile"));
  CHECK(vault_agent_get_owner_signing_key(TEXT(vault_path), NULL, 7) == NULL &&
        error_is("invalid owner profile"));
  CHECK(!vault_agent_forget_owner_signing_key(TEXT(vault_path), not_utf8, sizeof not_utf8) &&
        error_is("invalid owner profile"));

  /* Kinds are matched by exact case: "open" is accepted later, "Open" is not. Readable texts that
     match nothing are "unknown"; unreadable ones are "invalid". */
  CHECK(vault_agent_begin_activity(TEXT("Open")) == NULL && error_is("unknown activity kind"));
  CHECK(vault_agent_begin_activity(TEXT("")) == NULL && error_is("unknown activity kind"));
  CHECK(vault_agent_begin_activity(NULL, 4) == NULL && error_is("invalid activity kind"));
  CHECK(vault_agent_begin_activity(not_utf8, sizeof not_utf8) == NULL &&
        error_is("invalid activity kind"));
  /* The function returns nothing, so the last error is the only sign that the NULL guard was
     refused. */
  vault_agent_end_activity(NULL);
  CHECK(error_is("invalid activity kind"));

  CHECK(!vault_is_running());
  key_signing_free(signing);
}

static void test_put_get_list_forget_forget_all_and_stop(void) {
  Listing listing;
  TarnelBuffer got;

  /* A put starts the agent. */
  CHECK(vault_agent_put(kId, sizeof kId, kKey, sizeof kKey) && error_is(""));
  CHECK(vault_is_running());
  CHECK(buffer_is(vault_agent_get(kId, sizeof kId), kKey, sizeof kKey) && error_is(""));
  /* An empty key is a key: an empty buffer, not the absent one. */
  CHECK(vault_agent_put(kOtherId, sizeof kOtherId, NULL, 0));
  got = vault_agent_get(kOtherId, sizeof kOtherId);
  CHECK(got.ptr != NULL && got.len == 0 && error_is(""));
  buffer_free(got.ptr, got.len);

  listing = list_entries();
  CHECK(listing.ok && listing.count == 2);
  /* A content key is listed under the text of its id, with an empty path. */
  CHECK(listed(&listing, kIdText, strlen(kIdText), ""));
  list_free(&listing);

  CHECK(vault_agent_forget(kId, sizeof kId) && error_is(""));
  got = vault_agent_get(kId, sizeof kId);
  CHECK(got.ptr == NULL && error_is(""));
  /* Together with the empty key still held for kOtherId, this gives vault_forget_all both a vault
     key and a content key to clear. */
  CHECK(vault_agent_put_vault_unlock_key(TEXT(vault_path), TEXT("pw"), 60));
  CHECK(vault_forget_all() && error_is(""));
  CHECK(entry_count() == 0);

  CHECK(vault_agent_put(kId, sizeof kId, kKey, sizeof kKey));
  /* The key is put again first, so that its absence after the restart shows the cache ends with
     the agent process. */
  CHECK(stop_agent() && error_is(""));
  /* The next start finds an empty cache. */
  CHECK(vault_agent_start() && vault_is_running());
  got = vault_agent_get(kId, sizeof kId);
  CHECK(got.ptr == NULL && error_is(""));
  CHECK(stop_agent());
}

static void test_spellings_of_one_vault_share_its_entries(void) {
  char expected_name[kMaxText];
  char spelled[kMaxText];
  char linked_dir[kMaxText];
  char other_vault[kMaxText];
  char cwd[PATH_MAX];
  size_t owner_name_len;
  Listing listing;
  TarnelBuffer got;
  SigningKeyHandle* signing = key_signing_generate();
  SigningKeyHandle* cached;

  CHECK(vault_agent_start());
  CHECK(vault_agent_put_vault_unlock_key(TEXT(vault_path), TEXT("vault pw"), 60) && error_is(""));
  /* The listing shows the resolved path, so this one name is expected however the vault was
     spelled in the call. */
  snprintf(expected_name, sizeof expected_name, "vault-unlock:%s", vault_path);

  /* Through "." and "..", through a link to the directory, and relative to the current one. */
  snprintf(spelled, sizeof spelled, "%s/./vault/../vault//local-vault.tnlx", scratch);
  /* The spelling reduces to scratch/vault/local-vault.tnlx: "." is dropped, "vault/.." cancels out
     and the double slash counts as one. */
  got = vault_agent_get_vault_unlock_key(TEXT(spelled));
  CHECK(buffer_is(got, (const uint8_t*)"vault pw", 8));
  join(linked_dir, scratch, "vault-link");
  CHECK(symlink(vault_dir, linked_dir) == 0);
  /* From here to the end of the test, spelled holds the path through the link, so the later puts
     and forgets that use it also test the resolution. */
  join(spelled, linked_dir, "local-vault.tnlx");
  CHECK(buffer_is(vault_agent_get_vault_unlock_key(TEXT(spelled)), (const uint8_t*)"vault pw", 8));
  /* The agent was started earlier and does not follow this change of directory, so the relative
     path has to be resolved on the caller's side. The old directory is restored below, because the
     change affects the whole process. */
  CHECK(getcwd(cwd, sizeof cwd) != NULL && chdir(scratch) == 0);
  CHECK(buffer_is(vault_agent_get_vault_unlock_key(TEXT("vault/local-vault.tnlx")),
                  (const uint8_t*)"vault pw", 8));
  CHECK(chdir(cwd) == 0);

  /* A second vault has entries of its own. */
  snprintf(other_vault, sizeof other_vault, "%s/other/local-vault.tnlx", scratch);
  /* The directory "other" is not created at all, yet its vault can be asked for and can store a
     key. */
  got = vault_agent_get_vault_unlock_key(TEXT(other_vault));
  CHECK(got.ptr == NULL && error_is(""));
  CHECK(vault_agent_put_vault_unlock_key(TEXT(other_vault), TEXT("other pw"), 60));
  CHECK(
      buffer_is(vault_agent_get_vault_unlock_key(TEXT(vault_path)), (const uint8_t*)"vault pw", 8));

  /* The owner key: "owner-signing:", the path, a NUL byte and the owner. */
  CHECK(vault_agent_put_owner_signing_key(TEXT(spelled), TEXT("default"), signing, 60));
  cached = vault_agent_get_owner_signing_key(TEXT(vault_path), TEXT("default"));
  CHECK(cached != NULL && error_is(""));
  /* The handles differ even when they hold the same key, so their public keys are compared.
     buffer_is frees the cached one's buffer; a has to be freed here. */
  if (cached != NULL) {
    TarnelBuffer a = key_signing_public(signing);
    CHECK(buffer_is(key_signing_public(cached), a.ptr, a.len));
    buffer_free(a.ptr, a.len);
  }
  key_signing_free(cached);
  CHECK(vault_agent_get_owner_signing_key(TEXT(other_vault), TEXT("default")) == NULL &&
        error_is(""));

  listing = list_entries();
  /* The three are the unlock keys of both vaults and the owner key put through the link. */
  CHECK(listing.ok && listing.count == 3);
  CHECK(listed(&listing, expected_name, strlen(expected_name), ""));
  /* The %c writes a NUL in the middle of the name. strlen would stop there, but the count returned
     by snprintf includes it and the text after it, so that count is the name's length. */
  owner_name_len = (size_t)snprintf(expected_name, sizeof expected_name,
                                    "owner-signing:%s%cdefault", vault_path, '\0');
  CHECK(owner_name_len == strlen("owner-signing:") + strlen(vault_path) + 1 + strlen("default"));
  CHECK(listed(&listing, expected_name, owner_name_len, ""));
  list_free(&listing);

  /* Forgetting through another spelling forgets the one entry. */
  CHECK(vault_agent_forget_vault_unlock_key(TEXT(spelled)) && error_is(""));
  CHECK(vault_agent_forget_owner_signing_key(TEXT(spelled), TEXT("default")));
  got = vault_agent_get_vault_unlock_key(TEXT(vault_path));
  CHECK(got.ptr == NULL && error_is(""));
  /* What remains is the other vault's unlock key, which the forgets must not touch. */
  CHECK(entry_count() == 1);

  /* A NULL owner of length 0 is the owner named by the empty text. */
  CHECK(vault_agent_put_owner_signing_key(TEXT(vault_path), TEXT(""), signing, 60));
  cached = vault_agent_get_owner_signing_key(TEXT(vault_path), NULL, 0);
  CHECK(cached != NULL && error_is(""));
  key_signing_free(cached);
  CHECK(vault_agent_forget_owner_signing_key(TEXT(vault_path), NULL, 0));
  CHECK(entry_count() == 1);

  /* The agent refuses a lifetime of 0. */
  CHECK(!vault_agent_put_vault_unlock_key(TEXT(vault_path), TEXT("pw"), 0));
  /* The prefix shows that the request reached the agent, unlike the argument errors, which are
     raised before anything is sent. */
  CHECK(error_is("agent rejected request: invalid request"));

  CHECK(stop_agent());
  key_signing_free(signing);
}

/* Writes text to name in the vault directory. */
static void write_vault_file(const char* name, const char* text) {
  char path[kMaxText];
  FILE* f;
  join(path, vault_dir, name);
  f = fopen(path, "w");
  /* A failed open is not reported here. The scope then stays on, the keys are cached, and the
     caller's check for an empty cache fails instead. */
  if (f == NULL) return;
  fputs(text, f);
  fclose(f);
}

/* The result of remove is ignored, since each round of the scope test removes both files whichever
   one it wrote. */
static void remove_vault_file(const char* name) {
  char path[kMaxText];
  join(path, vault_dir, name);
  remove(path);
}

/* Whether the vault's unlock key and owner key are cached, asked with the scope on. */
static int vault_keys_cached(void) {
  TarnelBuffer got = vault_agent_get_vault_unlock_key(TEXT(vault_path));
  SigningKeyHandle* key = vault_agent_get_owner_signing_key(TEXT(vault_path), TEXT("default"));
  int cached = got.ptr != NULL || key != NULL;
  buffer_free(got.ptr, got.len);
  key_signing_free(key);
  return cached;
}

static void test_scope_off_remembers_nothing(void) {
  /* Each way of saying Off, and a scope file that cannot be read, which counts as Off. */
  static const char* const kOff[] = {"environment", "marker", "scope file", "broken scope file"};
  SigningKeyHandle* signing = key_signing_generate();
  TarnelBuffer got;
  size_t i;

  CHECK(vault_agent_start());
  for (i = 0; i < sizeof kOff / sizeof kOff[0]; ++i) {
    switch (i) {
      case 0:
        setenv("TARNEL_PLATFORM_SECRET_STORE", "off", 1);
        break;
      case 1:
        write_vault_file(".platform-secret-store-disabled", "disabled\n");
        break;
      case 2:
        write_vault_file(".auto-open-scope", "off\n");
        break;
      default:
        /* This file is broken by its content: "Vault" with a capital is not taken as a scope, and
           the keys must then not be remembered. */
        write_vault_file(".auto-open-scope", "Vault\n");
        break;
    }
    /* With the scope off a put still reports success, so only the entry count shows that nothing
       was stored. The agent is running, which rules out its absence as the cause. */
    CHECK(vault_agent_put_vault_unlock_key(TEXT(vault_path), TEXT("pw"), 60) && error_is(""));
    CHECK(vault_agent_put_owner_signing_key(TEXT(vault_path), TEXT("default"), signing, 60));
    if (entry_count() != 0) fprintf(stderr, "  scope off by %s\n", kOff[i]);
    CHECK(entry_count() == 0);
    /* All three settings are undone in each round. One left behind would keep the scope off and
       let the next round pass without testing its own setting. */
    unsetenv("TARNEL_PLATFORM_SECRET_STORE");
    remove_vault_file(".platform-secret-store-disabled");
    remove_vault_file(".auto-open-scope");
  }

  /* With the scope on, the keys are cached; switched off, they are not fetched. */
  CHECK(vault_agent_put_vault_unlock_key(TEXT(vault_path), TEXT("pw"), 60));
  CHECK(vault_agent_put_owner_signing_key(TEXT(vault_path), TEXT("default"), signing, 60));
  CHECK(vault_keys_cached());
  /* "disabled" turns the scope off just as "off" does. The entries stay in the agent meanwhile:
     once the variable is unset, they are found again without another put. */
  setenv("TARNEL_PLATFORM_SECRET_STORE", "disabled", 1);
  got = vault_agent_get_vault_unlock_key(TEXT(vault_path));
  CHECK(got.ptr == NULL && error_is(""));
  CHECK(vault_agent_get_owner_signing_key(TEXT(vault_path), TEXT("default")) == NULL &&
        error_is(""));
  /* Content keys are not the scope's. */
  CHECK(vault_agent_put(kId, sizeof kId, kKey, sizeof kKey));
  CHECK(buffer_is(vault_agent_get(kId, sizeof kId), kKey, sizeof kKey));
  unsetenv("TARNEL_PLATFORM_SECRET_STORE");
  CHECK(vault_keys_cached());

  /* With Off, and no agent, nothing starts one. */
  CHECK(stop_agent());
  setenv("TARNEL_PLATFORM_SECRET_STORE", "off", 1);
  /* An agent-less put succeeds with the scope on as well; what counts here is that
     vault_is_running still says no at the end. */
  CHECK(vault_agent_put_vault_unlock_key(TEXT(vault_path), TEXT("pw"), 60));
  CHECK(vault_agent_put_owner_signing_key(TEXT(vault_path), TEXT("default"), signing, 60));
  got = vault_agent_get_vault_unlock_key(TEXT(vault_path));
  CHECK(got.ptr == NULL && error_is(""));
  CHECK(!vault_is_running());
  unsetenv("TARNEL_PLATFORM_SECRET_STORE");
  key_signing_free(signing);
}

static void test_a_secret_activity_is_registered_and_ended_once(void) {
  char registered[64];
  char ended[64];
  SecretActivityGuard* guard;

  /* The log names the process that registered, which is this one and not the agent. */
  snprintf(registered, sizeof registered, "secret activity registered pid=%ld kind=open",
           (long)getpid());
  snprintf(ended, sizeof ended, "secret activity unregistered pid=%ld kind=open", (long)getpid());
  /* A registration starts the agent. */
  CHECK(!vault_is_running());
  guard = vault_agent_begin_activity(TEXT("open"));
  CHECK(guard != NULL && error_is(""));
  CHECK(vault_is_running());
  /* An exact count works because no earlier test registers an activity. The "registered" line
     cannot match inside an "unregistered" one, as the searched text starts with "secret activity
     ". */
  CHECK(log_count(registered) == 1 && log_count(ended) == 0);
  vault_agent_end_activity(guard);
  CHECK(error_is(""));
  CHECK(log_count(ended) == 1);
  /* This shorter text matches whatever process id and kind follow, so a count of 1 also rules out
     a second end logged under other values. */
  CHECK(log_count("secret activity unregister") == 1);
  CHECK(stop_agent());

  /* Ended with no agent left, the guard sends nothing and starts nothing. */
  guard = vault_agent_begin_activity(TEXT("vault"));
  CHECK(guard != NULL);
  /* The agent is stopped while the guard is still held, so ending it finds nobody to tell. */
  CHECK(stop_agent());
  vault_agent_end_activity(guard);
  CHECK(!vault_is_running());
}

static void test_transport_checks_sleep_support_and_log(void) {
  char link[kMaxText];
  char expected[kMaxText + 64];
  struct stat st;
  TarnelBuffer b;
  int ok;
  WireSpan payload;

  CHECK(vault_agent_verify_transport() && error_is(""));
  /* Only the owner may enter the directory: the permission bits must be exactly 0700. */
  CHECK(stat(agent_dir, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700);
  join(link, scratch, "agent-link");
  CHECK(symlink(agent_dir, link) == 0);
  /* The link leads to the directory that was accepted just above, so the refusal can only be due
     to the link itself. The error names the link as given, not its target. */
  setenv("TARNEL_SESSION_AGENT_DIR", link, 1);
  snprintf(expected, sizeof expected, "session agent directory must not be a symlink: %s", link);
  CHECK(!vault_agent_verify_transport() && error_is(expected));
  CHECK(!vault_agent_put(kId, sizeof kId, kKey, sizeof kKey) && error_is(expected));
  /* Has to be restored before the remaining calls and the final stop_agent in main, which would
     otherwise meet the refused link. */
  setenv("TARNEL_SESSION_AGENT_DIR", agent_dir, 1);

  /* No system bus here: no sleep handling, and so every flag false (an empty message). */
  b = vault_agent_sleep_support();
  payload = wire_payload(b, &ok);
  /* Protobuf leaves out false flags, so the payload has no bytes; ok tells this apart from an
     envelope that could not be read. */
  CHECK(ok && payload.len == 0 && error_is(""));
  buffer_free(b.ptr, b.len);

  CHECK(buffer_is(vault_agent_log_destination(), (const uint8_t*)log_file, strlen(log_file)));
  CHECK(buffer_is(vault_agent_log_path(), (const uint8_t*)log_file, strlen(log_file)));
}

int main(int argc, char** argv) {
  /* Must come before set_up, or an agent process would make a scratch directory of its own instead
     of using the environment it was started with. */
  if (argc == 2 && strcmp(argv[1], "__agent") == 0) return vault_agent_serve() ? 0 : 1;
  if (!set_up()) {
    fprintf(stderr, "cannot make the scratch directory\n");
    return 1;
  }
  /* The order matters: several tests begin by expecting no agent, so those that start one stop it
     before they return. */
  test_without_an_agent_nothing_is_found_and_nothing_starts();
  test_arguments_are_refused_before_anything_is_sent();
  test_put_get_list_forget_forget_all_and_stop();
  test_spellings_of_one_vault_share_its_entries();
  test_scope_off_remembers_nothing();
  test_a_secret_activity_is_registered_and_ended_once();
  test_transport_checks_sleep_support_and_log();
  /* Whatever failed above, no agent outlives the test. */
  CHECK(stop_agent());
  /* Comes after the agent is stopped, because its directory and log file lie inside the scratch
     directory. */
  remove_tree(scratch);
  printf("%d checks passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
