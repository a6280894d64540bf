/* The key slot, inspection and runtime exports of a tarnel handle, as a host sees them
 * through libtarnel.so: adding, listing and removing slots and reopening through each that
 * remains, looking at the owner, the pages and a container file, and the runtime settings
 * and counters. Password slots cost one Argon2id run each, so few are made. */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "tarnel/tarnel.h"
#include "wire.h"

#define TEXT(s) (const uint8_t*)(s), strlen(s)

static const uint8_t kKey[32] = {5, 8, 13, 21, 34, 55, 89, 144, 233, 1, 2, 3, 4, 5, 6, 7, 8};
static const uint8_t kBadUtf8[] = {'a', 0xC3, 0x28};
static const char kNoSlotText[] = "tarnel entry not found: key slot 99";
static const char kLastSlot[] = "security limit exceeded: refusing to remove the last key slot";
static const char kPasswordAlgorithm[] = "argon2id+chacha20-poly1305";
static const char kContactAlgorithm[] = "x25519+ml-kem-768+chacha20-poly1305";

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

static void free_buffer(TarnelBuffer b) {
  buffer_free(b.ptr, b.len);
}

/* The varint of the first field `number` in a message; 0 when absent. */
static uint64_t field_value(WireSpan message, uint32_t number) {
  WireField f;
  while (wire_next(&message, &f)) {
    if (f.number == number) return f.value;
  }
  return 0;
}

/* The bytes of the first field `number` in a message; empty when absent. */
static WireSpan field_bytes(WireSpan message, uint32_t number) {
  WireField f;
  WireSpan none = {NULL, 0};
  while (wire_next(&message, &f)) {
    if (f.number == number) return f.bytes;
  }
  return none;
}

/* How many fields `number` a message holds. */
static int field_count(WireSpan message, uint32_t number) {
  WireField f;
  int n = 0;
  while (wire_next(&message, &f))
    n += f.number == number;
  return n;
}

/* The index-th field `number` of a message as a span, for repeated nested messages. */
static WireSpan nth_bytes(WireSpan message, uint32_t number, int index) {
  WireField f;
  WireSpan none = {NULL, 0};
  while (wire_next(&message, &f)) {
    if (f.number == number && index-- == 0) return f.bytes;
  }
  return none;
}

/* A key slot list as "id:kind" items joined by spaces ("1:contact 2:password"), with every
 * algorithm checked against its kind; "bad" when the buffer or a slot is malformed. */
static void describe_slots(WireSpan list, uint32_t number, char* out, size_t size) {
  int i, n = field_count(list, number);
  size_t used = 0;
  out[0] = '\0';
  for (i = 0; i < n; ++i) {
    WireSpan slot = nth_bytes(list, number, i);
    WireSpan kind = field_bytes(slot, 2);
    WireSpan algorithm = field_bytes(slot, 3);
    int contact = wire_text_is(kind, "contact");
    if ((!contact && !wire_text_is(kind, "password")) ||
        !wire_text_is(algorithm, contact ? kContactAlgorithm : kPasswordAlgorithm)) {
      snprintf(out, size, "bad");
      return;
    }
    used += (size_t)snprintf(out + used, size - used, "%s%llu:%s", i == 0 ? "" : " ",
                             (unsigned long long)field_value(slot, 1),
                             contact ? "contact" : "password");
    if (used >= size) return;
  }
}

static int slots_are(const TarnelHandle* t, const char* expected) {
  char got[256];
  int ok;
  TarnelBuffer b = tarnel_list_key_slots(t);
  WireSpan list = wire_payload(b, &ok);
  if (!ok || !error_is("")) {
    free_buffer(b);
    return 0;
  }
  describe_slots(list, 1, got, sizeof got);
  free_buffer(b);
  if (strcmp(got, expected) == 0) return 1;
  fprintf(stderr, "  slots are \"%s\", expected \"%s\"\n", got, expected);
  return 0;
}

static int file_is(const TarnelHandle* t, const char* path, const char* text) {
  TarnelBuffer got = tarnel_get_file(t, TEXT(path));
  int ok = got.ptr != NULL && got.len == strlen(text) && memcmp(got.ptr, text, got.len) == 0;
  free_buffer(got);
  return ok;
}

/* Whether a contact key pair opens the image and reads /shared. */
static int contact_opens(TarnelBuffer image, const ContactKeyHandle* pair) {
  TarnelHandle* t = tarnel_open_contact(image.ptr, image.len, pair);
  int ok = t != NULL && file_is(t, "/shared", "for every slot");
  tarnel_free(t);
  return ok;
}

static int password_opens(TarnelBuffer image, const char* password) {
  TarnelHandle* t = tarnel_open_password(image.ptr, image.len, TEXT(password));
  int ok = t != NULL && file_is(t, "/shared", "for every slot");
  tarnel_free(t);
  return ok;
}

typedef struct Contact {
  ContactKeyHandle* pair;
  ContactPublicKeyHandle* pub;
} Contact;

static Contact new_contact(void) {
  Contact c;
  TarnelBuffer bytes;
  c.pair = key_contact_generate();
  bytes = key_contact_public(c.pair);
  c.pub = key_contact_public_from_bytes(bytes.ptr, bytes.len);
  free_buffer(bytes);
  return c;
}

static void free_contact(Contact c) {
  key_contact_public_free(c.pub);
  key_contact_free(c.pair);
}

static void test_slots_are_added_listed_removed_and_each_remaining_one_opens(void) {
  Contact first = new_contact(), second = new_contact();
  TarnelHandle* t = tarnel_create_contact(first.pub);
  TarnelBuffer image;

  CHECK(t != NULL && slots_are(t, "1:contact"));
  CHECK(tarnel_add_password(t, TEXT("slot two")) == 2 && error_is(""));
  CHECK(tarnel_add_contact(t, second.pub, TEXT("laptop_2-b")) == 3 && error_is(""));
  /* A NULL name pointer is no name, whatever the length. */
  CHECK(tarnel_add_contact(t, first.pub, NULL, 7) == 4 && error_is(""));
  CHECK(slots_are(t, "1:contact 2:password 3:contact 4:contact"));
  CHECK(tarnel_add_file(t, TEXT("/shared"), TEXT("for every slot"), false));
  CHECK(tarnel_commit(t));
  image = tarnel_to_bytes(t);
  CHECK(password_opens(image, "slot two"));
  CHECK(contact_opens(image, first.pair) && contact_opens(image, second.pair));
  free_buffer(image);

  /* A removal rewrites the image at once, without the slot; the others still open it. */
  CHECK(tarnel_delete_key(t, 1) && error_is(""));
  CHECK(tarnel_delete_key(t, 4) && error_is(""));
  CHECK(slots_are(t, "2:password 3:contact"));
  image = tarnel_to_bytes(t);
  CHECK(!contact_opens(image, first.pair) && error_set());
  CHECK(password_opens(image, "slot two"));
  CHECK(contact_opens(image, second.pair));
  free_buffer(image);

  /* A new id is one past the highest in use: 4 again, since 4 is gone; 1 stays unused. */
  CHECK(tarnel_add_contact(t, first.pub, NULL, 0) == 4);
  CHECK(slots_are(t, "2:password 3:contact 4:contact"));
  CHECK(tarnel_delete_key(t, 4));
  CHECK(tarnel_delete_key(t, 99) == false && error_is(kNoSlotText));
  CHECK(tarnel_delete_key(t, 2));
  CHECK(tarnel_delete_key(t, 3) == false && error_is(kLastSlot));
  CHECK(slots_are(t, "3:contact"));
  image = tarnel_to_bytes(t);
  CHECK(contact_opens(image, second.pair));
  free_buffer(image);

  tarnel_free(t);

  /* A tarnel made with a password has that slot as 1. */
  t = tarnel_create_password(TEXT("slot one"));
  CHECK(tarnel_add_password(t, TEXT("slot two")) == 2 && slots_are(t, "1:password 2:password"));
  tarnel_free(t);
  free_contact(first);
  free_contact(second);
}

static void test_slot_refusals_name_their_argument_and_change_nothing(void) {
  static const struct {
    const uint8_t* name;
    size_t len;
    const char* error;
  } bad_names[] = {
      {kBadUtf8, sizeof kBadUtf8, "invalid contact name"},
      {kBadUtf8, 0, "invalid input: access name must not be empty"},
      {(const uint8_t*)"no spaces", 9,
       "invalid input: access name must contain only ASCII letters, digits, '-' or '_'"},
      {NULL, 0, "invalid input: access name exceeds 255 bytes"},
  };
  /* A length no secure allocation can hold: the copy fails before it reads a byte. */
  const size_t unallocatable = (size_t)1 << 62;
  uint8_t long_name[256];
  Contact c = new_contact();
  TarnelHandle* t = tarnel_create_contact(c.pub);
  size_t i;

  memset(long_name, 'n', sizeof long_name);
  CHECK(tarnel_add_password(NULL, NULL, 4) == UINT64_MAX && error_is("tarnel handle is null"));
  CHECK(tarnel_add_contact(NULL, NULL, kBadUtf8, 1) == UINT64_MAX);
  CHECK(error_is("tarnel handle is null"));
  CHECK(!tarnel_delete_key(NULL, 1) && error_is("tarnel handle is null"));
  CHECK(tarnel_list_key_slots(NULL).ptr == NULL && error_is("tarnel handle is null"));

  CHECK(tarnel_add_password(t, NULL, 3) == UINT64_MAX && error_is("password pointer is null"));
  CHECK(tarnel_add_password(t, kKey, unallocatable) == UINT64_MAX);
  CHECK(error_is("secure allocation failed"));
  CHECK(tarnel_add_contact(t, NULL, kBadUtf8, 1) == UINT64_MAX);
  CHECK(error_is("contact public key handle is null"));
  for (i = 0; i < sizeof bad_names / sizeof bad_names[0]; ++i) {
    const uint8_t* name = bad_names[i].name != NULL ? bad_names[i].name : long_name;
    const size_t len = bad_names[i].name != NULL ? bad_names[i].len : sizeof long_name;
    CHECK(tarnel_add_contact(t, c.pub, name, len) == UINT64_MAX && error_is(bad_names[i].error));
  }
  /* The longest name is accepted. */
  CHECK(tarnel_add_contact(t, c.pub, long_name, 255) == 2 && error_is(""));
  CHECK(slots_are(t, "1:contact 2:contact"));

  tarnel_free(t);
  free_contact(c);
}

/* The OwnerInspection of a handle: signed, the fingerprint text and whether it is present. */
static int owner_of(const TarnelHandle* t, int* is_signed, char* fingerprint, int* present) {
  int ok;
  TarnelBuffer b = tarnel_owner_inspection(t);
  WireSpan message = wire_payload(b, &ok);
  WireSpan text = field_bytes(message, 2);
  if (ok && text.len < 64) {
    memcpy(fingerprint, text.ptr == NULL ? (const uint8_t*)"" : text.ptr, text.len);
    fingerprint[text.len] = '\0';
    *is_signed = (int)field_value(message, 1);
    *present = (int)field_value(message, 3);
  } else {
    ok = 0;
  }
  free_buffer(b);
  return ok && error_is("");
}

static int is_lower_hex(const char* s, size_t len) {
  size_t i;
  if (strlen(s) != len) return 0;
  for (i = 0; i < len; ++i) {
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return 0;
  }
  return 1;
}

static void test_owner_inspection_names_the_key_that_signed_the_newest_commit(void) {
  SigningKeyHandle* owner = key_signing_generate();
  SigningKeyHandle* other = key_signing_generate();
  TarnelHandle* fresh = tarnel_create(kKey, sizeof kKey);
  TarnelHandle* t = tarnel_create_with_signing_key(kKey, sizeof kKey, owner);
  TarnelHandle* reopened;
  TarnelBuffer b, image;
  char first[64], again[64], changed[64];
  int is_signed = -1, present = -1;

  /* Never committed: an empty message, both flags false. */
  b = tarnel_owner_inspection(fresh);
  CHECK(b.len == TARNEL_ENVELOPE_HEADER_LEN && error_is(""));
  free_buffer(b);
  CHECK(owner_of(fresh, &is_signed, first, &present));
  CHECK(is_signed == 0 && present == 0 && first[0] == '\0');

  CHECK(owner_of(t, &is_signed, first, &present));
  CHECK(is_signed == 1 && present == 1 && is_lower_hex(first, 32));

  /* Another commit signed by the same key shows the same owner; another key, another one. */
  CHECK(tarnel_add_file(t, TEXT("/a"), TEXT("a"), false) && tarnel_commit(t));
  CHECK(owner_of(t, &is_signed, again, &present) && strcmp(first, again) == 0);
  image = tarnel_to_bytes(t);
  reopened = tarnel_open(image.ptr, image.len, kKey, sizeof kKey);
  CHECK(owner_of(reopened, &is_signed, again, &present) && strcmp(first, again) == 0);
  CHECK(tarnel_set_owner_signing_key(reopened, other));
  CHECK(tarnel_add_file(reopened, TEXT("/b"), TEXT("b"), false) && tarnel_commit(reopened));
  CHECK(owner_of(reopened, &is_signed, changed, &present));
  CHECK(is_signed == 1 && is_lower_hex(changed, 32) && strcmp(first, changed) != 0);

  CHECK(tarnel_owner_inspection(NULL).ptr == NULL && error_is("tarnel handle is null"));
  free_buffer(image);
  tarnel_free(reopened);
  tarnel_free(t);
  tarnel_free(fresh);
  key_signing_free(owner);
  key_signing_free(other);
}

/* Checks every page of a PageInspectionList against the image: in file order, found where its
 * header says, within the image, its free bytes what header and body leave, one PageObject per
 * object. Returns the page count (-1 when a check fails) and counts the objects of one kind. */
static int check_pages(TarnelBuffer b, uint64_t image_len, const char* kind, int* kind_count,
                       uint64_t* last_sequence) {
  int ok, i, n, j;
  uint64_t previous_end = 96;
  WireSpan list = wire_payload(b, &ok);
  if (!ok) return -1;
  n = field_count(list, 1);
  *kind_count = 0;
  *last_sequence = 0;
  for (i = 0; i < n; ++i) {
    WireSpan page = nth_bytes(list, 1, i);
    const uint64_t offset = field_value(page, 1);
    const uint64_t size = field_value(page, 4);
    const uint64_t body = field_value(page, 5);
    const uint64_t free_bytes = field_value(page, 6);
    const int objects = field_count(page, 8);
    if (offset < previous_end || field_value(page, 2) != offset || offset + size > image_len ||
        size < 96 + body || free_bytes != size - 96 - body ||
        field_value(page, 7) != (uint64_t)objects || objects == 0) {
      fprintf(stderr, "  page %d at %llu does not add up\n", i, (unsigned long long)offset);
      return -1;
    }
    for (j = 0; j < objects; ++j) {
      WireSpan object = nth_bytes(page, 8, j);
      if (field_bytes(object, 2).len == 0) return -1;
      *kind_count += wire_text_is(field_bytes(object, 2), kind);
    }
    if (field_value(page, 3) > *last_sequence) *last_sequence = field_value(page, 3);
    previous_end = offset + size;
  }
  return n;
}

static void test_page_inspection_describes_every_stored_page(void) {
  TarnelHandle* t = tarnel_create(kKey, sizeof kKey);
  TarnelBuffer b;
  int pages, roots, more_pages;
  uint64_t sequence, later_sequence;

  /* Only the header is stored: no page at all. */
  b = tarnel_page_inspection(t);
  CHECK(b.len == TARNEL_ENVELOPE_HEADER_LEN && error_is(""));
  free_buffer(b);

  CHECK(tarnel_add_file(t, TEXT("/one"), TEXT("first commit"), false) && tarnel_commit(t));
  b = tarnel_page_inspection(t);
  pages = check_pages(b, tarnel_storage_len(t), "commit-root", &roots, &sequence);
  CHECK(pages > 0 && roots == 1);
  free_buffer(b);

  /* Staged changes are not on disk yet; after the second commit its pages are. */
  CHECK(tarnel_add_file(t, TEXT("/two"), TEXT("second commit"), false));
  b = tarnel_page_inspection(t);
  CHECK(check_pages(b, tarnel_storage_len(t), "commit-root", &roots, &later_sequence) == pages);
  free_buffer(b);
  CHECK(tarnel_commit(t));
  b = tarnel_page_inspection(t);
  more_pages = check_pages(b, tarnel_storage_len(t), "commit-root", &roots, &later_sequence);
  CHECK(more_pages > pages && roots == 2 && later_sequence > sequence);
  free_buffer(b);

  CHECK(tarnel_page_inspection(NULL).ptr == NULL && error_is("tarnel handle is null"));
  tarnel_free(t);
}

/* Writes an image to a new temporary file; its path goes into path. */
static int write_temp(const uint8_t* bytes, size_t len, char* path) {
  int fd;
  strcpy(path, "/tmp/tarnel-inspect-XXXXXX");
  fd = mkstemp(path);
  if (fd < 0) return 0;
  if (write(fd, bytes, len) != (ssize_t)len) {
    close(fd);
    return 0;
  }
  return close(fd) == 0;
}

/* Inspects a file; the message payload stays valid while *b is not freed. */
static WireSpan inspect(const char* path, TarnelBuffer* b, int* ok) {
  WireSpan none = {NULL, 0};
  *b = tarnel_inspect_file(TEXT(path));
  if (b->ptr == NULL) {
    *ok = 0;
    return none;
  }
  return wire_payload(*b, ok);
}

static void test_inspect_file_reads_header_and_key_directories_without_a_key(void) {
  Contact c = new_contact();
  TarnelHandle* t = tarnel_create_contact(c.pub);
  TarnelBuffer image, id, b;
  WireSpan message;
  char path[64], slots[128], missing[80];
  uint64_t generation;
  int ok;

  /* A second commit that changed the slots. */
  CHECK(tarnel_add_contact(t, c.pub, NULL, 0) == 2 && tarnel_commit(t));
  image = tarnel_to_bytes(t);
  id = tarnel_id(t);
  CHECK(write_temp(image.ptr, image.len, path));

  message = inspect(path, &b, &ok);
  CHECK(ok && error_is(""));
  CHECK(field_bytes(message, 1).len == 16 && memcmp(field_bytes(message, 1).ptr, id.ptr, 16) == 0);
  CHECK(field_value(message, 2) == 1 && field_value(message, 5) == 1);
  generation = field_value(message, 3);
  CHECK(generation > 0 && field_value(message, 4) >= 1);
  describe_slots(message, 6, slots, sizeof slots);
  CHECK(strcmp(slots, "1:contact 2:contact") == 0);
  free_buffer(b);

  /* A damaged header checksum: the id and slots come from the key directory scan. */
  image.ptr[90] ^= 0xFF;
  {
    char damaged[64];
    CHECK(write_temp(image.ptr, image.len, damaged));
    message = inspect(damaged, &b, &ok);
    CHECK(ok && field_value(message, 2) == 0 && field_value(message, 5) == 0);
    CHECK(field_bytes(message, 1).len == 16 &&
          memcmp(field_bytes(message, 1).ptr, id.ptr, 16) == 0);
    CHECK(field_value(message, 3) == generation);
    describe_slots(message, 6, slots, sizeof slots);
    CHECK(strcmp(slots, "1:contact 2:contact") == 0);
    free_buffer(b);
    unlink(damaged);
  }

  /* A file shorter than a header is truncated; a missing one cannot be opened. */
  {
    char short_file[64];
    CHECK(write_temp(image.ptr, 95, short_file));
    CHECK(tarnel_inspect_file(TEXT(short_file)).ptr == NULL && error_starts("truncated"));
    unlink(short_file);
  }
  snprintf(missing, sizeof missing, "%s-missing", path);
  CHECK(tarnel_inspect_file(TEXT(missing)).ptr == NULL && error_starts("io error: open "));
  CHECK(tarnel_inspect_file(NULL, 4).ptr == NULL && error_is("invalid file path"));
  CHECK(tarnel_inspect_file(kBadUtf8, sizeof kBadUtf8).ptr == NULL);
  CHECK(error_is("invalid file path"));

  /* A NUL byte inside the path names no file: the text before it is never opened instead. */
  {
    char with_nul[80];
    const size_t n = strlen(path);
    memcpy(with_nul, path, n);
    memcpy(with_nul + n, "\0-x", 3);
    CHECK(tarnel_inspect_file((const uint8_t*)with_nul, n + 3).ptr == NULL && error_set());
  }

  unlink(path);
  free_buffer(image);
  free_buffer(id);
  tarnel_free(t);
  free_contact(c);
}

/* The CacheStats fields 1 to 5 of a handle. */
static int cache_stats(const TarnelHandle* t, uint64_t out[5]) {
  int ok, i;
  TarnelBuffer b = tarnel_cache_stats(t);
  WireSpan message = wire_payload(b, &ok);
  for (i = 0; i < 5; ++i)
    out[i] = field_value(message, (uint32_t)i + 1);
  free_buffer(b);
  return ok && error_is("");
}

/* Whether the ImportStats texts of a handle are all "0" (zero 1), or field 1 is "0" and the
 * others are decimal numbers that are not all zero (zero 0). */
static int import_stats_are(const TarnelHandle* t, int zero) {
  int ok, i, moved = 0;
  TarnelBuffer b = tarnel_import_stats(t);
  WireSpan message = wire_payload(b, &ok);
  for (i = 1; ok && i <= 4; ++i) {
    WireSpan text = field_bytes(message, (uint32_t)i);
    size_t j;
    if (text.len == 0 || (text.len > 1 && text.ptr[0] == '0')) ok = 0;
    for (j = 0; ok && j < text.len; ++j) {
      if (text.ptr[j] < '0' || text.ptr[j] > '9') ok = 0;
    }
    if (ok && i > 1 && !wire_text_is(text, "0")) moved = 1;
    if (ok && i == 1 && !wire_text_is(text, "0")) ok = 0;
  }
  free_buffer(b);
  return ok && error_is("") && moved == !zero;
}

static void test_statistics_move_with_use_and_reset(void) {
  const size_t big_len = (size_t)3 << 20;
  char* big = malloc(big_len);
  TarnelHandle* t = tarnel_create_with_options(kKey, sizeof kKey, TEXT("bytes"), 1u << 20,
                                               TEXT("interactive"), TEXT("auto"), 0);
  TarnelHandle* reopened;
  TarnelBuffer image, got;
  uint64_t stats[5];
  size_t i;

  for (i = 0; i < big_len; ++i)
    big[i] = (char)((i * 2654435761u) >> 13);
  CHECK(cache_stats(t, stats) && stats[0] == 1u << 20 && stats[3] == 0 && stats[4] == 0);
  CHECK(import_stats_are(t, 1));
  CHECK(tarnel_add_file(t, TEXT("/big"), (const uint8_t*)big, big_len, false));
  CHECK(tarnel_add_file(t, TEXT("/small"), TEXT("small"), false));
  CHECK(tarnel_commit(t));
  CHECK(import_stats_are(t, 0));
  CHECK(tarnel_reset_import_stats(t) && error_is(""));
  CHECK(import_stats_are(t, 1));
  image = tarnel_to_bytes(t);

  /* Reading through a fresh handle misses first; the default budget is 128 MiB. */
  reopened = tarnel_open(image.ptr, image.len, kKey, sizeof kKey);
  CHECK(cache_stats(reopened, stats) && stats[0] == 134217728u);
  got = tarnel_get_file(reopened, TEXT("/small"));
  CHECK(got.len == 5);
  free_buffer(got);
  CHECK(cache_stats(reopened, stats) && stats[4] > 0 && stats[2] > 0 && stats[1] > 0);
  got = tarnel_get_file(reopened, TEXT("/small"));
  free_buffer(got);
  {
    uint64_t after[5];
    CHECK(cache_stats(reopened, after) && after[3] + after[4] > stats[3] + stats[4]);
  }
  tarnel_free(reopened);

  reopened = tarnel_open_with_options(image.ptr, image.len, kKey, sizeof kKey, TEXT("disabled"), 0,
                                      TEXT("interactive"), TEXT("auto"), 0);
  CHECK(cache_stats(reopened, stats) && stats[0] == 0 && stats[2] == 0);
  tarnel_free(reopened);

  CHECK(tarnel_cache_stats(NULL).ptr == NULL && error_is("tarnel handle is null"));
  CHECK(tarnel_import_stats(NULL).ptr == NULL && error_is("tarnel handle is null"));
  CHECK(!tarnel_reset_import_stats(NULL) && error_is("tarnel handle is null"));
  free_buffer(image);
  tarnel_free(t);
  free(big);
}

static int runtime_is(const TarnelHandle* t, const char* workload, const char* policy) {
  int ok;
  TarnelBuffer b = tarnel_runtime_options(t);
  WireSpan message = wire_payload(b, &ok);
  ok = ok && error_is("") && wire_text_is(field_bytes(message, 1), workload) &&
       wire_text_is(field_bytes(message, 2), policy);
  free_buffer(b);
  if (!ok) fprintf(stderr, "  runtime options are not %s, %s\n", workload, policy);
  return ok;
}

static void test_runtime_settings_are_set_and_rendered(void) {
  static const struct {
    const char* text;
    uint64_t threads;
    const char* rendered;
  } policies[] = {
      {"threads", 4, "threads(4)"},
      {"single", 9, "single"},
      {"threads", 0, "threads(0)"},
      {"auto", 3, "auto"},
  };
  static const struct {
    const char* text;
    const char* rendered;
  } workloads[] = {
      {"bulk_import", "bulkimport"},  {"bulk-import", "bulkimport"},
      {"read-mostly", "readmostly"},  {"extract_many", "extractmany"},
      {"interactive", "interactive"},
  };
  static const struct {
    const uint8_t* text;
    size_t len;
    const char* error;
  } bad_policies[] = {
      {(const uint8_t*)"Threads", 7, "worker policy must be auto, single, or threads"},
      {(const uint8_t*)"", 0, "worker policy must be auto, single, or threads"},
      {NULL, 3, "invalid worker policy"},
      {kBadUtf8, sizeof kBadUtf8, "invalid worker policy"},
  };
  static const struct {
    const uint8_t* text;
    size_t len;
    const char* error;
  } bad_workloads[] = {
      {(const uint8_t*)"bulk", 4, "unknown workload profile"},
      {(const uint8_t*)"Interactive", 11, "unknown workload profile"},
      {NULL, 2, "invalid workload profile"},
      {kBadUtf8, sizeof kBadUtf8, "invalid workload profile"},
  };
  TarnelHandle* t = tarnel_create(kKey, sizeof kKey);
  size_t i;

  CHECK(runtime_is(t, "interactive", "auto"));
  for (i = 0; i < sizeof policies / sizeof policies[0]; ++i) {
    CHECK(tarnel_set_worker_policy(t, TEXT(policies[i].text), policies[i].threads));
    CHECK(runtime_is(t, "interactive", policies[i].rendered));
  }
  for (i = 0; i < sizeof workloads / sizeof workloads[0]; ++i) {
    CHECK(tarnel_set_workload_profile(t, TEXT(workloads[i].text)));
    CHECK(runtime_is(t, workloads[i].rendered, "auto"));
  }

  /* A refused setting leaves the one before it. */
  CHECK(tarnel_set_worker_policy(t, TEXT("threads"), 2));
  CHECK(tarnel_set_workload_profile(t, TEXT("read_mostly")));
  for (i = 0; i < sizeof bad_policies / sizeof bad_policies[0]; ++i) {
    CHECK(!tarnel_set_worker_policy(t, bad_policies[i].text, bad_policies[i].len, 5));
    CHECK(error_is(bad_policies[i].error));
  }
  for (i = 0; i < sizeof bad_workloads / sizeof bad_workloads[0]; ++i) {
    CHECK(!tarnel_set_workload_profile(t, bad_workloads[i].text, bad_workloads[i].len));
    CHECK(error_is(bad_workloads[i].error));
  }
  CHECK(runtime_is(t, "readmostly", "threads(2)"));

  /* The settings count for the handle's work: a commit under them still round-trips. */
  CHECK(tarnel_add_file(t, TEXT("/f"), TEXT("under threads(2)"), false) && tarnel_commit(t));
  CHECK(file_is(t, "/f", "under threads(2)"));

  CHECK(!tarnel_set_worker_policy(NULL, TEXT("auto"), 0) && error_is("tarnel handle is null"));
  CHECK(!tarnel_set_workload_profile(NULL, NULL, 5) && error_is("tarnel handle is null"));
  CHECK(tarnel_runtime_options(NULL).ptr == NULL && error_is("tarnel handle is null"));
  tarnel_free(t);
}

int main(void) {
  test_slots_are_added_listed_removed_and_each_remaining_one_opens();
  test_slot_refusals_name_their_argument_and_change_nothing();
  test_owner_inspection_names_the_key_that_signed_the_newest_commit();
  test_page_inspection_describes_every_stored_page();
  test_inspect_file_reads_header_and_key_directories_without_a_key();
  test_statistics_move_with_use_and_reset();
  test_runtime_settings_are_set_and_rendered();
  printf("%d checks passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
