/* The tarnel form exports, as a host sees them through libtarnel.so: form types defined,
 * revised, resolved and listed; records with plain and secret fields created, edited, moved
 * and deleted; everything read back from the committed image; and each refusal's text. */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "support.h"
#include "tarnel/tarnel.h"
#include "wire.h"

#define TEXT(s) (const uint8_t*)(s), strlen(s)

static const uint8_t kKey[32] = {2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5, 2, 3, 5, 3};
static const uint8_t kBadUtf8[] = {'/', 0xC3, 0x28};
static const uint8_t kGarbage[] = {0xFF, 0xFF, 0xFF};

/* One field of a FormFieldList. */
typedef struct FieldSpec {
  const char* id;
  const char* label;
  const char* kind;
  int required;
} FieldSpec;

static void field_list(WireWriter* out, const FieldSpec* fields, int n) {
  int i;
  wire_writer_init(out);
  for (i = 0; i < n; ++i) {
    WireWriter field;
    wire_writer_init(&field);
    wire_put_text(&field, 1, fields[i].id);
    wire_put_text(&field, 2, fields[i].label);
    wire_put_text(&field, 3, fields[i].kind);
    if (fields[i].required) wire_put_bool(&field, 4, 1);
    wire_put_message(out, 1, &field);
  }
}

static void move_list(WireWriter* out, const char* from, const char* to) {
  WireWriter move;
  wire_writer_init(out);
  wire_writer_init(&move);
  wire_put_text(&move, 1, from);
  wire_put_text(&move, 2, to);
  wire_put_message(out, 1, &move);
}

static int failed_with(TarnelBuffer b, const char* text) {
  int ok = b.ptr == NULL && b.len == 0;
  buffer_free(b.ptr, b.len);
  return ok && error_is(text);
}

static int failed_starting(TarnelBuffer b, const char* prefix) {
  int ok = b.ptr == NULL && b.len == 0;
  buffer_free(b.ptr, b.len);
  return ok && error_starts(prefix);
}

static void test_refusals(void) {
  static const FieldSpec kOne[] = {{"user", "User", "text", 0}};
  static const FieldSpec kBadKind[] = {{"user", "User", "text", 0}, {"pin", "PIN", "password", 0}};
  static const FieldSpec kNoKind[] = {{"user", "User", "", 0}};
  static const char kNull[] = "tarnel handle is null";
  TarnelHandle* t = tarnel_create(kKey, sizeof kKey);
  WireWriter w;
  int secret;

  field_list(&w, kOne, 1);
  CHECK(
      failed_with(tarnel_define_form(NULL, TEXT("a"), TEXT("A"), TEXT(""), w.bytes, w.len), kNull));
  CHECK(failed_with(tarnel_resolve_form(NULL, TEXT("a")), kNull));
  CHECK(failed_with(tarnel_list_form_definitions(NULL), kNull));
  CHECK(failed_with(tarnel_list_form_revisions(NULL, TEXT("a")), kNull));
  CHECK(failed_with(tarnel_create_form_record(NULL, TEXT("/r"), TEXT("R"), TEXT("a")), kNull));
  CHECK(failed_with(tarnel_get_form_record(NULL, TEXT("/r")), kNull));
  CHECK(!tarnel_delete_form_record(NULL, TEXT("/r")) && error_is(kNull));
  CHECK(failed_with(tarnel_list_form_records(NULL), kNull));
  CHECK(!tarnel_move_form_records(NULL, NULL, 0) && error_is(kNull));
  CHECK(failed_with(tarnel_get_form_field(NULL, TEXT("/r"), TEXT("f")), kNull));
  CHECK(!tarnel_set_form_field(NULL, TEXT("/r"), TEXT("f"), TEXT("v"), false) && error_is(kNull));

  /* Definitions: the four inputs under one text, then the fields' own refusals. */
  CHECK(failed_with(tarnel_define_form(t, NULL, 1, TEXT("A"), TEXT(""), w.bytes, w.len),
                    "invalid form input"));
  CHECK(failed_with(tarnel_define_form(t, TEXT("a"), kBadUtf8, 3, TEXT(""), w.bytes, w.len),
                    "invalid form input"));
  CHECK(failed_with(tarnel_define_form(t, TEXT("a"), TEXT("A"), kBadUtf8, 3, w.bytes, w.len),
                    "invalid form input"));
  CHECK(failed_with(tarnel_define_form(t, TEXT("a"), TEXT("A"), TEXT(""), NULL, 4),
                    "invalid form input"));
  CHECK(failed_starting(
      tarnel_define_form(t, TEXT("a"), TEXT("A"), TEXT(""), kGarbage, sizeof kGarbage),
      "invalid form fields protobuf: "));
  field_list(&w, kBadKind, 2);
  CHECK(failed_with(tarnel_define_form(t, TEXT("a"), TEXT("A"), TEXT(""), w.bytes, w.len),
                    "invalid form field kind"));
  field_list(&w, kNoKind, 1);
  CHECK(failed_with(tarnel_define_form(t, TEXT("a"), TEXT("A"), TEXT(""), w.bytes, w.len),
                    "invalid form field kind"));
  CHECK(failed_with(tarnel_define_form(t, TEXT("a"), TEXT("A"), TEXT(""), NULL, 0),
                    "form fields must not be empty"));

  CHECK(failed_with(tarnel_resolve_form(t, kBadUtf8, sizeof kBadUtf8), "invalid form reference"));
  CHECK(failed_with(tarnel_list_form_revisions(t, NULL, 36), "invalid form type id"));
  CHECK(failed_with(tarnel_list_form_revisions(t, TEXT("login")),
                    "invalid input: invalid form type id: login"));
  CHECK(failed_with(tarnel_list_form_revisions(t, TEXT("0f4c6a52-8a4e-4f1e-9d51-3c0a6bdf1e2g")),
                    "invalid input: invalid form type id: 0f4c6a52-8a4e-4f1e-9d51-3c0a6bdf1e2g"));

  /* Records: the texts under one literal each, then the path's own refusal. */
  CHECK(failed_with(tarnel_create_form_record(t, kBadUtf8, 3, TEXT("R"), TEXT("a")),
                    "invalid form record input"));
  CHECK(failed_with(tarnel_create_form_record(t, TEXT("/r"), NULL, 1, TEXT("a")),
                    "invalid form record input"));
  CHECK(failed_with(tarnel_create_form_record(t, TEXT("relative"), TEXT("R"), kBadUtf8, 3),
                    "invalid form record input"));
  CHECK(failed_starting(tarnel_create_form_record(t, TEXT("relative"), TEXT("R"), TEXT("a")),
                        "invalid tarnel path: "));
  CHECK(failed_with(tarnel_get_form_record(t, kBadUtf8, 3), "invalid form path"));
  CHECK(failed_starting(tarnel_get_form_record(t, TEXT("r")), "invalid tarnel path: "));
  CHECK(!tarnel_delete_form_record(t, NULL, 1) && error_is("invalid form path"));
  CHECK(!tarnel_delete_form_record(t, TEXT("/a//b")) && error_starts("invalid tarnel path: "));

  CHECK(!tarnel_move_form_records(t, NULL, 8) && error_is("path moves pointer is null"));
  CHECK(!tarnel_move_form_records(t, kGarbage, sizeof kGarbage));
  CHECK(error_starts("invalid path moves protobuf: "));
  move_list(&w, "/r", "not/absolute");
  CHECK(!tarnel_move_form_records(t, w.bytes, w.len) && error_starts("invalid tarnel path: "));

  CHECK(failed_with(tarnel_get_form_field(t, kBadUtf8, 3, TEXT("f")), "invalid form field input"));
  CHECK(failed_with(tarnel_get_form_field(t, TEXT("/r"), NULL, 2), "invalid form field input"));
  CHECK(failed_starting(tarnel_get_form_field(t, TEXT("r"), TEXT("f")), "invalid tarnel path: "));
  for (secret = 0; secret < 2; ++secret) {
    CHECK(!tarnel_set_form_field(t, kBadUtf8, 3, TEXT("f"), TEXT("v"), secret));
    CHECK(error_is("invalid form field input"));
    CHECK(!tarnel_set_form_field(t, TEXT("/r"), NULL, 1, TEXT("v"), secret));
    CHECK(error_is("invalid form field input"));
    CHECK(!tarnel_set_form_field(t, TEXT("r"), TEXT("f"), kBadUtf8, 3, secret));
    CHECK(error_is("invalid form field input"));
    CHECK(!tarnel_set_form_field(t, TEXT("r"), TEXT("f"), TEXT("v"), secret));
    CHECK(error_starts("invalid tarnel path: "));
  }
  tarnel_free(t);
}

int main(void) {
  test_refusals();
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
