/* The tarnel variable exports, as a host sees them through libtarnel.so: plain and secret
 * variables set, read, asked about, listed, moved and deleted, then read back from the
 * committed image. */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "support.h"
#include "tarnel/tarnel.h"
#include "wire.h"

/* Expands to two arguments, pointer and length, so one TEXT fills both text parameters of an
   export. The length leaves out the final NUL, and s is evaluated twice. */
#define TEXT(s) (const uint8_t*)(s), strlen(s)

/* The 17 values given are followed by 15 zero bytes. test_reopen needs this same key for creating
   and for opening. */
static const uint8_t kKey[32] = {9, 7, 5, 3, 1, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24};
/* 0xC3 starts a two-byte UTF-8 sequence, but 0x28 is not a continuation byte, so the text is
   invalid from its second byte on. */
static const uint8_t kBadUtf8[] = {'a', 0xC3, 0x28};
static const char kIsSecret[] = "invalid operation: variable is secret; use secret access";

/* Takes over b and releases it whatever the result, so callers can pass an export's return value
   straight in. An empty value must still have a non-NULL pointer, which is what tells it from an
   absent variable. */
static int text_buffer_is(TarnelBuffer b, const char* text) {
  int ok =
      b.ptr != NULL && b.len == strlen(text) && (b.len == 0 || memcmp(b.ptr, text, b.len) == 0);
  if (!ok) fprintf(stderr, "  buffer holds %zu bytes, expected \"%s\"\n", b.len, text);
  buffer_free(b.ptr, b.len);
  return ok;
}

/* Whether tarnel_variable_sensitivity answers present with the value, or absent for NULL. */
static int sensitivity_is(const TarnelHandle* t, const char* name, const char* expected) {
  TarnelBuffer b = tarnel_variable_sensitivity(t, TEXT(name));
  int ok;
  WireSpan payload = wire_payload(b, &ok);
  if (ok && expected == NULL) {
    /* Absence is a well-formed buffer with an empty payload, so decoding has to succeed here too. */
    ok = payload.len == 0;
  } else if (ok) {
    /* Field 1 is the presence flag and must occur exactly once; field 2 is the sensitivity text. */
    ok = wire_field_value(payload, 1) == 1 &&
         wire_text_is(wire_field_bytes(payload, 2, 0), expected) &&
         wire_field_count(payload, 1) == 1;
  }
  /* An error left by an earlier call fails this check, so the query itself has to clear it. After
     the refused read of /api/token, for instance, the last error must be empty again. */
  ok = ok && buffer_last_error()[0] == '\0';
  buffer_free(b.ptr, b.len);
  return ok;
}

/* Whether a VariableList buffer holds exactly the names and sensitivities, in order. */
static int list_is(TarnelBuffer b, const char* const* names, const char* const* kinds, int n) {
  int ok, i;
  WireSpan payload = wire_payload(b, &ok);
  /* Comparing the count first catches extra entries that the loop would not visit. With n = 0 the
     loop never runs, so names and kinds may be NULL. */
  ok = ok && wire_field_count(payload, 1) == n;
  for (i = 0; ok && i < n; ++i) {
    WireSpan v = wire_field_bytes(payload, 1, i);
    ok = wire_text_is(wire_field_bytes(v, 1, 0), names[i]) &&
         wire_text_is(wire_field_bytes(v, 2, 0), kinds[i]);
  }
  /* The spans point into b, so it is released only after the last comparison. The caller gives up
     the buffer in every case. */
  buffer_free(b.ptr, b.len);
  return ok;
}

/* A PathMoveList of n (from, to) pairs. */
static void moves(WireWriter* out, const char* const* pairs, int n) {
  /* n counts pairs, not strings: pair i is pairs[2 * i] and pairs[2 * i + 1], so n = 2 reads four
     entries. The writer is initialised again on each call, which lets one WireWriter serve several
     cases in a row. */
  int i;
  wire_writer_init(out);
  for (i = 0; i < n; ++i) {
    WireWriter move;
    wire_writer_init(&move);
    wire_put_text(&move, 1, pairs[2 * i]);
    wire_put_text(&move, 2, pairs[2 * i + 1]);
    wire_put_message(out, 1, &move);
  }
}

/* The steps build on each other through one handle: "user" stays stored as normal until it is
   deleted, which is why setting it as secret is refused before that point and accepted after it. */
static void test_plain_and_secret(void) {
  TarnelHandle* t = tarnel_create(kKey, sizeof kKey);
  TarnelBuffer b;

  /* A bare name is its canonical form with a leading "/"; both forms reach it. */
  CHECK(tarnel_set_variable(t, TEXT("user"), TEXT("ada"), false) && error_is(""));
  CHECK(text_buffer_is(tarnel_get_variable(t, TEXT("/user")), "ada"));
  CHECK(text_buffer_is(tarnel_get_variable(t, TEXT("user")), "ada"));
  CHECK(tarnel_set_variable(t, TEXT("/user"), TEXT("grace"), false));
  CHECK(text_buffer_is(tarnel_get_variable(t, TEXT("user")), "grace"));
  /* A NULL value with length 0 is an empty text, not a refusal; the variable exists afterwards. */
  CHECK(tarnel_set_variable(t, TEXT("/cfg/empty"), NULL, 0, false));
  CHECK(text_buffer_is(tarnel_get_variable(t, TEXT("/cfg/empty")), ""));
  CHECK(sensitivity_is(t, "user", "normal"));

  /* Absence is {NULL, 0} with an empty last error, after an earlier failure too. */
  CHECK(!tarnel_set_variable(NULL, TEXT("x"), TEXT("y"), false));
  b = tarnel_get_variable(t, TEXT("absent"));
  CHECK(b.ptr == NULL && b.len == 0 && error_is(""));
  CHECK(sensitivity_is(t, "absent", NULL));

  /* A secret is never read back, and sensitivity only changes by deleting. */
  CHECK(tarnel_set_variable(t, TEXT("/api/token"), TEXT("s3cr3t"), true) && error_is(""));
  b = tarnel_get_variable(t, TEXT("/api/token"));
  CHECK(b.ptr == NULL && error_is(kIsSecret));
  CHECK(sensitivity_is(t, "/api/token", "secret"));
  CHECK(!tarnel_set_variable(t, TEXT("/api/token"), TEXT("plain"), false));
  CHECK(
      error_is("invalid operation: variable is secret; delete and recreate to change sensitivity"));
  CHECK(!tarnel_set_variable(t, TEXT("user"), TEXT("hidden"), true));
  CHECK(error_is(
      "invalid operation: variable is not secret; delete and recreate to change sensitivity"));
  /* Overwriting with the same sensitivity is allowed. The new value cannot be read back, so only
     the result is checked. */
  CHECK(tarnel_set_variable(t, TEXT("/api/token"), TEXT("rotated"), true));

  CHECK(tarnel_delete_variable(t, TEXT("user")) && error_is(""));
  CHECK(sensitivity_is(t, "user", NULL));
  /* Deleting a name that is already gone succeeds and leaves no error. */
  CHECK(tarnel_delete_variable(t, TEXT("user")) && error_is(""));
  CHECK(tarnel_set_variable(t, TEXT("user"), TEXT("now secret"), true));
  CHECK(sensitivity_is(t, "user", "secret"));
  tarnel_free(t);
}

/* No call in this test may store a variable on t, since the final listing expects none. A new case
   that succeeds would break that last check. */
static void test_refusals(void) {
  TarnelHandle* t = tarnel_create(kKey, sizeof kKey);
  TarnelBuffer b;
  /* Static, which keeps 200000 bytes off the stack. It is filled without a closing NUL, so its
     size is passed explicitly instead of through TEXT. */
  static char long_value[200000];
  int secret;

  CHECK(!tarnel_set_variable(NULL, TEXT("a"), TEXT("b"), false) &&
        error_is("tarnel handle is null"));
  CHECK(tarnel_get_variable(NULL, TEXT("a")).ptr == NULL && error_is("tarnel handle is null"));
  CHECK(!tarnel_delete_variable(NULL, TEXT("a")) && error_is("tarnel handle is null"));
  CHECK(tarnel_variable_sensitivity(NULL, TEXT("a")).ptr == NULL);
  CHECK(error_is("tarnel handle is null"));
  CHECK(tarnel_list_variables(NULL).ptr == NULL && error_is("tarnel handle is null"));
  /* NULL with length 0 is a valid empty list on a real handle, as test_list_and_move shows, so
     only the handle can cause this refusal. */
  CHECK(!tarnel_move_variables(NULL, NULL, 0) && error_is("tarnel handle is null"));

  /* Either text: a NULL pointer with a length, or bytes that are not UTF-8, secret or not. */
  for (secret = 0; secret < 2; ++secret) {
    CHECK(!tarnel_set_variable(t, NULL, 3, TEXT("v"), secret));
    CHECK(error_is("invalid variable input"));
    CHECK(!tarnel_set_variable(t, TEXT("a"), NULL, 1, secret));
    CHECK(error_is("invalid variable input"));
    CHECK(!tarnel_set_variable(t, TEXT("a"), kBadUtf8, sizeof kBadUtf8, secret));
    CHECK(error_is("invalid variable input"));
    CHECK(!tarnel_set_variable(t, kBadUtf8, sizeof kBadUtf8, TEXT("v"), secret));
    CHECK(error_is("invalid variable input"));
    /* The texts are judged before the name. */
    CHECK(!tarnel_set_variable(t, TEXT("1bad"), kBadUtf8, sizeof kBadUtf8, secret));
    CHECK(error_is("invalid variable input"));
    /* The bell byte is valid UTF-8, so it passes the encoding check and is refused by the separate
       rule on control characters. */
    CHECK(!tarnel_set_variable(t, TEXT("a"), TEXT("bell\a"), secret));
    CHECK(error_is("invalid input: variable value contains unsupported control characters"));
  }
  CHECK(tarnel_get_variable(t, kBadUtf8, sizeof kBadUtf8).ptr == NULL);
  CHECK(error_is("invalid variable name"));
  CHECK(!tarnel_delete_variable(t, NULL, 2) && error_is("invalid variable name"));
  CHECK(tarnel_variable_sensitivity(t, NULL, 2).ptr == NULL && error_is("invalid variable name"));

  /* Names: each refusal names the whole input. */
  CHECK(!tarnel_set_variable(t, TEXT("1abc"), TEXT("v"), false));
  CHECK(error_is("invalid tarnel path: 1abc"));
  CHECK(!tarnel_set_variable(t, TEXT("/a//b"), TEXT("v"), false));
  CHECK(error_is("invalid tarnel path: /a//b"));
  /* NULL with length 0 counts as an empty name and gets as far as the path rules. NULL with length
     3 above stops earlier, with "invalid variable input". */
  CHECK(!tarnel_set_variable(t, NULL, 0, TEXT("v"), false));
  CHECK(error_starts("invalid tarnel path"));
  CHECK(tarnel_get_variable(t, TEXT("a-b")).ptr == NULL && error_is("invalid tarnel path: a-b"));
  CHECK(!tarnel_delete_variable(t, TEXT("/")) && error_is("invalid tarnel path: /"));
  /* Only a single component may go without its leading "/". */
  CHECK(!tarnel_set_variable(t, TEXT("a/b"), TEXT("v"), false) &&
        error_is("invalid tarnel path: a/b"));

  memset(long_value, 'x', sizeof long_value);
  CHECK(!tarnel_set_variable(t, TEXT("big"), (const uint8_t*)long_value, sizeof long_value, true));
  CHECK(error_is("security limit exceeded: variable entry exceeds maximum page size"));

  /* Nothing refused was stored. */
  b = tarnel_list_variables(t);
  CHECK(list_is(b, NULL, NULL, 0));
  tarnel_free(t);
}

static void test_list_and_move(void) {
  /* Sorted by canonical path, while the test inserts z, /b/d, a, /b/c; the listing must not depend
     on insertion order or on how a name was written. */
  static const char* const kNames[] = {"/a", "/b/c", "/b/d", "/z"};
  static const char* const kKinds[] = {"normal", "secret", "normal", "secret"};
  static const char* const kSwap[] = {"/a", "/b/d", "/b/d", "a"};
  /* The first pair is valid and the second has no source, so a move that applied pairs one at a
     time would already have taken "a" away. */
  static const char* const kMissing[] = {"a", "moved", "nothing", "elsewhere"};
  /* "a" and "/a" are the same variable, so duplicates have to be found on canonical names. */
  static const char* const kTwice[] = {"a", "x", "/a", "y"};
  /* Unlike the targets in kSwap, /z is not itself moved away, so it stays occupied. */
  static const char* const kOccupied[] = {"a", "/z"};
  static const char* const kBadTarget[] = {"a", "9lives"};
  /* Each byte has its continuation bit set, so the first protobuf varint never ends. */
  static const uint8_t kGarbage[] = {0xFF, 0xFF, 0xFF};
  TarnelHandle* t = tarnel_create(kKey, sizeof kKey);
  WireWriter w;

  CHECK(list_is(tarnel_list_variables(t), NULL, NULL, 0) && error_is(""));
  CHECK(tarnel_set_variable(t, TEXT("z"), TEXT("26"), true));
  CHECK(tarnel_set_variable(t, TEXT("/b/d"), TEXT("4"), false));
  CHECK(tarnel_set_variable(t, TEXT("a"), TEXT("1"), false));
  CHECK(tarnel_set_variable(t, TEXT("/b/c"), TEXT("3"), true));
  CHECK(list_is(tarnel_list_variables(t), kNames, kKinds, 4) && error_is(""));

  /* Move input: an empty list, a NULL pointer with a length, bytes that do not decode. */
  CHECK(tarnel_move_variables(t, NULL, 0) && error_is(""));
  CHECK(!tarnel_move_variables(t, NULL, 8) && error_is("path moves pointer is null"));
  CHECK(!tarnel_move_variables(t, kGarbage, sizeof kGarbage));
  CHECK(error_starts("invalid moves protobuf: "));

  /* A swap: each target is a source that moves away. */
  moves(&w, kSwap, 2);
  CHECK(w.ok && tarnel_move_variables(t, w.bytes, w.len) && error_is(""));
  /* "/a" held 1 and "/b/d" held 4 before the swap. Both are normal, so the listing looks the same
     afterwards and only the values prove the exchange. */
  CHECK(text_buffer_is(tarnel_get_variable(t, TEXT("a")), "4"));
  CHECK(text_buffer_is(tarnel_get_variable(t, TEXT("/b/d")), "1"));

  /* Refused moves change nothing, even the pairs checked before the refusal. */
  moves(&w, kMissing, 2);
  CHECK(!tarnel_move_variables(t, w.bytes, w.len));
  CHECK(error_is("tarnel entry not found: variable /nothing"));
  CHECK(text_buffer_is(tarnel_get_variable(t, TEXT("a")), "4"));
  moves(&w, kTwice, 2);
  CHECK(!tarnel_move_variables(t, w.bytes, w.len));
  CHECK(error_is("invalid input: a variable cannot be moved more than once"));
  moves(&w, kOccupied, 1);
  CHECK(!tarnel_move_variables(t, w.bytes, w.len));
  CHECK(error_is("tarnel entry already exists: /z"));
  moves(&w, kBadTarget, 1);
  CHECK(!tarnel_move_variables(t, w.bytes, w.len) && error_is("invalid tarnel path: 9lives"));
  /* Names and kinds still match the first listing, which covers all four refused moves at once. */
  CHECK(list_is(tarnel_list_variables(t), kNames, kKinds, 4));
  tarnel_free(t);
}

/* The move and the deletion come between two commits, so the reopened image must show the state of
   the second one: "old" is now "/moved" and "gone" is absent. */
static void test_reopen(void) {
  static const char* const kNames[] = {"/cfg/host", "/cfg/pass", "/moved"};
  static const char* const kKinds[] = {"normal", "secret", "normal"};
  static const char* const kMove[] = {"old", "moved"};
  TarnelHandle* t = tarnel_create(kKey, sizeof kKey);
  WireWriter w;

  CHECK(tarnel_set_variable(t, TEXT("/cfg/host"), TEXT("example.org"), false));
  CHECK(tarnel_set_variable(t, TEXT("/cfg/pass"), TEXT("hunter2"), true));
  CHECK(tarnel_set_variable(t, TEXT("old"), TEXT("value"), false));
  CHECK(tarnel_set_variable(t, TEXT("gone"), TEXT("soon"), true));
  CHECK(tarnel_commit(t));
  moves(&w, kMove, 1);
  CHECK(tarnel_move_variables(t, w.bytes, w.len));
  CHECK(tarnel_delete_variable(t, TEXT("gone")));
  CHECK(tarnel_commit(t));
  /* The old pointer is overwritten here, so only the returned handle is freed at the end. */
  t = reopened(t, kKey, sizeof kKey);
  CHECK(t != NULL && error_is(""));
  CHECK(list_is(tarnel_list_variables(t), kNames, kKinds, 3));
  CHECK(text_buffer_is(tarnel_get_variable(t, TEXT("/cfg/host")), "example.org"));
  CHECK(text_buffer_is(tarnel_get_variable(t, TEXT("moved")), "value"));
  /* The secret flag has to survive the commit and reopening: the read is refused with the same
     error as before. */
  CHECK(tarnel_get_variable(t, TEXT("/cfg/pass")).ptr == NULL && error_is(kIsSecret));
  CHECK(sensitivity_is(t, "/cfg/pass", "secret"));
  CHECK(sensitivity_is(t, "gone", NULL));
  tarnel_free(t);
}

/* Each test creates its own handle, so no variables carry over between them. A failed check is
   counted, and the exit status is 0 only when none failed. */
int main(void) {
  test_plain_and_secret();
  test_refusals();
  test_list_and_move();
  test_reopen();
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
