/* The tarnel lifecycle exports, as a host sees them through libtarnel.so: creating and
 * opening in-memory tarnels, committing, the stored image, identity, the owner key. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "tarnel/tarnel.h"

#define TEXT(s) (const uint8_t*)(s), strlen(s)

static const uint8_t kKey[32] = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
static const uint8_t kOtherKey[32] = {8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
static const char kShortKey[] = "invalid key material: content key must be at least 16 bytes";
static const char kOpenedReadOnly[] =
    "invalid operation: tarnel was opened read-only; open it for writing before committing";
static const char kReadOnly[] =
    "invalid operation: contact-opened tarnels are read-only; copy the tarnel before editing";

/* A header of format version 2 with a correct checksum: the SHA-256 of the label
 * "tarnel-v1-public-checksum/sha256", the length 64 as eight little-endian bytes and bytes 0 to
 * 63, computed with Python's hashlib. */
static const uint8_t kVersion2Header[96] = {
    0x54, 0x4e, 0x58, 0x31, 0x48, 0x44, 0x52, 0x00, 0x02, 0x00, 0x00, 0x00, 0x60, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
    0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x96, 0x8b, 0x2b, 0xf5, 0xda, 0x2c, 0xfd, 0x24, 0x5f, 0xd2, 0xf2, 0x61, 0x41, 0x10, 0x1d, 0xad,
    0x04, 0xe6, 0x1d, 0xa9, 0x28, 0x3b, 0xab, 0x22, 0x55, 0x49, 0xd1, 0x54, 0xe5, 0xbe, 0x83, 0xab};

static int error_is(const char* text) {
  if (strcmp(buffer_last_error(), text) == 0) return 1;
  fprintf(stderr, "  last error is \"%s\", expected \"%s\"\n", buffer_last_error(), text);
  return 0;
}

static int error_starts(const char* prefix) {
  if (strncmp(buffer_last_error(), prefix, strlen(prefix)) == 0) return 1;
  fprintf(stderr, "  last error is \"%s\", expected \"%s...\"\n", buffer_last_error(), prefix);
  return 0;
}

static int error_set(void) {
  return buffer_last_error()[0] != '\0';
}

/* Leaves a known failure text as the last error. */
static void fail_once(void) {
  CHECK(!tarnel_commit(NULL));
  CHECK(error_is("tarnel handle is null"));
}

/* Whether the file at path holds exactly text. */
static int file_is(const TarnelHandle* t, const char* path, const char* text) {
  TarnelBuffer got = tarnel_get_file(t, TEXT(path));
  int ok = got.ptr != NULL && got.len == strlen(text) && memcmp(got.ptr, text, got.len) == 0;
  buffer_free(got.ptr, got.len);
  return ok;
}

static void test_create_commit_reopen(void) {
  TarnelHandle* t = tarnel_create(kKey, sizeof kKey);
  TarnelHandle* reopened;
  TarnelBuffer image, id, id2, again;
  uint64_t committed_len;

  CHECK(t != NULL && error_is(""));
  /* Nothing is committed yet: the image is the 96-byte header alone. */
  image = tarnel_to_bytes(t);
  CHECK(image.len == 96 && tarnel_storage_len(t) == 96);
  CHECK(tarnel_probe_format_version(image.ptr, image.len) == 1 && error_is(""));
  buffer_free(image.ptr, image.len);

  id = tarnel_id(t);
  CHECK(id.len == 16 && error_is(""));
  CHECK(id.ptr != NULL && (id.ptr[6] >> 4) == 4); /* a random (version-4) id */

  CHECK(tarnel_add_file(t, TEXT("/notes.txt"), TEXT("hello"), false));
  /* Uncommitted changes do not reach the image. */
  CHECK(tarnel_storage_len(t) == 96);
  CHECK(tarnel_commit(t) && error_is(""));
  committed_len = tarnel_storage_len(t);
  CHECK(committed_len > 96);
  /* A second commit with nothing changed writes nothing. */
  CHECK(tarnel_commit(t));
  CHECK(tarnel_storage_len(t) == committed_len);

  image = tarnel_to_bytes(t);
  CHECK(image.len == committed_len);
  tarnel_free(t);

  fail_once();
  reopened = tarnel_open(image.ptr, image.len, kKey, sizeof kKey);
  CHECK(reopened != NULL && error_is(""));
  CHECK(file_is(reopened, "/notes.txt", "hello"));
  id2 = tarnel_id(reopened);
  CHECK(id2.len == 16 && memcmp(id.ptr, id2.ptr, 16) == 0);
  /* The reopened handle commits with a signing key of its own. */
  CHECK(tarnel_add_file(reopened, TEXT("/second"), TEXT("2"), false));
  CHECK(tarnel_commit(reopened));
  again = tarnel_to_bytes(reopened);
  tarnel_free(reopened);

  reopened = tarnel_open(again.ptr, again.len, kKey, sizeof kKey);
  CHECK(reopened != NULL && file_is(reopened, "/second", "2"));
  tarnel_free(reopened);

  /* Another key opens nothing. */
  CHECK(tarnel_open(image.ptr, image.len, kOtherKey, sizeof kOtherKey) == NULL);
  CHECK(error_set());

  buffer_free(image.ptr, image.len);
  buffer_free(again.ptr, again.len);
  buffer_free(id.ptr, id.len);
  buffer_free(id2.ptr, id2.len);
}

static void test_options(void) {
  TarnelHandle* t = tarnel_create_with_options(kKey, sizeof kKey, TEXT("bytes"), 1u << 20,
                                               TEXT("bulk-import"), TEXT("threads"), 2);
  TarnelHandle* reopened;
  TarnelBuffer image;

  CHECK(t != NULL && error_is(""));
  CHECK(tarnel_add_file(t, TEXT("/a"), TEXT("option data"), false));
  CHECK(tarnel_commit(t));
  image = tarnel_to_bytes(t);
  tarnel_free(t);

  reopened = tarnel_open_with_options(image.ptr, image.len, kKey, sizeof kKey, TEXT("disabled"), 0,
                                      TEXT("read-mostly"), TEXT("single"), 0);
  CHECK(reopened != NULL && file_is(reopened, "/a", "option data"));
  tarnel_free(reopened);

  CHECK(tarnel_open_with_options(image.ptr, image.len, kKey, sizeof kKey, TEXT("auto"), 0,
                                 TEXT("interactive"), TEXT("many"), 0) == NULL);
  CHECK(error_is("invalid worker policy"));
  CHECK(tarnel_create_with_options(kKey, sizeof kKey, TEXT("lots"), 0, TEXT("interactive"),
                                   TEXT("auto"), 0) == NULL);
  CHECK(error_is("cache mode must be auto, disabled, or bytes"));
  CHECK(tarnel_create_with_options(kKey, sizeof kKey, NULL, 4, 0, TEXT("interactive"), TEXT("auto"),
                                   0) == NULL);
  CHECK(error_is("invalid cache mode"));
  /* The key is judged before the options. */
  CHECK(tarnel_create_with_options(kKey, 8, TEXT("lots"), 0, TEXT("x"), TEXT("y"), 0) == NULL);
  CHECK(error_is(kShortKey));
  buffer_free(image.ptr, image.len);
}

static void test_argument_refusals(void) {
  static const uint8_t header_only[95] = {0};
  TarnelHandle* t;
  TarnelBuffer b;

  CHECK(tarnel_create(NULL, 3) == NULL && error_is("key pointer is null"));
  CHECK(tarnel_create_with_options(NULL, 1, TEXT("auto"), 0, TEXT("interactive"), TEXT("auto"),
                                   0) == NULL);
  CHECK(error_is("key pointer is null"));
  /* An empty or short raw key would make the page key guessable. */
  CHECK(tarnel_create(NULL, 0) == NULL && error_is(kShortKey));
  CHECK(tarnel_create(kKey, 15) == NULL && error_is(kShortKey));
  t = tarnel_create(kKey, 16);
  CHECK(t != NULL);
  tarnel_free(t);

  CHECK(tarnel_create_with_signing_key(NULL, 4, NULL) == NULL);
  CHECK(error_is("content key pointer is null"));
  CHECK(tarnel_create_with_signing_key(kKey, sizeof kKey, NULL) == NULL);
  CHECK(error_is("signing key handle is null"));

  CHECK(tarnel_open(NULL, 5, kKey, sizeof kKey) == NULL);
  CHECK(error_is("archive or key pointer is null"));
  CHECK(tarnel_open(header_only, sizeof header_only, NULL, 5) == NULL);
  CHECK(error_is("archive or key pointer is null"));
  CHECK(tarnel_open(header_only, sizeof header_only, kKey, 4) == NULL && error_is(kShortKey));
  CHECK(tarnel_open(NULL, 0, kKey, sizeof kKey) == NULL && error_set());
  CHECK(tarnel_open_with_options(NULL, 1, kKey, sizeof kKey, TEXT("auto"), 0, TEXT("interactive"),
                                 TEXT("auto"), 0) == NULL);
  CHECK(error_is("archive or key pointer is null"));

  /* The password is checked before the image, which is bad too. */
  CHECK(tarnel_open_password(header_only, sizeof header_only, NULL, 3) == NULL);
  CHECK(error_is("invalid tarnel input"));
  CHECK(tarnel_open_password(NULL, 3, TEXT("pw")) == NULL && error_is("invalid tarnel input"));
  CHECK(tarnel_open_contact(header_only, sizeof header_only, NULL) == NULL);
  CHECK(error_is("invalid tarnel input"));
  CHECK(tarnel_create_password(NULL, 1) == NULL && error_is("password pointer is null"));
  CHECK(tarnel_create_contact(NULL) == NULL && error_is("contact public key handle is null"));

  b = tarnel_to_bytes(NULL);
  CHECK(b.ptr == NULL && b.len == 0 && error_is("tarnel handle is null"));
  b = tarnel_id(NULL);
  CHECK(b.ptr == NULL && b.len == 0);
  CHECK(tarnel_storage_len(NULL) == 0 && error_is("tarnel handle is null"));
  CHECK(!tarnel_set_owner_signing_key(NULL, NULL) && error_is("tarnel handle is null"));

  /* Probing: a short image, a NULL pointer, and the version of a good header. */
  CHECK(tarnel_probe_format_version(header_only, sizeof header_only) == 0);
  CHECK(error_is("truncated tarnel input"));
  CHECK(tarnel_probe_format_version(NULL, 96) == 0);
  CHECK(error_is("tarnel bytes pointer is null"));
  CHECK(tarnel_format_version() == 1 && error_is(""));

  /* Freeing NULL leaves the last error alone. */
  fail_once();
  tarnel_free(NULL);
  CHECK(error_is("tarnel handle is null"));
}

static void test_probe_reports_the_version_unjudged(void) {
  uint8_t damaged[96];
  TarnelHandle* t;
  fail_once();
  CHECK(tarnel_probe_format_version(kVersion2Header, sizeof kVersion2Header) == 2);
  CHECK(error_is(""));
  /* Opening judges it. */
  t = tarnel_open(kVersion2Header, sizeof kVersion2Header, kKey, sizeof kKey);
  CHECK(t == NULL && error_starts("unsupported archive format version 2; "));
  tarnel_free(t);
  /* The checksum is judged before the version. */
  memcpy(damaged, kVersion2Header, sizeof damaged);
  damaged[40] ^= 1;
  CHECK(tarnel_probe_format_version(damaged, sizeof damaged) == 0);
  CHECK(error_is("corrupt tarnel header"));
}

static void test_every_raw_key_export_refuses_a_short_key(void) {
  static const size_t lengths[] = {0, 1, 15};
  SigningKeyHandle* signing = key_signing_generate();
  TarnelHandle* empty = tarnel_create(kKey, sizeof kKey);
  TarnelBuffer image = tarnel_to_bytes(empty);
  size_t i;
  CHECK(signing != NULL && image.len == 96);
  for (i = 0; i < sizeof lengths / sizeof lengths[0]; ++i) {
    const size_t n = lengths[i];
    /* The empty image opens with any key that gets that far. */
    CHECK(tarnel_create(kKey, n) == NULL && error_is(kShortKey));
    CHECK(tarnel_create_with_options(kKey, n, TEXT("auto"), 0, TEXT("interactive"), TEXT("auto"),
                                     0) == NULL);
    CHECK(error_is(kShortKey));
    CHECK(tarnel_create_with_signing_key(kKey, n, signing) == NULL && error_is(kShortKey));
    CHECK(tarnel_open(image.ptr, image.len, kKey, n) == NULL && error_is(kShortKey));
    CHECK(tarnel_open_with_options(image.ptr, image.len, kKey, n, TEXT("auto"), 0,
                                   TEXT("interactive"), TEXT("auto"), 0) == NULL);
    CHECK(error_is(kShortKey));
  }
  buffer_free(image.ptr, image.len);
  tarnel_free(empty);
  key_signing_free(signing);
}

static void test_failed_secure_copies_give_the_secure_memory_text(void) {
  /* A length no secure allocation can hold: the secure copy is the first to use the bytes and
   * fails before it reads one, so nothing past the small buffer behind it is read. */
  const size_t unallocatable = (size_t)1 << 62;
  SigningKeyHandle* signing = key_signing_generate();
  CHECK(tarnel_create_password(kKey, unallocatable) == NULL);
  CHECK(error_is("secure allocation failed"));
  CHECK(tarnel_open_password(kVersion2Header, sizeof kVersion2Header, kKey, unallocatable) == NULL);
  CHECK(error_is("secure allocation failed"));
  CHECK(tarnel_create_with_signing_key(kKey, unallocatable, signing) == NULL);
  CHECK(error_is("secure allocation failed"));
  key_signing_free(signing);
}

static void test_signing_keys(void) {
  SigningKeyHandle* key = key_signing_generate();
  SigningKeyHandle* other = key_signing_generate();
  TarnelHandle* t;
  TarnelHandle* reopened;
  TarnelBuffer image;

  /* A tarnel made with a given signing key is committed once, and keeps its own copy. */
  t = tarnel_create_with_signing_key(kKey, sizeof kKey, key);
  CHECK(t != NULL && error_is(""));
  CHECK(tarnel_storage_len(t) > 96);
  key_signing_free(key);
  CHECK(tarnel_add_file(t, TEXT("/signed"), TEXT("s"), false));
  CHECK(tarnel_commit(t));

  /* Installing a key and freeing the caller's handle: the tarnel still signs. */
  CHECK(!tarnel_set_owner_signing_key(t, NULL) && error_is("signing key handle is null"));
  CHECK(tarnel_set_owner_signing_key(t, other) && error_is(""));
  key_signing_free(other);
  CHECK(tarnel_add_file(t, TEXT("/resigned"), TEXT("r"), false));
  CHECK(tarnel_commit(t) && error_is(""));
  image = tarnel_to_bytes(t);
  tarnel_free(t);

  reopened = tarnel_open(image.ptr, image.len, kKey, sizeof kKey);
  CHECK(reopened != NULL && file_is(reopened, "/signed", "s"));
  CHECK(file_is(reopened, "/resigned", "r"));
  tarnel_free(reopened);
  buffer_free(image.ptr, image.len);
}

/* Writes the tarnel to a new file in dir and removes the writer's lock file beside it, so that
 * what a reader leaves there shows. */
static void write_file(TarnelHandle* t, const char* dir, const char* name, char* path, char* lock) {
  sprintf(path, "%s/%s", dir, name);
  sprintf(lock, "%s/.%s.lock", dir, name);
  CHECK(tarnel_commit(t) && tarnel_write_new_file(t, TEXT(path)));
  tarnel_free(t);
  CHECK(unlink(lock) == 0);
}

/* Each way in opened from a path reads from the file, read-only, makes nothing beside it (it
 * may be on a read-only medium), and refuses what an open from the bytes refuses. */
static void test_opens_from_a_path(const ContactPublicKeyHandle* pub,
                                   const ContactKeyHandle* pair) {
  char dir[] = "/tmp/tarnel-lifecycle-XXXXXX";
  char by_key[64], by_password[64], by_contact[64], lock[3][64];
  static const char kNul[] = "/tmp/x\0y";
  ContactKeyHandle* other = key_contact_generate();
  TarnelHandle* t;
  TarnelHandle* opened[3];
  int i;
  CHECK(mkdtemp(dir) != NULL);
  t = tarnel_create(kKey, sizeof kKey);
  CHECK(t != NULL && tarnel_add_file(t, TEXT("/k"), TEXT("by key"), false));
  write_file(t, dir, "key.tnlx", by_key, lock[0]);
  t = tarnel_create_password(TEXT("correct horse"));
  CHECK(t != NULL && tarnel_add_file(t, TEXT("/p"), TEXT("by password"), false));
  write_file(t, dir, "password.tnlx", by_password, lock[1]);
  t = tarnel_create_contact(pub);
  CHECK(t != NULL && tarnel_add_file(t, TEXT("/c"), TEXT("for a contact"), false));
  write_file(t, dir, "contact.tnlx", by_contact, lock[2]);

  opened[0] = tarnel_open_path(TEXT(by_key), kKey, sizeof kKey);
  CHECK(opened[0] != NULL && error_is("") && file_is(opened[0], "/k", "by key"));
  opened[1] = tarnel_open_path_password(TEXT(by_password), TEXT("correct horse"));
  CHECK(opened[1] != NULL && error_is("") && file_is(opened[1], "/p", "by password"));
  opened[2] = tarnel_open_path_contact(TEXT(by_contact), pair);
  CHECK(opened[2] != NULL && error_is("") && file_is(opened[2], "/c", "for a contact"));
  for (i = 0; i < 3; ++i) {
    CHECK(opened[i] != NULL && tarnel_storage_len(opened[i]) > 0);
    CHECK(!tarnel_add_file(opened[i], TEXT("/more"), TEXT("more"), false) ||
          !tarnel_commit(opened[i]));
    CHECK(i == 2 ? error_is(kReadOnly) : error_is(kOpenedReadOnly));
    tarnel_free(opened[i]);
    CHECK(access(lock[i], F_OK) != 0);
  }

  /* A key the file was not made for is no I/O error: a caller goes on to its next key. */
  CHECK(tarnel_open_path(TEXT(by_key), kOtherKey, sizeof kOtherKey) == NULL && error_set() &&
        !error_starts("io error"));
  CHECK(tarnel_open_path_password(TEXT(by_password), TEXT("wrong horse")) == NULL && error_set() &&
        !error_starts("io error"));
  CHECK(tarnel_open_path_contact(TEXT(by_contact), other) == NULL && error_set() &&
        !error_starts("io error"));
  CHECK(tarnel_open_path(TEXT(by_key), kKey, 8) == NULL && error_is(kShortKey));
  CHECK(tarnel_open_path(TEXT(by_key), NULL, 32) == NULL && error_is("invalid tarnel input"));
  CHECK(tarnel_open_path_password(TEXT(by_password), NULL, 4) == NULL &&
        error_is("invalid tarnel input"));
  CHECK(tarnel_open_path_contact(TEXT(by_contact), NULL) == NULL &&
        error_is("invalid tarnel input"));
  CHECK(tarnel_open_path(NULL, 4, kKey, sizeof kKey) == NULL && error_is("invalid tarnel input"));
  CHECK(tarnel_open_path((const uint8_t*)"", 0, kKey, sizeof kKey) == NULL &&
        error_is("invalid tarnel input"));
  CHECK(tarnel_open_path_contact((const uint8_t*)kNul, sizeof kNul - 1, pair) == NULL &&
        error_is("invalid tarnel input"));
  /* What cannot be read is an I/O error, which no other key would change. */
  CHECK(unlink(by_key) == 0 && unlink(by_password) == 0 && unlink(by_contact) == 0);
  CHECK(tarnel_open_path(TEXT(by_key), kKey, sizeof kKey) == NULL && error_starts("io error"));
  CHECK(tarnel_open_path_password(TEXT(by_password), TEXT("correct horse")) == NULL &&
        error_starts("io error"));
  CHECK(tarnel_open_path_contact(TEXT(by_contact), pair) == NULL && error_starts("io error"));
  CHECK(tarnel_open_path_contact(TEXT(dir), pair) == NULL && error_set());
  CHECK(rmdir(dir) == 0);
  key_contact_free(other);
}

static void test_password_and_contact(void) {
  ContactKeyHandle* pair = key_contact_generate();
  TarnelBuffer pub_bytes = key_contact_public(pair);
  ContactPublicKeyHandle* pub = key_contact_public_from_bytes(pub_bytes.ptr, pub_bytes.len);
  TarnelHandle* t;
  TarnelHandle* opened;
  TarnelBuffer image;

  t = tarnel_create_password(TEXT("correct horse"));
  CHECK(t != NULL && error_is(""));
  CHECK(tarnel_add_file(t, TEXT("/p"), TEXT("by password"), false));
  CHECK(tarnel_commit(t));
  image = tarnel_to_bytes(t);
  tarnel_free(t);
  CHECK(tarnel_open_password(image.ptr, image.len, TEXT("wrong horse")) == NULL && error_set());
  opened = tarnel_open_password(image.ptr, image.len, TEXT("correct horse"));
  CHECK(opened != NULL && error_is("") && file_is(opened, "/p", "by password"));
  /* A password-opened handle is writable and signs with a key of its own. */
  CHECK(tarnel_add_file(opened, TEXT("/q"), TEXT("more"), false));
  CHECK(tarnel_commit(opened));
  tarnel_free(opened);
  buffer_free(image.ptr, image.len);

  t = tarnel_create_contact(pub);
  CHECK(t != NULL && error_is(""));
  CHECK(tarnel_add_file(t, TEXT("/c"), TEXT("for a contact"), false));
  CHECK(tarnel_commit(t));
  image = tarnel_to_bytes(t);
  tarnel_free(t);
  opened = tarnel_open_contact(image.ptr, image.len, pair);
  CHECK(opened != NULL && error_is("") && file_is(opened, "/c", "for a contact"));
  /* A contact-opened handle never commits. */
  CHECK(!tarnel_commit(opened) && error_is(kReadOnly));
  tarnel_free(opened);
  CHECK(tarnel_open_contact(NULL, 0, pair) == NULL && error_set());
  buffer_free(image.ptr, image.len);

  test_opens_from_a_path(pub, pair);

  buffer_free(pub_bytes.ptr, pub_bytes.len);
  key_contact_public_free(pub);
  key_contact_free(pair);
}

int main(void) {
  test_create_commit_reopen();
  test_options();
  test_argument_refusals();
  test_probe_reports_the_version_unjudged();
  test_every_raw_key_export_refuses_a_short_key();
  test_failed_secure_copies_give_the_secure_memory_text();
  test_signing_keys();
  test_password_and_contact();
  printf("%d checks passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
