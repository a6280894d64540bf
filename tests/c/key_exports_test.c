/* The key object exports, as a host sees them through libtarnel.so. The one argument is
 * the path of pq_cross_check.json, whose public keys another implementation derived. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "tarnel/tarnel.h"

/* Drives key handles through the exported functions: keys are generated, exported and loaded back,
   and content keys are wrapped for one pair and opened again. Failures are recognised by the last
   error text, which has to be compared before another call replaces it. fail_once plants a known
   text, so that a test can tell a call that clears the last error from one that keeps it. The
   cross-check goes another way: it builds private records from seeds in a file and compares the
   public keys the library derives with those the file gives. */
static int error_is(const char* text) {
  return strcmp(buffer_last_error(), text) == 0;
}

/* A null pointer on either side gives 0, so two failed exports do not count as equal. */
static int same(TarnelBuffer a, TarnelBuffer b) {
  return a.ptr != NULL && b.ptr != NULL && a.len == b.len && memcmp(a.ptr, b.ptr, a.len) == 0;
}

/* Leaves a known failure text as the last error. */
static void fail_once(void) {
  CHECK(key_contact_private(NULL).ptr == NULL);
  CHECK(error_is("contact key handle is null"));
}

static void test_contact_round_trip(void) {
  ContactKeyHandle* pair;
  ContactKeyHandle* reloaded;
  TarnelBuffer priv, pub, pub2;

  fail_once();
  pair = key_contact_generate();
  CHECK(pair != NULL);
  CHECK(error_is("contact key handle is null")); /* constructors keep the last error */
  priv = key_contact_private(pair);
  /* The 112 bytes are a 48-byte head and a 64-byte field, the layout that put_record_head and
     test_cross_check build by hand. */
  CHECK(priv.len == 112 && memcmp(priv.ptr, "TNX1HPRV", 8) == 0);
  /* Unlike the constructors, an export that returns a buffer is expected to clear the text when it
     succeeds. */
  CHECK(error_is(""));

  /* Planted again because the private export has cleared the text, and the check after loading
     expects to find it unchanged. */
  fail_once();
  reloaded = key_contact_from_private(priv.ptr, priv.len);
  CHECK(reloaded != NULL);
  CHECK(error_is("contact key handle is null"));
  pub = key_contact_public(pair);
  CHECK(error_is(""));
  pub2 = key_contact_public(reloaded);
  CHECK(pub.len == 1232 && memcmp(pub.ptr, "TNX1HPUB", 8) == 0);
  /* Only the private record went into the reloaded pair, so equal public records show that it
     restores the public half too. */
  CHECK(same(pub, pub2));

  buffer_free(priv.ptr, priv.len);
  buffer_free(pub.ptr, pub.len);
  buffer_free(pub2.ptr, pub2.len);
  key_contact_free(pair);
  key_contact_free(reloaded);
}

static void test_wrap_twice_both_open(void) {
  static const uint8_t content_key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ContactKeyHandle* pair = key_contact_generate();
  ContactKeyHandle* other = key_contact_generate();
  TarnelBuffer pub = key_contact_public(pair);
  ContactPublicKeyHandle* contact = key_contact_public_from_bytes(pub.ptr, pub.len);
  WrappedKeyHandle* a = key_contact_encrypt(contact, content_key, sizeof content_key);
  WrappedKeyHandle* b = key_contact_encrypt(contact, content_key, sizeof content_key);
  /* NULL with length 0 is an empty content key and is accepted; NULL with length 1 is refused
     further down. */
  WrappedKeyHandle* empty = key_contact_encrypt(contact, NULL, 0);
  TarnelBuffer ct_a = key_contact_wrapped_ciphertext(a), ct_b = key_contact_wrapped_ciphertext(b);
  TarnelBuffer eph_a = key_contact_wrapped_public(a), eph_b = key_contact_wrapped_public(b);
  TarnelBuffer enc_a = key_contact_wrapped_encrypted(a);
  TarnelBuffer enc_empty = key_contact_wrapped_encrypted(empty);
  TarnelBuffer open_a = key_contact_decrypt(pair, a);
  TarnelBuffer open_b = key_contact_decrypt(pair, b);
  TarnelBuffer open_empty = key_contact_decrypt(pair, empty);
  TarnelBuffer wrong;

  CHECK(contact != NULL && a != NULL && b != NULL && empty != NULL);
  /* The encrypted part is 16 bytes longer than the content key: 32 bytes give 48, and the empty
     key gives 16. */
  CHECK(ct_a.len == 1088 && eph_a.len == 32 && enc_a.len == 48 && enc_empty.len == 16);
  /* Each wrapping must be fresh: the same key for the same contact may repeat neither the
     ciphertext nor the wrapped public value, yet both results open to the same 32 bytes. */
  CHECK(!same(ct_a, ct_b) && !same(eph_a, eph_b));
  CHECK(open_a.len == 32 && memcmp(open_a.ptr, content_key, 32) == 0);
  CHECK(same(open_a, open_b));
  /* The non-null pointer is what tells an empty result from a failure, as the length is 0 in both
     cases. */
  CHECK(open_empty.ptr != NULL && open_empty.len == 0);

  wrong = key_contact_decrypt(other, a);
  CHECK(wrong.ptr == NULL && wrong.len == 0);
  CHECK(error_is("open failed or payload authentication failed"));

  CHECK(key_contact_decrypt(pair, NULL).ptr == NULL && error_is("wrapped key handle is null"));
  /* With both handles missing the error names the pair, which pins the order of the argument
     checks. */
  CHECK(key_contact_decrypt(NULL, NULL).ptr == NULL && error_is("contact key handle is null"));
  CHECK(key_contact_encrypt(NULL, content_key, 32) == NULL &&
        error_is("contact public key handle is null"));
  CHECK(key_contact_encrypt(contact, NULL, 1) == NULL && error_is("content key pointer is null"));

  buffer_free(pub.ptr, pub.len);
  buffer_free(ct_a.ptr, ct_a.len);
  buffer_free(ct_b.ptr, ct_b.len);
  buffer_free(eph_a.ptr, eph_a.len);
  buffer_free(eph_b.ptr, eph_b.len);
  buffer_free(enc_a.ptr, enc_a.len);
  buffer_free(enc_empty.ptr, enc_empty.len);
  buffer_free(open_a.ptr, open_a.len);
  buffer_free(open_b.ptr, open_b.len);
  buffer_free(open_empty.ptr, open_empty.len);
  key_contact_wrapped_free(a);
  key_contact_wrapped_free(b);
  key_contact_wrapped_free(empty);
  key_contact_public_free(contact);
  key_contact_free(pair);
  key_contact_free(other);
}

static void test_signing_round_trip(void) {
  SigningKeyHandle* pair = key_signing_generate();
  TarnelBuffer priv = key_signing_private(pair);
  SigningKeyHandle* reloaded = key_signing_from_private(priv.ptr, priv.len);
  TarnelBuffer pub = key_signing_public(pair);
  TarnelBuffer pub2 = key_signing_public(reloaded);
  SigningPublicKeyHandle* decoded;

  CHECK(pair != NULL && reloaded != NULL);
  /* Signing records have the same 48-byte head: 48 + 32 = 80 for the private one and 48 + 1952 =
     2000 for the public one. */
  CHECK(priv.len == 80 && memcmp(priv.ptr, "TNX1SPRV", 8) == 0);
  CHECK(pub.len == 2000 && memcmp(pub.ptr, "TNX1SPUB", 8) == 0);
  CHECK(same(pub, pub2));
  fail_once();
  decoded = key_signing_public_from_bytes(pub.ptr, pub.len);
  /* This constructor keeps the last error as well, so the planted text has to survive a successful
     decode. */
  CHECK(decoded != NULL && error_is("contact key handle is null"));

  buffer_free(priv.ptr, priv.len);
  buffer_free(pub.ptr, pub.len);
  buffer_free(pub2.ptr, pub2.len);
  key_signing_public_free(decoded);
  key_signing_free(pair);
  key_signing_free(reloaded);
}

static void test_refusals(void) {
  static const uint8_t junk[3] = {1, 2, 3};
  /* The empty record reaches the decoder; a NULL pointer with a length does not. */
  CHECK(key_contact_from_private(NULL, 0) == NULL &&
        error_is("invalid key material: contact key has invalid magic"));
  CHECK(key_contact_from_private(NULL, 1) == NULL && error_is("private key pointer is null"));
  CHECK(key_contact_public_from_bytes(NULL, 1) == NULL && error_is("public key pointer is null"));
  /* Three bytes cannot hold the eight-byte magic, and the refusal is expected to name the magic,
     not the length. */
  CHECK(key_contact_public_from_bytes(junk, 3) == NULL &&
        error_is("invalid key material: contact key has invalid magic"));
  CHECK(key_signing_from_private(NULL, 2) == NULL &&
        error_is("private signing key pointer is null"));
  CHECK(key_signing_from_private(junk, 3) == NULL &&
        error_is("invalid key material: owner signing key has invalid magic"));
  CHECK(key_signing_public_from_bytes(NULL, 2) == NULL &&
        error_is("public signing key pointer is null"));
  CHECK(key_signing_private(NULL).ptr == NULL && error_is("signing key handle is null"));
  CHECK(key_signing_public(NULL).ptr == NULL && error_is("signing key handle is null"));
  CHECK(key_contact_public(NULL).ptr == NULL && error_is("contact key handle is null"));
  CHECK(key_contact_wrapped_ciphertext(NULL).ptr == NULL && error_is("wrapped key handle is null"));
  CHECK(key_contact_wrapped_encrypted(NULL).ptr == NULL && error_is("wrapped key handle is null"));
  CHECK(key_contact_wrapped_public(NULL).ptr == NULL && error_is("wrapped key handle is null"));
  /* Free functions accept NULL and leave the last error alone. */
  key_contact_free(NULL);
  key_contact_public_free(NULL);
  key_contact_wrapped_free(NULL);
  key_signing_free(NULL);
  key_signing_public_free(NULL);
  /* The text dates from the last refusal before the five frees, so a free that cleared or replaced
     it would show here. */
  CHECK(error_is("wrapped key handle is null"));
}

/* ---- Cross-check with another implementation ---- */

static char* read_file(const char* path) {
  FILE* f = fopen(path, "rb");
  char* text;
  long size;
  if (f == NULL) return NULL;
  fseek(f, 0, SEEK_END);
  size = ftell(f);
  fseek(f, 0, SEEK_SET);
  /* The extra byte holds the terminator that the string searches on this text need. */
  text = malloc((size_t)size + 1);
  if (text != NULL && fread(text, 1, (size_t)size, f) != (size_t)size) {
    free(text);
    text = NULL;
  }
  if (text != NULL) text[size] = '\0';
  fclose(f);
  return text;
}

/* Decodes the hex string after the next `"key": "` at or after *at into out; returns its
 * byte length, or 0 if absent or longer than cap. */
static size_t next_hex(const char** at, const char* key, uint8_t* out, size_t cap) {
  char pattern[32];
  const char* p;
  size_t n = 0;
  /* The pattern has exactly one space after the colon, so a file written with other spacing yields
     no match and a result of 0. */
  snprintf(pattern, sizeof pattern, "\"%s\": \"", key);
  p = strstr(*at, pattern);
  if (p == NULL) return 0;
  p += strlen(pattern);
  /* Testing p[1] too keeps the step of two from jumping over the terminator when the text ends
     inside a string. */
  while (p[0] != '"' && p[0] != '\0' && p[1] != '\0') {
    unsigned value;
    /* Room is tested only when another byte follows, so a string of exactly cap bytes is accepted:
       128 digits fill the 64-byte seed. On a refusal *at stays where it was. */
    if (n == cap || sscanf(p, "%2x", &value) != 1) return 0;
    out[n++] = (uint8_t)value;
    p += 2;
  }
  *at = p;
  return n;
}

/* Writes the 48 bytes before the key field: the magic at 0, four fixed bytes at 8, 32 fill bytes
   at 12 and the field length at 44, low byte first. Only the low 16 bits of the length are stored,
   so it must stay below 65536; 64 becomes the bytes 64, 0, 0, 0. The caller copies the field
   itself to offset 48. */
static void put_record_head(uint8_t* r, const char* magic, uint8_t fill, uint32_t field_len) {
  memcpy(r, magic, 8);
  r[8] = 1;
  r[9] = 0;
  r[10] = 1;
  r[11] = 0;
  memset(r + 12, fill, 32);
  r[44] = (uint8_t)field_len;
  r[45] = (uint8_t)(field_len >> 8);
  r[46] = 0;
  r[47] = 0;
}

static void test_cross_check(const char* path) {
  /* record is sized for the larger contact record, 48 + 64 bytes; the signing loop uses its first
     80. expected is sized for the larger public key of 1952 bytes. */
  static uint8_t seed[64], expected[1952], record[112];
  char* text = read_file(path);
  const char* at;
  int kem_checked = 0, dsa_checked = 0;
  CHECK(text != NULL);
  if (text == NULL) return;

  at = strstr(text, "\"mlkem768\"");
  while (at != NULL && kem_checked < 8) {
    ContactKeyHandle* pair;
    TarnelBuffer pub;
    /* next_hex only moves forward, so in each entry the seed must stand before the public key. A
       field of another length ends the loop without a failed check of its own. */
    if (next_hex(&at, "seed", seed, sizeof seed) != 64) break;
    if (next_hex(&at, "ek", expected, sizeof expected) != 1184) break;
    put_record_head(record, "TNX1HPRV", 0x11, 64);
    memcpy(record + 48, seed, 64);
    pair = key_contact_from_private(record, 112);
    pub = key_contact_public(pair);
    /* Only the key after the head is compared, 1232 - 48 = 1184 bytes; the length test comes first
       so that memcmp stays inside the buffer. */
    CHECK(pub.len == 1232 && memcmp(pub.ptr + 48, expected, 1184) == 0);
    buffer_free(pub.ptr, pub.len);
    key_contact_free(pair);
    ++kem_checked;
  }

  /* The search restarts at the beginning of the text, so it does not depend on where the first
     loop stopped. */
  at = strstr(text, "\"mldsa65\"");
  while (at != NULL && dsa_checked < 8) {
    SigningKeyHandle* pair;
    TarnelBuffer pub;
    if (next_hex(&at, "seed", seed, sizeof seed) != 32) break;
    if (next_hex(&at, "pk", expected, sizeof expected) != 1952) break;
    put_record_head(record, "TNX1SPRV", 0x22, 32);
    memcpy(record + 48, seed, 32);
    pair = key_signing_from_private(record, 80);
    pub = key_signing_public(pair);
    CHECK(pub.len == 2000 && memcmp(pub.ptr + 48, expected, 1952) == 0);
    buffer_free(pub.ptr, pub.len);
    key_signing_free(pair);
    ++dsa_checked;
  }
  /* A missing section or a malformed field merely ends a loop early; this count turns that into a
     failure. */
  CHECK(kem_checked == 8 && dsa_checked == 8);
  free(text);
}

/* Exits with 2 for wrong usage and 1 when a check failed, so a caller can tell the two apart. */
int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s pq_cross_check.json\n", argv[0]);
    return 2;
  }
  test_contact_round_trip();
  test_wrap_twice_both_open();
  test_signing_round_trip();
  test_refusals();
  test_cross_check(argv[1]);
  printf("%d checks passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
