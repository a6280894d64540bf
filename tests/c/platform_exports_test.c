/* The platform store exports, as a host sees them through libtarnel.so. Run alone it sets
 * up a vault directory of its own and no session bus: the scope works, the store is
 * unavailable. Run with --keyring inside a private keyring session (with_keyring), the
 * password goes to gnome-keyring and back. */
#define _XOPEN_SOURCE 700

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "check.h"
#include "tarnel/tarnel.h"
#include "wire.h"

/* make_vault_dir fills these three paths once; the tests and remove_vault_dir then rely on them
   for the whole run. */
static char vault_dir[256];
static char scope_path[300];
static char marker_path[300];

static const uint8_t* u8(const char* text) {
  return (const uint8_t*)text;
}

/* An exact match, so error_is("") is how the tests assert that a call left no error behind. */
static int error_is(const char* text) {
  return strcmp(buffer_last_error(), text) == 0;
}

static int starts_with(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

/* The comparison is exact, newline included: a longer file gives a larger n and fails. That holds
   for expected texts shorter than the 64-byte buffer. */
static int file_is(const char* path, const char* text) {
  char buffer[64];
  size_t n;
  FILE* f = fopen(path, "rb");
  if (f == NULL) return 0;
  n = fread(buffer, 1, sizeof buffer, f);
  fclose(f);
  return n == strlen(text) && memcmp(buffer, text, n) == 0;
}

static int exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

/* The length leaves out the terminator. Cases with a null pointer or invalid bytes call the export
   directly instead. */
static int set_scope(const char* text) {
  return vault_platform_set_scope(u8(text), strlen(text));
}

static int put_password(const char* text) {
  return vault_platform_put_password(u8(text), strlen(text));
}

/* The status's fields: 1 available, 2 disabled, 3 scope, 4 backend, 5 item name. */
typedef struct Status {
  /* Zero when the payload could not be decoded; the fields below then keep their zeroes. */
  int ok;
  uint64_t available;
  uint64_t disabled;
  char scope[16];
  int secret_service_backend;
  /* Room for a resolved directory plus "/local-vault.tnlx", which is 17 characters, and the
     terminator. */
  char item_name[PATH_MAX + 32];
} Status;

/* Cuts text that does not fit: the 16-byte scope field takes at most 15 bytes and its terminator.
   size must be at least 1, because size - 1 would wrap at 0. */
static void copy_text(char* out, size_t size, WireSpan span) {
  size_t n = span.len < size - 1 ? span.len : size - 1;
  if (n > 0) memcpy(out, span.ptr, n);
  out[n] = '\0';
}

static Status status(void) {
  Status s;
  TarnelBuffer b = vault_platform_status();
  WireSpan payload;
  WireField field;
  /* A field that the message does not carry then reads as 0 or as empty text. */
  memset(&s, 0, sizeof s);
  payload = wire_payload(b, &s.ok);
  while (s.ok && wire_next(&payload, &field)) {
    if (field.number == 1) s.available = field.value;
    if (field.number == 2) s.disabled = field.value;
    if (field.number == 3) copy_text(s.scope, sizeof s.scope, field.bytes);
    if (field.number == 4) s.secret_service_backend = wire_text_is(field.bytes, "Secret Service");
    if (field.number == 5) copy_text(s.item_name, sizeof s.item_name, field.bytes);
  }
  /* Freed only after the loop has copied the texts out, so the returned Status does not depend on
     the buffer. */
  buffer_free(b.ptr, b.len);
  return s;
}

static void make_vault_dir(void) {
  char agent[300];
  /* mkdtemp rewrites the X characters in place, so the template has to sit in a writable array. */
  strcpy(vault_dir, "/tmp/tarnel-c-platform-XXXXXX");
  if (mkdtemp(vault_dir) == NULL) {
    perror("mkdtemp");
    exit(2);
  }
  snprintf(scope_path, sizeof scope_path, "%s/.auto-open-scope", vault_dir);
  snprintf(marker_path, sizeof marker_path, "%s/.platform-secret-store-disabled", vault_dir);
  snprintf(agent, sizeof agent, "%s/agent", vault_dir);
  setenv("TARNEL_VAULT_DIR", vault_dir, 1);
  /* No agent there: switching off asks none. */
  setenv("TARNEL_SESSION_AGENT_DIR", agent, 1);
  /* An inherited value would override the marker and scope files that these tests examine. */
  unsetenv("TARNEL_PLATFORM_SECRET_STORE");
}

static void remove_vault_dir(void) {
  /* rmdir removes only an empty directory, so the files go first. Either may be absent by now,
     which is why the results are ignored. */
  unlink(scope_path);
  unlink(marker_path);
  rmdir(vault_dir);
}

/* Two refusals are told apart: readable text that is not one of the three words, and input that is
   not text at all. Case counts, and an empty text does not mean off. */
static void test_scope_texts_are_exact(void) {
  CHECK(!set_scope("Vault"));
  CHECK(error_is("scope must be off, vault, or tarnels"));
  CHECK(!set_scope(""));
  CHECK(error_is("scope must be off, vault, or tarnels"));
  CHECK(!vault_platform_set_scope(NULL, 3));
  CHECK(error_is("invalid auto-open scope"));
  CHECK(!vault_platform_set_scope(u8("of\xff"), 3));
  CHECK(error_is("invalid auto-open scope"));
  /* None of the refused calls may have written the file; this needs a fresh directory, so the test
     runs first. */
  CHECK(!exists(scope_path));
}

/* Starts from a directory with neither file in it and ends with the scope at vault, which
   test_without_a_session_bus expects. */
static void test_switching_the_scope(void) {
  CHECK(!vault_platform_disabled());
  CHECK(error_is(""));
  CHECK(vault_platform_disable());
  CHECK(error_is(""));
  CHECK(vault_platform_disabled());
  /* A failed question also answers true, so the empty error is what shows that the store was
     really switched off. */
  CHECK(error_is(""));
  CHECK(file_is(marker_path, "disabled\n"));
  CHECK(file_is(scope_path, "off\n"));
  CHECK(vault_platform_enable());
  CHECK(!vault_platform_disabled());
  CHECK(!exists(marker_path));
  /* Enabling does not just remove the marker: it moves the scope from off to vault. */
  CHECK(file_is(scope_path, "vault\n"));
  CHECK(set_scope("tarnels"));
  CHECK(file_is(scope_path, "tarnels\n"));
  CHECK(strcmp(status().scope, "tarnels") == 0);

  /* The variable decides alone; an unusable value fails, and counts as disabled. */
  setenv("TARNEL_PLATFORM_SECRET_STORE", "maybe", 1);
  CHECK(vault_platform_disabled());
  CHECK(error_is(
      "configuration error: TARNEL_PLATFORM_SECRET_STORE must be auto or disabled, got maybe"));
  CHECK(vault_platform_status().ptr == NULL);
  setenv("TARNEL_PLATFORM_SECRET_STORE", "off", 1);
  CHECK(vault_platform_disabled());
  CHECK(error_is(""));
  /* Cleared before the scope file is broken, because while it is set the file would not decide the
     answer. */
  unsetenv("TARNEL_PLATFORM_SECRET_STORE");

  /* A broken scope file: the question fails and the store counts as disabled. */
  CHECK(set_scope("vault"));
  {
    /* Written directly, since set_scope would refuse the word. */
    FILE* f = fopen(scope_path, "wb");
    if (f != NULL) {
      fputs("sometimes\n", f);
      fclose(f);
    }
  }
  CHECK(vault_platform_disabled());
  CHECK(error_is(
      "configuration error: auto-open scope must be off, vault, or tarnels, got sometimes"));
  /* Setting a valid scope replaces the broken file, and later tests need it. */
  CHECK(set_scope("vault"));
}

static void test_without_a_session_bus(void) {
  char runtime[300];
  Status s;
  TarnelBuffer b;
  snprintf(runtime, sizeof runtime, "%s", vault_dir);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  /* A runtime directory without a bus socket in it. */
  setenv("XDG_RUNTIME_DIR", runtime, 1);

  s = status();
  CHECK(s.ok);
  CHECK(s.available == 0);
  CHECK(s.disabled == 0);
  CHECK(strcmp(s.scope, "vault") == 0);
  CHECK(s.secret_service_backend);
  {
    /* The item name holds the resolved path, which differs from vault_dir if /tmp is a link. If
       realpath fails, the "?" makes the comparison fail. */
    char expected[PATH_MAX + 32];
    char* real = realpath(vault_dir, NULL);
    snprintf(expected, sizeof expected, "%s/local-vault.tnlx", real != NULL ? real : "?");
    CHECK(strcmp(s.item_name, expected) == 0);
    free(real);
  }

  CHECK(!put_password("pw"));
  CHECK(starts_with(buffer_last_error(),
                    "vault unavailable: platform secret store is unavailable: no D-Bus session"));
  b = vault_platform_get_password();
  CHECK(b.ptr == NULL && b.len == 0);
  CHECK(starts_with(buffer_last_error(), "vault unavailable: platform secret store"));
  /* Forgetting on its own reports the missing store as a failure, unlike the disabling below. */
  CHECK(!vault_platform_forget_password());

  /* Off needs no store: the password could not be deleted, and the switch still happens. */
  CHECK(vault_platform_disable());
  CHECK(error_is(""));
  /* While disabled, storing reports success but keeps nothing, and reading gives no password and
     no error, even though there is no bus. */
  CHECK(put_password("pw"));
  b = vault_platform_get_password();
  CHECK(b.ptr == NULL && b.len == 0);
  CHECK(error_is(""));
  s = status();
  CHECK(s.ok && s.disabled == 1 && strcmp(s.scope, "off") == 0);
  CHECK(vault_platform_enable());
}

/* The errors name the argument and not the store, so these checks hold with or without a keyring. */
static void test_password_arguments(void) {
  CHECK(!vault_platform_put_password(NULL, 2));
  CHECK(error_is("password pointer is null"));
  CHECK(!vault_platform_put_password(u8("\xff\xfe"), 2));
  CHECK(error_is("invalid input: password must be UTF-8 text"));
}

/* Needs a keyring that holds no password for this vault yet, as the first read expects nothing. */
static void test_with_the_keyring(void) {
  TarnelBuffer b;
  Status s = status();
  CHECK(s.ok && s.available == 1 && s.disabled == 0);

  b = vault_platform_get_password();
  CHECK(b.ptr == NULL && b.len == 0);
  CHECK(error_is(""));
  CHECK(put_password("first password"));
  CHECK(error_is(""));
  /* Storing again replaces the first password; the read must return the 15 bytes of the second. */
  CHECK(put_password("second password"));
  b = vault_platform_get_password();
  CHECK(b.len == 15 && b.ptr != NULL && memcmp(b.ptr, "second password", 15) == 0);
  CHECK(error_is(""));
  buffer_free(b.ptr, b.len);

  /* Disabling deletes it; enabling does not bring it back. */
  CHECK(vault_platform_disable());
  CHECK(vault_platform_enable());
  b = vault_platform_get_password();
  CHECK(b.ptr == NULL && b.len == 0);
  CHECK(error_is(""));

  CHECK(put_password(""));
  b = vault_platform_get_password();
  /* An empty password is a stored value: non-null pointer, length 0. With nothing stored, the
     pointer is null. */
  CHECK(b.ptr != NULL && b.len == 0);
  buffer_free(b.ptr, b.len);
  CHECK(vault_platform_forget_password());
  /* Forgetting when nothing is stored succeeds too. */
  CHECK(vault_platform_forget_password());
  b = vault_platform_get_password();
  CHECK(b.ptr == NULL && b.len == 0);
}

int main(int argc, char** argv) {
  const int keyring = argc == 2 && strcmp(argv[1], "--keyring") == 0;
  /* Wrong usage exits with 2, which keeps it apart from 1 for failed checks. */
  if (argc > 1 && !keyring) {
    fprintf(stderr, "usage: %s [--keyring]\n", argv[0]);
    return 2;
  }
  make_vault_dir();
  test_scope_texts_are_exact();
  test_switching_the_scope();
  test_password_arguments();
  if (keyring) {
    test_with_the_keyring();
  } else {
    test_without_a_session_bus();
  }
  remove_vault_dir();
  printf("%d checks passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
