/* The vault's lifecycle exports, as a host sees them through libtarnel.so: opening and creating
 * the default vault, replacing it, changing its password, where it lives, its structure
 * version, key-directory backups, and the backup archive with its restore. The default vault
 * and the session agent are private to the test; the binary serves as the agent for
 * __agent, as a host does, and no agent outlives it. */
#define _XOPEN_SOURCE 700

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "agent_support.h"
#include "check.h"
#include "scratch.h"
#include "support.h"
#include "tarnel/tarnel.h"
#include "wire.h"

/* Stands for two arguments, pointer and length. The length leaves out the NUL, so TEXT cannot
   express a path with a NUL inside; that test passes its length by hand. */
#define TEXT(s) (const uint8_t*)(s), strlen(s)

/* The one id used for key-directory backups. The refusals vary the length passed with it, 15, 0
   and 17 instead of 16. */
static const uint8_t kId[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
static const char kNotInitialized[] =
    "vault unavailable: local vault is not initialized; run `tarnel vault init` first";
static const char kNotText[] = "invalid input: password must be UTF-8 text";

/* set_up fills these paths before any test runs, and the tests share them. */
static char scratch[kMaxText];
static char vault_dir[kMaxText];
static char vault_path[kMaxText];
/* Written by the backup test and restored once more by the agent test, so it has to stay in place
   between them. */
static char archive[kMaxText];

/* Whether the buffer holds exactly the text; frees it. */
static int buffer_is_text(TarnelBuffer b, const char* text) {
  /* The lengths are compared first, so memcmp never reads past the buffer. A null buffer is no
     match even for an empty text. */
  int same = b.ptr != NULL && b.len == strlen(text) && memcmp(b.ptr, text, b.len) == 0;
  /* The buffer has no NUL, so the precision limits what is printed. */
  if (!same) fprintf(stderr, "  buffer is \"%.*s\", expected \"%s\"\n", (int)b.len, b.ptr, text);
  buffer_free(b.ptr, b.len);
  return same;
}

/* The whole file, malloc'ed; NULL when it cannot be read. */
static unsigned char* read_file(const char* path, size_t* len) {
  /* When the file cannot be opened, len is left untouched, which is why callers start it at 0. The
     caller frees the result. */
  FILE* f = fopen(path, "rb");
  unsigned char* bytes = NULL;
  long size;
  if (f == NULL) return NULL;
  if (fseek(f, 0, SEEK_END) == 0 && (size = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0) {
    /* The extra byte avoids malloc(0) for an empty file, which may return NULL and would look like
       a failure. */
    bytes = malloc((size_t)size + 1);
    /* A short read counts as a failure, so a caller never compares a partly filled block. */
    if (bytes != NULL && fread(bytes, 1, (size_t)size, f) != (size_t)size) {
      free(bytes);
      bytes = NULL;
    }
    *len = (size_t)size;
  }
  fclose(f);
  return bytes;
}

static int write_file(const char* path, const void* bytes, size_t len) {
  FILE* f = fopen(path, "wb");
  int ok;
  if (f == NULL) return 0;
  ok = fwrite(bytes, 1, len, f) == len;
  /* fclose comes first in the expression so the file is closed even after a short write. Its
     result counts because buffered bytes may fail only when they are flushed. */
  return fclose(f) == 0 && ok;
}

static unsigned mode_of(const char* path) {
  struct stat st;
  /* lstat looks at the entry itself, not at what a link points to. A missing entry gives 0, which
     matches neither 0700 nor 0600. */
  if (lstat(path, &st) != 0) return 0;
  return (unsigned)(st.st_mode & 07777);
}

static int exists(const char* path) {
  struct stat st;
  /* A dangling symbolic link counts as existing too, so the "nothing was made" checks cannot miss
     one. */
  return lstat(path, &st) == 0;
}

/* Creates the vault when there is none, so a wrong password can fail only once a container exists. */
static VaultDirectoryHandle* open_default(const char* password) {
  return vault_directory_open_or_create_default(TEXT(password));
}

/* Whether the vault opens with password; the handle is freed again. */
static int opens_with(const char* password) {
  /* Meaningful only while the default vault exists; otherwise the call would create one with this
     password and report success. */
  VaultDirectoryHandle* v = open_default(password);
  int ok = v != NULL;
  vault_directory_free(v);
  return ok;
}

static uint64_t backups_in_default_vault(const char* password) {
  VaultDirectoryHandle* v = open_default(password);
  /* 999 stands for a failed open and cannot be mistaken for the 0 or 1 the tests expect. */
  uint64_t count = v != NULL ? vault_directory_backup_count(v) : 999;
  vault_directory_free(v);
  return count;
}

/* Has to run first, because it checks that nothing exists yet. It leaves a vault with password
   "pw" and one backup for kId, which the following tests build on. */
static void test_the_default_vault_is_found_opened_and_described(void) {
  VaultDirectoryHandle* v;
  VaultDirectoryHandle* again;

  CHECK(buffer_is_text(vault_default_directory(), vault_dir) && error_is(""));
  CHECK(buffer_is_text(vault_default_path(), vault_path));
  /* Asking where the vault lives must not create it. */
  CHECK(!exists(vault_dir));
  CHECK(vault_structure_version_current() == 2 && error_is(""));

  v = open_default("pw");
  CHECK(v != NULL && error_is(""));
  /* The directory and the container are open to their owner only. */
  CHECK(mode_of(vault_dir) == 0700 && mode_of(vault_path) == 0600);
  CHECK(buffer_is_text(vault_directory_root(v), vault_dir));
  CHECK(vault_directory_structure_version(v) == 2 && error_is(""));
  /* The probe takes a directory and a password instead of a handle, and works while v is open. */
  CHECK(vault_directory_probe_structure_version(TEXT(vault_dir), TEXT("pw")) == 2);
  CHECK(error_is(""));
  /* 0 is the failure value, so the error text has to say that something went wrong. */
  CHECK(vault_directory_probe_structure_version(TEXT(vault_dir), TEXT("wrong")) == 0);
  CHECK(strlen(buffer_last_error()) > 0);

  /* Key-directory backups: stored, replaced, counted and loaded back. */
  CHECK(vault_directory_backup_count(v) == 0 && error_is(""));
  CHECK(vault_directory_store_backup(v, kId, sizeof kId, TEXT("first")));
  /* The id is the key of a backup: storing it twice replaces the first, so the count stays 1 and
     the load gives the second text. */
  CHECK(vault_directory_store_backup(v, kId, sizeof kId, TEXT("key directory")));
  CHECK(vault_directory_backup_count(v) == 1);
  CHECK(buffer_is_text(vault_directory_load_backup(v, kId, sizeof kId), "key directory"));

  /* A second handle through the path export sees the same vault. */
  again = vault_directory_open_or_create(TEXT(vault_dir), TEXT("pw"));
  CHECK(again != NULL && vault_directory_backup_count(again) == 1);
  vault_directory_free(again);
  vault_directory_free(v);
}

/* The handle stays open during the refusals, so the backup count at the end can show that the
   vault is unchanged. */
static void test_arguments_are_refused_with_each_exports_text(void) {
  static const uint8_t kNotUtf8[] = {0xff, 0xfe};
  VaultDirectoryHandle* v = open_default("pw");
  TarnelBuffer b;

  /* A null pointer is refused when its length is not 0. The lengths here are arbitrary nonzero
     values. */
  CHECK(vault_directory_open_or_create(NULL, 3, TEXT("pw")) == NULL);
  CHECK(error_is("invalid vault input"));
  CHECK(vault_directory_open_or_create(TEXT(vault_dir), NULL, 1) == NULL);
  CHECK(error_is("invalid vault input"));
  CHECK(vault_directory_open_or_create_default(NULL, 2) == NULL);
  CHECK(error_is("invalid vault password"));
  /* 0xff never occurs in UTF-8. A replace would discard the vault, so the refusal has to come
     before anything is touched. */
  CHECK(vault_directory_replace(kNotUtf8, sizeof kNotUtf8, TEXT("pw")) == NULL);
  CHECK(error_is("invalid vault input"));
  CHECK(vault_directory_replace_default(NULL, 1) == NULL && error_is("invalid vault password"));
  /* Two refusals with different texts: a null pointer gives the argument error, while readable
     bytes that are not UTF-8 give kNotText. */
  CHECK(vault_directory_replace_default(kNotUtf8, sizeof kNotUtf8) == NULL && error_is(kNotText));
  CHECK(!vault_directory_change_password(NULL, 1, TEXT("pw"), TEXT("new")));
  CHECK(error_is("invalid vault password input"));
  CHECK(!vault_directory_change_password(TEXT(vault_dir), TEXT("pw"), NULL, 4));
  CHECK(error_is("invalid vault password input"));
  CHECK(!vault_directory_change_default_password(TEXT("pw"), kNotUtf8, sizeof kNotUtf8));
  CHECK(error_is(kNotText));
  CHECK(!vault_directory_change_default_password(NULL, 1, TEXT("new")));
  CHECK(error_is("invalid vault password input"));
  CHECK(vault_directory_probe_structure_version(NULL, 1, TEXT("pw")) == 0);
  CHECK(error_is("invalid vault probe input"));
  CHECK(vault_directory_probe_structure_version(TEXT(vault_dir), NULL, 1) == 0);
  CHECK(error_is("invalid vault probe input"));

  b = vault_directory_root(NULL);
  CHECK(b.ptr == NULL && error_is("vault handle is null"));
  CHECK(vault_directory_structure_version(NULL) == 0 && error_is("vault handle is null"));
  CHECK(vault_directory_backup_count(NULL) == 0 && error_is("vault handle is null"));
  /* Every argument is bad here, and the text shows that the handle is checked first. */
  CHECK(!vault_directory_store_backup(NULL, NULL, 3, NULL, 3) && error_is("vault handle is null"));
  CHECK(!vault_directory_store_backup(v, kId, 15, TEXT("x")));
  CHECK(error_is("tarnel id must be 16 bytes"));
  CHECK(!vault_directory_store_backup(v, kId, 0, TEXT("x")));
  CHECK(error_is("tarnel id must be 16 bytes"));
  /* The length is right this time, so the null pointer is what gets reported. */
  CHECK(!vault_directory_store_backup(v, NULL, 16, TEXT("x")));
  CHECK(error_is("tarnel id pointer is null"));
  CHECK(!vault_directory_store_backup(v, kId, sizeof kId, NULL, 1));
  CHECK(error_is("backup pointer is null"));
  b = vault_directory_load_backup(v, kId, 17);
  CHECK(b.ptr == NULL && error_is("tarnel id must be 16 bytes"));
  b = vault_backup_default(NULL, 1, false);
  CHECK(b.ptr == NULL && error_is("invalid backup path"));
  b = vault_restore_default(kNotUtf8, sizeof kNotUtf8, false);
  CHECK(b.ptr == NULL && error_is("invalid restore path"));
  /* A path with a NUL byte would name a shorter one to the system: refused, nothing made. */
  {
    char cut[kMaxText];
    char with_nul[kMaxText + 8];
    size_t len;
    join(cut, scratch, "cut");
    /* The length of the text before the NUL. It is kept because strlen could no longer measure the
       whole path afterwards. */
    len = (size_t)snprintf(with_nul, sizeof with_nul, "%s", cut);
    /* Copies the NUL and the four letters of "rest", without the literal's own terminator. The
       whole path is therefore len + 5 bytes, within the 8 spare ones. */
    memcpy(with_nul + len, "\0rest", 5);
    b = vault_backup_default((const uint8_t*)with_nul, len + 5, false);
    /* If the path were cut at the NUL, the archive would appear at cut, so its absence is checked
       too. */
    CHECK(b.ptr == NULL && !exists(cut));
    CHECK(error_is("invalid input: vault backup path contains a NUL byte"));
    b = vault_restore_default((const uint8_t*)with_nul, len + 5, true);
    CHECK(b.ptr == NULL && error_is("invalid input: vault backup path contains a NUL byte"));
    CHECK(!vault_directory_change_password((const uint8_t*)with_nul, len + 5, TEXT("pw"),
                                           TEXT("new")));
    CHECK(error_is("io error: vault directory path contains a NUL byte"));
    CHECK(vault_directory_probe_structure_version((const uint8_t*)with_nul, len + 5, TEXT("pw")) ==
          0);
    CHECK(strstr(buffer_last_error(), "path contains a NUL byte") != NULL);
  }
  /* None of it changed the vault. */
  CHECK(vault_directory_backup_count(v) == 1);
  vault_directory_free(v);
  vault_directory_free(NULL);
}

/* The fields of a VaultBackupManifest message; frees the buffer. */
static int manifest_is(TarnelBuffer b, uint64_t size, uint64_t not_before) {
  /* Field 4 must be the container's size and field 2 a time in milliseconds not before the given
     one. Field 5 is checked only for its length of 64 bytes. */
  int ok = 0;
  WireSpan m = wire_payload(b, &ok);
  ok = ok && wire_field_value(m, 1) == 1 && wire_field_value(m, 2) >= not_before &&
       wire_text_is(wire_field_bytes(m, 3, 0), "local-vault.tnlx") &&
       wire_field_value(m, 4) == size && wire_field_bytes(m, 5, 0).len == 64;
  buffer_free(b.ptr, b.len);
  return ok;
}

/* Takes the container's bytes as a reference, changes the vault, restores it and compares.
   Afterwards the vault again has password "pw" and the backup "key directory". */
static void test_a_backup_brings_the_vault_back_byte_for_byte(void) {
  size_t before_len = 0;
  size_t archive_len = 0;
  size_t after_len = 0;
  unsigned char* before = read_file(vault_path, &before_len);
  unsigned char* bytes;
  unsigned char* after;
  /* time counts whole seconds. It is scaled to milliseconds and moved back by one second as slack,
     so 5000 s becomes 4999000 ms. */
  const uint64_t start_ms = (uint64_t)time(NULL) * 1000 - 1000;
  TarnelBuffer b;
  VaultDirectoryHandle* v;

  CHECK(before != NULL);
  CHECK(manifest_is(vault_backup_default(TEXT(archive), false), before_len, start_ms));
  CHECK(error_is("") && mode_of(archive) == 0600);
  bytes = read_file(archive, &archive_len);
  /* The archive starts with an 8-byte marker and ends with the unchanged container. The length
     test comes first so that archive_len - before_len cannot wrap below zero. */
  CHECK(bytes != NULL && archive_len > 16 + before_len && memcmp(bytes, "TNVBK001", 8) == 0 &&
        memcmp(bytes + archive_len - before_len, before, before_len) == 0);

  /* The archive is kept unless overwrite is given. */
  b = vault_backup_default(TEXT(archive), false);
  CHECK(b.ptr == NULL);
  {
    char expected[kMaxText + 64];
    snprintf(expected, sizeof expected,
             "tarnel entry already exists: %s; pass --overwrite to replace it", archive);
    CHECK(error_is(expected));
  }
  CHECK(manifest_is(vault_backup_default(TEXT(archive), true), before_len, start_ms));

  /* A change since, then a restore: refused over the vault without overwrite. */
  v = open_default("pw");
  /* Without this change the vault would already equal the archive, and the restore could not be
     seen to do anything. */
  CHECK(v != NULL && vault_directory_store_backup(v, kId, sizeof kId, TEXT("changed")));
  b = vault_restore_default(TEXT(archive), false);
  CHECK(b.ptr == NULL && strstr(buffer_last_error(), "pass --overwrite to replace it") != NULL);
  /* v stays open across the restore, so the load further down can test how an existing handle
     copes with a replaced container. */
  CHECK(manifest_is(vault_restore_default(TEXT(archive), true), before_len, start_ms));
  after = read_file(vault_path, &after_len);
  CHECK(after != NULL && after_len == before_len && memcmp(after, before, before_len) == 0);
  CHECK(mode_of(vault_path) == 0600);
  {
    char temporary[kMaxText];
    /* The name of the restore's temporary file beside the container; none may be left after
       success. */
    join(temporary, vault_dir, "local-vault.tnlx.restore.tmp");
    CHECK(!exists(temporary));
  }
  /* The open handle reloads the restored container. */
  CHECK(buffer_is_text(vault_directory_load_backup(v, kId, sizeof kId), "key directory"));
  vault_directory_free(v);

  /* A file that is no archive changes nothing. */
  {
    char junk[kMaxText];
    join(junk, scratch, "junk");
    /* 21 is the length of the text without its NUL. */
    CHECK(write_file(junk, "not an archive at all", 21));
    /* overwrite is given, so the refusal is about the content and not about the existing vault. */
    b = vault_restore_default(TEXT(junk), true);
    CHECK(b.ptr == NULL && error_is("invalid input: backup file is not a Tarnel vault backup "
                                    "archive"));
  }
  free(after);
  free(bytes);
  free(before);
}

static void test_replace_and_password_change_keep_the_vault_usable(void) {
  char elsewhere[kMaxText];
  VaultDirectoryHandle* v;

  /* Without a container, a password change creates nothing. */
  join(elsewhere, scratch, "none/vault");
  CHECK(!vault_directory_change_password(TEXT(elsewhere), TEXT("a"), TEXT("b")));
  CHECK(error_is(kNotInitialized) && !exists(elsewhere));

  /* A wrong current password changes nothing. */
  CHECK(!vault_directory_change_default_password(TEXT("wrong"), TEXT("new")));
  /* The old password has to keep working and the refused one must not, which rules out a half-done
     change. */
  CHECK(opens_with("pw") && !opens_with("wrong"));

  CHECK(vault_directory_change_default_password(TEXT("pw"), TEXT("new pw")) && error_is(""));
  CHECK(!opens_with("pw") && opens_with("new pw"));
  /* The backup stored by the first test comes through the password change. */
  CHECK(backups_in_default_vault("new pw") == 1);
  CHECK(mode_of(vault_path) == 0600);

  /* Replacing asks for no old password. The result is a new vault of the current structure version
     with no backups, and the previous password no longer opens it. */
  v = vault_directory_replace_default(TEXT("fresh"));
  CHECK(v != NULL && error_is(""));
  if (v == NULL) fprintf(stderr, "  replace: %s\n", buffer_last_error());
  CHECK(vault_directory_backup_count(v) == 0 && vault_directory_structure_version(v) == 2);
  vault_directory_free(v);
  CHECK(!opens_with("new pw") && backups_in_default_vault("fresh") == 0);

  /* Replacing where there is no vault creates one. */
  v = vault_directory_replace(TEXT(elsewhere), TEXT("x"));
  CHECK(v != NULL && exists(elsewhere));
  vault_directory_free(v);
}

/* Whether the agent holds the unlock key or the "default" signing key of the default vault. */
static int agent_holds_vault_keys(void) {
  /* Looks for both kinds of key and reports either one, so a 0 means that both are gone. The frees
     run in either case, as an absent key leaves a null buffer or handle. */
  TarnelBuffer unlock = vault_agent_get_vault_unlock_key(TEXT(vault_path));
  SigningKeyHandle* signing = vault_agent_get_owner_signing_key(TEXT(vault_path), TEXT("default"));
  int held = unlock.ptr != NULL || signing != NULL;
  buffer_free(unlock.ptr, unlock.len);
  key_signing_free(signing);
  return held;
}

static void put_vault_keys(const char* password) {
  SigningKeyHandle* signing = key_signing_generate();
  CHECK(vault_agent_put_vault_unlock_key(TEXT(vault_path), TEXT(password), 600));
  CHECK(vault_agent_put_owner_signing_key(TEXT(vault_path), TEXT("default"), signing, 600));
  /* Confirms that the keys are there, so that their absence after the next operation means they
     were forgotten and not that they never arrived. */
  CHECK(agent_holds_vault_keys());
  key_signing_free(signing);
}

/* Three operations make stored keys stale: password change, replace and restore. The keys are put
   again before each one, because the one before has emptied the agent. The password runs from
   "fresh" to "later" to "again", and the restore brings back "pw". */
static void test_the_agent_forgets_the_vaults_keys(void) {
  VaultDirectoryHandle* v;
  TarnelBuffer b;

  CHECK(vault_agent_start());
  put_vault_keys("fresh");
  CHECK(vault_directory_change_default_password(TEXT("fresh"), TEXT("later")));
  CHECK(!agent_holds_vault_keys());

  put_vault_keys("later");
  v = vault_directory_replace_default(TEXT("again"));
  CHECK(v != NULL && !agent_holds_vault_keys());
  vault_directory_free(v);

  put_vault_keys("again");
  /* This uses the archive the backup test wrote, so that test must have run before. */
  b = vault_restore_default(TEXT(archive), true);
  CHECK(b.ptr != NULL && !agent_holds_vault_keys());
  buffer_free(b.ptr, b.len);
  /* The restored vault opens with the password it had at backup time. */
  CHECK(opens_with("pw") && !opens_with("again"));
}

static int set_up(void) {
  /* An array and not a pointer to a literal, because mkdtemp writes the final name into it. */
  char pattern[] = "/tmp/tarnel-c-vault-life-XXXXXX";
  char value[kMaxText];
  /* scratch gets the path with symbolic links resolved. The tests compare the paths the library
     reports with it byte for byte. */
  if (mkdtemp(pattern) == NULL || realpath(pattern, scratch) == NULL) return 0;
  join(vault_dir, scratch, "vault");
  join(vault_path, vault_dir, "local-vault.tnlx");
  join(archive, scratch, "vault.tnvbk");
  /* The environment is set before the first vault call, so the user's own vault is not opened. */
  setenv("TARNEL_VAULT_DIR", vault_dir, 1);
  use_private_agent(scratch);
  /* Nothing creates a socket at this address, so the session bus of the user is out of reach. */
  check_fits(snprintf(value, sizeof value, "unix:path=%s/no-bus", scratch), sizeof value);
  setenv("DBUS_SESSION_BUS_ADDRESS", value, 1);
  /* A value inherited from the user's environment must not steer the test. */
  unsetenv("TARNEL_PLATFORM_SECRET_STORE");
  return 1;
}

int main(int argc, char** argv) {
  /* Handled before set_up, so a process started as the agent serves and exits without making a
     scratch directory or running the tests. */
  if (argc == 2 && strcmp(argv[1], "__agent") == 0) return vault_agent_serve() ? 0 : 1;
  if (!set_up()) {
    fprintf(stderr, "cannot make the scratch directory\n");
    return 1;
  }
  /* The order is fixed: each test starts from the vault, password or archive the previous ones
     left. The last one expects the password "fresh". */
  test_the_default_vault_is_found_opened_and_described();
  test_arguments_are_refused_with_each_exports_text();
  test_a_backup_brings_the_vault_back_byte_for_byte();
  test_replace_and_password_change_keep_the_vault_usable();
  test_the_agent_forgets_the_vaults_keys();
  /* Whatever failed above, no agent outlives the test. */
  CHECK(stop_agent());
  /* Comes after the agent is stopped, as the agent is set up under scratch. FTW_DEPTH empties a
     directory before it is removed, and FTW_PHYS does not follow links. */
  nftw(scratch, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  printf("%d checks passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
