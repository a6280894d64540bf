/* The key text and fingerprint exports, as a host sees them through libtarnel.so. The one
 * argument is the path of key_texts.json, whose texts another implementation wrote. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "tarnel/tarnel.h"

/* Checks the text forms of contact keys and their fingerprints in two ways. Each listed format is
   exported and imported again, which shows that the library agrees with itself; then a key loaded
   from a file is exported and compared with the texts stored there, which shows that it agrees
   with another writer. In between, bad arguments are passed and the exact last error text is
   compared, before a later call can replace it. Buffers returned by the library go back through
   drop and handles through their own free functions. */
static const char* const kFormats[] = {"pem",  "tarnel", "tarnel-pem", "jwk",
                                       "jwks", "raw",    "hex",        "raw-hex"};

/* The exports take bytes with a length, so callers pass the length separately and the terminator
   is not counted. */
static const uint8_t* u8(const char* text) {
  return (const uint8_t*)text;
}

static int error_is(const char* text) {
  return strcmp(buffer_last_error(), text) == 0;
}

static int same(TarnelBuffer a, TarnelBuffer b) {
  return a.ptr != NULL && b.ptr != NULL && a.len == b.len && memcmp(a.ptr, b.ptr, a.len) == 0;
}

/* The pointer must be non-null even for length 0, so an empty success can match but a failure
   cannot. memcmp is skipped at length 0, when bytes may be null. */
static int holds(TarnelBuffer b, const void* bytes, size_t len) {
  return b.ptr != NULL && b.len == len && (len == 0 || memcmp(b.ptr, bytes, len) == 0);
}

static int holds_text(TarnelBuffer b, const char* text) {
  return holds(b, text, strlen(text));
}

/* Call it after the last read of the buffer; the bytes belong to the library again afterwards. */
static void drop(TarnelBuffer b) {
  buffer_free(b.ptr, b.len);
}

/* Leaves a known failure text as the last error. */
static void fail_once(void) {
  CHECK(vault_key_fingerprint(NULL).ptr == NULL);
  CHECK(error_is("contact public key handle is null"));
}

static TarnelBuffer export_public(const ContactPublicKeyHandle* key, const char* format) {
  return vault_key_export_public(key, u8(format), strlen(format));
}

static TarnelBuffer export_private(const ContactKeyHandle* key, const char* format) {
  return vault_key_export_private(key, u8(format), strlen(format));
}

/* Goes through the encoded public record to get from a pair to a public handle. The record is
   released before the handle is used, so the handle must not depend on those bytes; the caller
   frees it. */
static ContactPublicKeyHandle* public_of(const ContactKeyHandle* pair) {
  TarnelBuffer record = key_contact_public(pair);
  ContactPublicKeyHandle* key = key_contact_public_from_bytes(record.ptr, record.len);
  drop(record);
  return key;
}

/* ---- Round trips --------------------------------------------------------------------- */

static void test_round_trips_keep_the_key(void) {
  ContactKeyHandle* pair = key_contact_generate();
  ContactPublicKeyHandle* key = public_of(pair);
  TarnelBuffer fingerprint = vault_key_fingerprint(key);
  /* The reference for the private half of the loop: a pair imported from text must give this same
     public record. */
  TarnelBuffer record = key_contact_public(pair);
  size_t i;
  CHECK(fingerprint.len == 16);
  for (i = 0; i < sizeof kFormats / sizeof kFormats[0]; ++i) {
    TarnelBuffer text, again, record_again;
    ContactPublicKeyHandle* imported;
    ContactKeyHandle* imported_pair;

    /* A text is planted before each call, so the empty error afterwards proves that this very call
       cleared it, not an earlier one. */
    fail_once();
    text = export_public(key, kFormats[i]);
    CHECK(text.ptr != NULL && text.len > 0 && error_is(""));
    fail_once();
    imported = vault_key_import_public(text.ptr, text.len);
    /* Unlike the constructors that take key records, these text imports are expected to clear the
       last error when they succeed. */
    CHECK(imported != NULL && error_is(""));
    again = vault_key_fingerprint(imported);
    /* On the public side the 16-byte fingerprints are compared, which covers the key without
       assuming anything about the text's layout. */
    CHECK(same(again, fingerprint));
    drop(text);
    drop(again);
    key_contact_public_free(imported);

    fail_once();
    text = export_private(pair, kFormats[i]);
    CHECK(text.ptr != NULL && text.len > 0 && error_is(""));
    fail_once();
    imported_pair = vault_key_import_private(text.ptr, text.len);
    CHECK(imported_pair != NULL && error_is(""));
    record_again = key_contact_public(imported_pair);
    /* On the private side the whole public record is compared, head included, since it can only be
       produced from what the private text carried. */
    CHECK(same(record_again, record));
    drop(text);
    drop(record_again);
    key_contact_free(imported_pair);
  }
  drop(fingerprint);
  drop(record);
  key_contact_public_free(key);
  key_contact_free(pair);
}

/* ---- Argument checks ----------------------------------------------------------------- */

static void test_format_texts_are_exact(void) {
  /* 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte, so this is not
     valid text. */
  static const uint8_t not_utf8[2] = {0xC3, 0x28};
  ContactKeyHandle* pair = key_contact_generate();
  ContactPublicKeyHandle* key = public_of(pair);

  /* Names are matched with case: pem is a listed format and PEM is refused, with the name repeated
     in the error as it was given. */
  CHECK(export_public(key, "PEM").ptr == NULL);
  CHECK(error_is("invalid input: unsupported key format: PEM"));
  CHECK(export_private(pair, "Jwk").ptr == NULL);
  CHECK(error_is("invalid input: unsupported key format: Jwk"));
  /* NULL with length 0 counts as an empty name, so it gets as far as the lookup and the error ends
     after the colon. */
  CHECK(vault_key_export_public(key, NULL, 0).ptr == NULL);
  CHECK(error_is("invalid input: unsupported key format: "));
  CHECK(vault_key_export_private(pair, NULL, 0).ptr == NULL);
  CHECK(error_is("invalid input: unsupported key format: "));
  /* NULL with a length is no text at all and is refused before the lookup, with the same error as
     bytes that are not UTF-8. */
  CHECK(vault_key_export_public(key, NULL, 3).ptr == NULL);
  CHECK(error_is("invalid key format"));
  CHECK(vault_key_export_private(pair, not_utf8, sizeof not_utf8).ptr == NULL);
  CHECK(error_is("invalid key format"));
  /* The handle is checked before the format. */
  CHECK(vault_key_export_public(NULL, NULL, 3).ptr == NULL);
  CHECK(error_is("contact public key handle is null"));
  CHECK(vault_key_export_private(NULL, u8("pem"), 3).ptr == NULL);
  CHECK(error_is("contact key handle is null"));

  key_contact_public_free(key);
  key_contact_free(pair);
}

static void test_imports_refuse(void) {
  ContactKeyHandle* pair = key_contact_generate();
  TarnelBuffer private_jwk = export_private(pair, "jwk");

  CHECK(vault_key_import_public(NULL, 1) == NULL);
  CHECK(error_is("public key pointer is null"));
  CHECK(vault_key_import_private(NULL, 1) == NULL);
  CHECK(error_is("private key pointer is null"));
  /* Three digits leave half a byte over; the error shows that the text was taken for hex. */
  CHECK(vault_key_import_private(u8("0a0"), 3) == NULL);
  CHECK(error_is("invalid key material: hex key has an odd number of digits"));
  /* The text opens like JSON and is read as such: the member is found, but a number is refused
     where a string is needed. */
  CHECK(vault_key_import_private(u8("{\"d\": 7}"), 8) == NULL);
  CHECK(error_is("invalid key material: JSON key value is not a string"));
  /* Empty input passes the pointer check, as its length is 0, and fails only in the decoder. */
  CHECK(vault_key_import_private(NULL, 0) == NULL);
  CHECK(error_is("invalid key material: contact key has invalid magic"));
  /* A private text is no public key. */
  CHECK(vault_key_import_public(private_jwk.ptr, private_jwk.len) == NULL);
  /* Only the presence of an error is checked, so the wording of this refusal may change without
     breaking the test. */
  CHECK(strlen(buffer_last_error()) > 0);

  drop(private_jwk);
  key_contact_free(pair);
}

static void test_fingerprint_exports(void) {
  static const uint8_t bytes[16] = {0x35, 0x3a, 0x6a, 0x2b, 0x9b, 0xf1, 0xec, 0xee,
                                    0xd2, 0x5b, 0x5a, 0x5f, 0x49, 0x0d, 0x86, 0x4d};
  static const uint8_t not_utf8[1] = {0xFF};
  TarnelBuffer twelve, sixteen, empty, decoded;

  fail_once();
  twelve = vault_key_format_crockford(bytes, 12);
  CHECK(error_is(""));
  sixteen = vault_key_format_crockford(bytes, 16);
  /* Only the first 12 bytes enter the code, so 12 and 16 bytes give the same 24 characters, and
     decoding returns 12 bytes, not 16. */
  CHECK(same(twelve, sixteen) && twelve.len == 24);
  decoded = vault_key_decode_crockford(twelve.ptr, twelve.len);
  CHECK(holds(decoded, bytes, 12));
  drop(twelve);
  drop(sixteen);
  drop(decoded);

  /* 11 bytes are 88 bits, just below the limit of 96 that 12 bytes reach exactly. */
  CHECK(vault_key_format_crockford(bytes, 11).ptr == NULL);
  CHECK(error_is("fingerprint must contain at least 96 bits"));
  /* The length is checked before the pointer: NULL with 0 is reported as too short, and NULL with
     12 as a null pointer. */
  CHECK(vault_key_format_crockford(NULL, 0).ptr == NULL);
  CHECK(error_is("fingerprint must contain at least 96 bits"));
  CHECK(vault_key_format_crockford(NULL, 12).ptr == NULL);
  CHECK(error_is("fingerprint pointer is null"));

  fail_once();
  empty = vault_key_format_hex(NULL, 0);
  CHECK(empty.ptr != NULL && empty.len == 0 && error_is(""));
  CHECK(vault_key_format_hex(NULL, 1).ptr == NULL);
  CHECK(error_is("fingerprint pointer is null"));
  /* Colon, hyphen and space are skipped and either case is read: 32 digits and 3 separators make
     the 35 characters, which decode to 16 bytes. */
  decoded = vault_key_decode_hex(u8("35:3A-6a 2b9bf1eceed25b5a5f490d864d"), 35);
  CHECK(holds(decoded, bytes, 16));
  drop(decoded);
  /* A 0x prefix is not skipped like a separator; its x counts as an invalid digit. */
  CHECK(vault_key_decode_hex(u8("0x353a"), 6).ptr == NULL);
  CHECK(error_is("invalid input: fingerprint contains invalid hex"));
  CHECK(vault_key_decode_hex(not_utf8, 1).ptr == NULL);
  CHECK(error_is("fingerprint text is invalid"));

  /* Crockford's alphabet leaves out the letter U, and the error repeats the character in the case
     it was given. */
  CHECK(vault_key_decode_crockford(u8("uuuu"), 4).ptr == NULL);
  CHECK(error_is("invalid input: fingerprint code contains invalid Crockford character: u"));
  /* For text arguments a null pointer with a length and bytes that are not UTF-8 share one error,
     as the next refusal shows. */
  CHECK(vault_key_decode_crockford(NULL, 2).ptr == NULL);
  CHECK(error_is("fingerprint code is invalid"));
  CHECK(vault_key_format_crockford_reading(not_utf8, 1).ptr == NULL);
  CHECK(error_is("fingerprint code is invalid"));
  empty = vault_key_format_crockford_reading(NULL, 0);
  CHECK(empty.ptr != NULL && empty.len == 0 && error_is(""));
}

static void test_hex_exports(void) {
  static const uint8_t bytes[3] = {0x00, 0xAB, 0xFF};
  static const uint8_t two[2] = {0x0A, 0x0B};
  static const uint8_t not_utf8[2] = {0xC0, 0x80};
  TarnelBuffer b;

  fail_once();
  b = vault_key_hex_encode(bytes, 3);
  /* The digits are lower case without separators, and the leading zero byte keeps both of its
     digits. */
  CHECK(holds_text(b, "00abff") && error_is(""));
  drop(b);
  CHECK(vault_key_hex_encode(NULL, 1).ptr == NULL);
  CHECK(error_is("byte pointer is null"));

  b = vault_key_hex_decode(u8("0a0B"), 4);
  CHECK(holds(b, two, 2));
  drop(b);
  b = vault_key_hex_decode(NULL, 0);
  CHECK(b.ptr != NULL && b.len == 0);
  /* An odd number of digits and a character that is no digit give the same error; bytes that are
     not UTF-8 give another. */
  CHECK(vault_key_hex_decode(u8("abc"), 3).ptr == NULL);
  CHECK(error_is("invalid hex"));
  CHECK(vault_key_hex_decode(u8("0g"), 2).ptr == NULL);
  CHECK(error_is("invalid hex"));
  CHECK(vault_key_hex_decode(not_utf8, 2).ptr == NULL);
  CHECK(error_is("hex text is invalid"));
  CHECK(vault_key_hex_decode(NULL, 2).ptr == NULL);
  CHECK(error_is("hex text is invalid"));
}

/* ---- Texts another implementation wrote ---------------------------------------------- */

static char* read_file(const char* path) {
  FILE* f = fopen(path, "rb");
  char* text;
  long size;
  if (f == NULL) return NULL;
  fseek(f, 0, SEEK_END);
  size = ftell(f);
  fseek(f, 0, SEEK_SET);
  text = malloc((size_t)size + 1);
  if (text != NULL && fread(text, 1, (size_t)size, f) != (size_t)size) {
    free(text);
    text = NULL;
  }
  if (text != NULL) text[size] = '\0';
  fclose(f);
  return text;
}

/* The JSON string after the next `"key": "` at or after *at, with its escapes \n, \" and \\
 * undone, into out (NUL-terminated); its length, or 0 when absent or longer than cap. */
static size_t next_string(const char** at, const char* key, char* out, size_t cap) {
  char pattern[40];
  const char* p;
  size_t n = 0;
  snprintf(pattern, sizeof pattern, "\"%s\": \"", key);
  p = strstr(*at, pattern);
  if (p == NULL) return 0;
  /* An escape is consumed as a pair inside the loop, so an escaped quote does not end the string. */
  for (p += strlen(pattern); *p != '"' && *p != '\0'; ++p) {
    char c = *p;
    if (c == '\\') {
      ++p;
      c = *p == 'n' ? '\n' : *p;
    }
    /* One place is kept for the terminator, so the longest string accepted has cap - 1 characters. */
    if (n + 1 >= cap) return 0;
    out[n++] = c;
  }
  out[n] = '\0';
  *at = p;
  return n;
}

/* Returns the number of bytes, or 0 when a pair is not hex or the text needs more than cap bytes;
   224 digits give 112. */
static size_t unhex(const char* text, uint8_t* out, size_t cap) {
  size_t n = 0;
  unsigned value;
  for (; text[0] != '\0' && text[1] != '\0'; text += 2) {
    if (n == cap || sscanf(text, "%2x", &value) != 1) return 0;
    out[n++] = (uint8_t)value;
  }
  return n;
}

/* at only moves forward, so the file must keep the order read here: private record, fingerprint
   bytes, hex pairs, code, reading, public texts, private texts. A field moved ahead of another
   would not be found. */
static void test_golden_texts(const char* path) {
  static const char* const names[4] = {"pem", "jwk", "jwks", "hex"};
  static char field[8192];
  static uint8_t record[112], fingerprint[16];
  char* file = read_file(path);
  const char* at;
  ContactKeyHandle* pair;
  ContactPublicKeyHandle* key;
  TarnelBuffer b;
  size_t i;
  CHECK(file != NULL);
  if (file == NULL) return;

  at = strstr(file, "\"name\": \"alice\"");
  CHECK(at != NULL && next_string(&at, "private_record", field, sizeof field) == 224);
  /* field is static and starts out empty, so an absent record also has the wrong length here and
     the test stops before decoding it. */
  if (at == NULL || strlen(field) != 224) {
    free(file);
    return;
  }
  CHECK(unhex(field, record, sizeof record) == 112);
  pair = key_contact_from_private(record, sizeof record);
  key = public_of(pair);
  CHECK(pair != NULL && key != NULL);

  CHECK(next_string(&at, "bytes", field, sizeof field) == 32);
  CHECK(unhex(field, fingerprint, sizeof fingerprint) == 16);
  b = vault_key_fingerprint(key);
  CHECK(holds(b, fingerprint, 16));
  drop(b);
  /* 16 bytes make 32 digits, and 15 separators between the pairs bring the text to 47 characters. */
  CHECK(next_string(&at, "hex_pairs", field, sizeof field) == 47);
  b = vault_key_format_hex(fingerprint, 16);
  CHECK(holds_text(b, field));
  drop(b);
  CHECK(next_string(&at, "crockford", field, sizeof field) == 24);
  b = vault_key_format_crockford(fingerprint, 16);
  CHECK(holds_text(b, field));
  drop(b);
  {
    TarnelBuffer reading;
    char code[32];
    /* The code is copied because the next read overwrites field; 25 bytes are its 24 characters
       and the terminator. */
    memcpy(code, field, 25);
    CHECK(next_string(&at, "reading", field, sizeof field) > 0);
    reading = vault_key_format_crockford_reading(u8(code), strlen(code));
    CHECK(holds_text(reading, field));
    drop(reading);
  }

  /* Moving to the section first keeps the format names from matching anything before it. Inside,
     they must follow in the order of names. */
  at = strstr(at, "\"public_texts\"");
  for (i = 0; at != NULL && i < 4; ++i) {
    CHECK(next_string(&at, names[i], field, sizeof field) > 0);
    b = export_public(key, names[i]);
    CHECK(holds_text(b, field));
    drop(b);
  }
  /* strstr must not be given a null pointer, so a missing first section is passed on as NULL. */
  at = at == NULL ? NULL : strstr(at, "\"private_texts\"");
  for (i = 0; at != NULL && i < 4; ++i) {
    CHECK(next_string(&at, names[i], field, sizeof field) > 0);
    b = export_private(pair, names[i]);
    CHECK(holds_text(b, field));
    drop(b);
  }
  /* A missing section skips its loop without a failed check; this line reports it. */
  CHECK(at != NULL);

  key_contact_public_free(key);
  key_contact_free(pair);
  free(file);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s key_texts.json\n", argv[0]);
    return 2;
  }
  test_round_trips_keep_the_key();
  test_format_texts_are_exact();
  test_imports_refuse();
  test_fingerprint_exports();
  test_hex_exports();
  test_golden_texts(argv[1]);
  printf("%d checks passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
