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

/* Expands to two arguments, a pointer and a byte count without the NUL, so one TEXT fills a
   pointer and length parameter pair. The argument is evaluated twice, so it must have no side
   effects. TEXT("") passes a non-null pointer with length 0, which differs from NULL. */
#define TEXT(s) (const uint8_t*)(s), strlen(s)

/* The list gives 20 bytes and C fills the remaining 12 with zero, so sizeof kKey is still 32.
   test_reopen needs the same key on both sides of the reopening. */
static const uint8_t kKey[32] = {2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5, 2, 3, 5, 3};
/* 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte. The leading slash
   makes it look like an absolute path, so the encoding is what gets refused. */
static const uint8_t kBadUtf8[] = {'/', 0xC3, 0x28};
/* Every byte has its high bit set, so a protobuf tag read from here never reaches its last byte. */
static const uint8_t kGarbage[] = {0xFF, 0xFF, 0xFF};

/* One field of a FormFieldList. */
typedef struct FieldSpec {
  /* An entry is written by field_list under the field numbers 1 to 4, in the order of these
     members. */
  const char* id;
  const char* label;
  const char* kind;
  int required;
} FieldSpec;

/* Builds each field as a message of its own and appends it to out under field number 1, the
   repeated field. It starts out afresh, so a writer can be used again for another list. With n of
   0 the list stays empty. */
static void field_list(WireWriter* out, const FieldSpec* fields, int n) {
  int i;
  wire_writer_init(out);
  for (i = 0; i < n; ++i) {
    WireWriter field;
    wire_writer_init(&field);
    wire_put_text(&field, 1, fields[i].id);
    wire_put_text(&field, 2, fields[i].label);
    wire_put_text(&field, 3, fields[i].kind);
    /* A false flag is left off the wire, as proto3 does with default values. */
    if (fields[i].required) wire_put_bool(&field, 4, 1);
    wire_put_message(out, 1, &field);
  }
}

/* Writes a list of exactly one move, with the source as field 1 and the target as field 2. Like
   field_list it restarts out, so one writer serves several moves in turn. */
static void move_list(WireWriter* out, const char* from, const char* to) {
  WireWriter move;
  wire_writer_init(out);
  wire_writer_init(&move);
  wire_put_text(&move, 1, from);
  wire_put_text(&move, 2, to);
  wire_put_message(out, 1, &move);
}

/* A text field copied out as a NUL-terminated text; 0 when it does not fit. */
static int copy_text(WireSpan s, char* out, size_t size) {
  /* The comparison is >= because the NUL needs a byte too: a 36-byte type id fits char[40], while
     a 40-byte text is refused rather than cut. */
  if (s.len >= size) return 0;
  /* An empty span may carry a null pointer, and memcpy must not be given one even for zero bytes. */
  if (s.len > 0) memcpy(out, s.ptr, s.len);
  out[s.len] = '\0';
  return 1;
}

/* A fixed-size copy of a definition that owns all its text, so it stays valid after the message
   buffer is freed. Index i in the four field arrays refers to the same field. */
typedef struct Definition {
  char type_id[40], alias[32], name[32], description[64];
  uint64_t revision;
  /* The count found in the message, not the number of slots filled, so it can exceed 4 when
     decoding has failed. */
  int field_count;
  char field_ids[4][16], field_labels[4][16], field_kinds[4][16];
  int required[4];
} Definition;

/* A decoder of one message into the structure behind out; 0 when the message does not fit. */
typedef int (*Decoder)(WireSpan message, void* out);

/* A message buffer decoded by decode into out and freed; 0 when it is not that message or the
 * export left an error. */
static int decoded(TarnelBuffer b, Decoder decode, void* out) {
  int ok;
  WireSpan payload = wire_payload(b, &ok);
  /* The last error is checked before anything is decoded, so out is left untouched if the payload
     is bad or an error is set. Decoding must come before buffer_free, because the decoders read
     the message's bytes and copy out what they keep. */
  ok = ok && error_is("") && decode(payload, out);
  buffer_free(b.ptr, b.len);
  return ok;
}

static int decode_definition(WireSpan m, void* out) {
  Definition* d = out;
  int i, ok;
  /* Clearing first means that a decode which stops halfway leaves zeros and empty texts in the
     rest, not stale values from an earlier use of the same structure. */
  memset(d, 0, sizeof *d);
  /* The field numbers are not in member order: 3 is the revision, read below, and 6 is the
     repeated field list. */
  ok = copy_text(wire_field_bytes(m, 1, 0), d->type_id, sizeof d->type_id) &&
       copy_text(wire_field_bytes(m, 2, 0), d->alias, sizeof d->alias) &&
       copy_text(wire_field_bytes(m, 4, 0), d->name, sizeof d->name) &&
       copy_text(wire_field_bytes(m, 5, 0), d->description, sizeof d->description);
  d->revision = wire_field_value(m, 3);
  d->field_count = wire_field_count(m, 6);
  /* The bound of 4 keeps writes inside the arrays whatever the message says, and ok stops the loop
     at the first text that does not fit. */
  for (i = 0; ok && i < d->field_count && i < 4; ++i) {
    WireSpan f = wire_field_bytes(m, 6, i);
    ok = copy_text(wire_field_bytes(f, 1, 0), d->field_ids[i], sizeof d->field_ids[i]) &&
         copy_text(wire_field_bytes(f, 2, 0), d->field_labels[i], sizeof d->field_labels[i]) &&
         copy_text(wire_field_bytes(f, 3, 0), d->field_kinds[i], sizeof d->field_kinds[i]);
    d->required[i] = (int)wire_field_value(f, 4);
  }
  /* A message with 5 fields has its first 4 copied and is then refused here, so a caller never
     takes a shortened list for the full one. */
  return ok && d->field_count <= 4;
}

static int definition_of(TarnelBuffer b, Definition* d) {
  return decoded(b, decode_definition, d);
}

/* A FormDefinitionList message buffer decoded and freed; the count, or -1. */
static int definitions_of(TarnelBuffer b, Definition* out, int max) {
  /* Unlike decoded, this does not look at the last error, so callers that care add error_is("")
     themselves. */
  int ok, i, n;
  WireSpan payload = wire_payload(b, &ok);
  n = ok ? wire_field_count(payload, 1) : -1;
  for (i = 0; ok && i < n && i < max; ++i)
    ok = decode_definition(wire_field_bytes(payload, 1, i), &out[i]);
  buffer_free(b.ptr, b.len);
  /* More than max definitions gives -1, even though the first max were decoded. An empty list
     gives 0, which keeps it apart from a failure. */
  return ok && n <= max ? n : -1;
}

/* One value of a record, with the label and kind beside it. The value text may be at most 63 bytes
   here, as the NUL takes the last one. */
typedef struct Value {
  char field_id[16], label[16], kind[16], value[64];
  int secret;
} Value;

/* Values stay in the order of the message, which the tests compare with the order in which they
   were set. */
typedef struct Record {
  char path[64], name[32], type_id[40], alias[32];
  uint64_t revision;
  int value_count;
  Value values[4];
} Record;

static int decode_value(WireSpan m, void* out) {
  Value* v = out;
  memset(v, 0, sizeof *v);
  /* Read before the texts, so the flag is filled in even when a text does not fit and the decode
     is refused. */
  v->secret = (int)wire_field_value(m, 5);
  return copy_text(wire_field_bytes(m, 1, 0), v->field_id, sizeof v->field_id) &&
         copy_text(wire_field_bytes(m, 2, 0), v->label, sizeof v->label) &&
         copy_text(wire_field_bytes(m, 3, 0), v->kind, sizeof v->kind) &&
         copy_text(wire_field_bytes(m, 4, 0), v->value, sizeof v->value);
}

static int decode_record(WireSpan m, void* out) {
  Record* r = out;
  int i, ok;
  memset(r, 0, sizeof *r);
  ok = copy_text(wire_field_bytes(m, 1, 0), r->path, sizeof r->path) &&
       copy_text(wire_field_bytes(m, 2, 0), r->name, sizeof r->name) &&
       copy_text(wire_field_bytes(m, 3, 0), r->type_id, sizeof r->type_id) &&
       copy_text(wire_field_bytes(m, 4, 0), r->alias, sizeof r->alias);
  r->revision = wire_field_value(m, 5);
  r->value_count = wire_field_count(m, 6);
  /* Works as the field loop of decode_definition does: at most 4 values are stored, and a longer
     record is refused by the return below. */
  for (i = 0; ok && i < r->value_count && i < 4; ++i)
    ok = decode_value(wire_field_bytes(m, 6, i), &r->values[i]);
  return ok && r->value_count <= 4;
}

static int record_of(TarnelBuffer b, Record* r) {
  return decoded(b, decode_record, r);
}

static int value_of(TarnelBuffer b, Value* v) {
  return decoded(b, decode_value, v);
}

/* Whether a buffer is the absent answer: {NULL, 0} with an empty last error. */
static int absent(TarnelBuffer b) {
  /* The pointer and length are judged before the buffer is released, so an unexpected answer fails
     the check and is still freed. */
  int ok = b.ptr == NULL && b.len == 0;
  buffer_free(b.ptr, b.len);
  return ok && error_is("");
}

/* The counterpart of absent: the same {NULL, 0} answer, told apart only by the last error. The
   error is read after buffer_free, so this relies on buffer_free leaving it alone. */
static int failed_with(TarnelBuffer b, const char* text) {
  int ok = b.ptr == NULL && b.len == 0;
  buffer_free(b.ptr, b.len);
  return ok && error_is(text);
}

/* For refusals whose text goes on with a detail that these tests do not pin down. */
static int failed_starting(TarnelBuffer b, const char* prefix) {
  int ok = b.ptr == NULL && b.len == 0;
  buffer_free(b.ptr, b.len);
  return ok && error_starts(prefix);
}

/* Goes through the exports with bad arguments. Some calls carry two faults on purpose, to fix
   which one is reported first. No form or record is ever made on this handle. */
static void test_refusals(void) {
  static const FieldSpec kOne[] = {{"user", "User", "text", 0}};
  static const FieldSpec kBadKind[] = {{"user", "User", "text", 0}, {"pin", "PIN", "password", 0}};
  static const FieldSpec kNoKind[] = {{"user", "User", "", 0}};
  static const char kNull[] = "tarnel handle is null";
  TarnelHandle* t = tarnel_create(kKey, sizeof kKey);
  WireWriter w;
  int secret;

  /* A valid list, so that the calls using it fail for their other argument. It must stay in w
     until the field checks replace it. */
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
  /* NULL with length 0 is an accepted empty batch on a live handle, so the null handle is the sole
     cause here. */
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
  /* A null pointer with a nonzero length is bad input. With length 0, further down, it counts as
     an empty list and gets the refusal for having no fields. */
  CHECK(failed_with(tarnel_define_form(t, TEXT("a"), TEXT("A"), TEXT(""), NULL, 4),
                    "invalid form input"));
  CHECK(failed_starting(
      tarnel_define_form(t, TEXT("a"), TEXT("A"), TEXT(""), kGarbage, sizeof kGarbage),
      "invalid form fields protobuf: "));
  /* The bad kind is in the second field, so checking the first alone would not be enough. */
  field_list(&w, kBadKind, 2);
  CHECK(failed_with(tarnel_define_form(t, TEXT("a"), TEXT("A"), TEXT(""), w.bytes, w.len),
                    "invalid form field kind"));
  /* An empty kind is refused like an unknown one; it does not fall back to a default. */
  field_list(&w, kNoKind, 1);
  CHECK(failed_with(tarnel_define_form(t, TEXT("a"), TEXT("A"), TEXT(""), w.bytes, w.len),
                    "invalid form field kind"));
  CHECK(failed_with(tarnel_define_form(t, TEXT("a"), TEXT("A"), TEXT(""), NULL, 0),
                    "form fields must not be empty"));

  CHECK(failed_with(tarnel_resolve_form(t, kBadUtf8, sizeof kBadUtf8), "invalid form reference"));
  /* The length is that of a real type id, so the null pointer must be caught before the text is
     read. */
  CHECK(failed_with(tarnel_list_form_revisions(t, NULL, 36), "invalid form type id"));
  /* Readable text that is no type id gets a longer refusal that quotes it. An alias does not work
     here, though tarnel_resolve_form takes one. */
  CHECK(failed_with(tarnel_list_form_revisions(t, TEXT("login")),
                    "invalid input: invalid form type id: login"));
  /* This has the right length and hyphens and fails only on its last character, g, which is not a
     hexadecimal digit. */
  CHECK(failed_with(tarnel_list_form_revisions(t, TEXT("0f4c6a52-8a4e-4f1e-9d51-3c0a6bdf1e2g")),
                    "invalid input: invalid form type id: 0f4c6a52-8a4e-4f1e-9d51-3c0a6bdf1e2g"));

  /* Records: the texts under one literal each, then the path's own refusal. */
  CHECK(failed_with(tarnel_create_form_record(t, kBadUtf8, 3, TEXT("R"), TEXT("a")),
                    "invalid form record input"));
  CHECK(failed_with(tarnel_create_form_record(t, TEXT("/r"), NULL, 1, TEXT("a")),
                    "invalid form record input"));
  /* Both the path and the form reference are bad, and the unreadable text is reported first. The
     next call has readable texts and the same path, and so reaches the path's refusal. */
  CHECK(failed_with(tarnel_create_form_record(t, TEXT("relative"), TEXT("R"), kBadUtf8, 3),
                    "invalid form record input"));
  CHECK(failed_starting(tarnel_create_form_record(t, TEXT("relative"), TEXT("R"), TEXT("a")),
                        "invalid tarnel path: "));
  CHECK(failed_with(tarnel_get_form_record(t, kBadUtf8, 3), "invalid form path"));
  CHECK(failed_starting(tarnel_get_form_record(t, TEXT("r")), "invalid tarnel path: "));
  CHECK(!tarnel_delete_form_record(t, NULL, 1) && error_is("invalid form path"));
  /* A doubled slash is refused, not folded into one. */
  CHECK(!tarnel_delete_form_record(t, TEXT("/a//b")) && error_starts("invalid tarnel path: "));

  CHECK(!tarnel_move_form_records(t, NULL, 8) && error_is("path moves pointer is null"));
  CHECK(!tarnel_move_form_records(t, kGarbage, sizeof kGarbage));
  CHECK(error_starts("invalid path moves protobuf: "));
  /* The source is well formed but no record exists there. The refusal is about the target's form,
     so both paths are checked before any lookup. */
  move_list(&w, "/r", "not/absolute");
  CHECK(!tarnel_move_form_records(t, w.bytes, w.len) && error_starts("invalid tarnel path: "));

  CHECK(failed_with(tarnel_get_form_field(t, kBadUtf8, 3, TEXT("f")), "invalid form field input"));
  CHECK(failed_with(tarnel_get_form_field(t, TEXT("/r"), NULL, 2), "invalid form field input"));
  CHECK(failed_starting(tarnel_get_form_field(t, TEXT("r"), TEXT("f")), "invalid tarnel path: "));
  /* Runs the same refusals for plain and for secret values, which must not differ in their texts
     or in the order of the checks. */
  for (secret = 0; secret < 2; ++secret) {
    CHECK(!tarnel_set_form_field(t, kBadUtf8, 3, TEXT("f"), TEXT("v"), secret));
    CHECK(error_is("invalid form field input"));
    CHECK(!tarnel_set_form_field(t, TEXT("/r"), NULL, 1, TEXT("v"), secret));
    CHECK(error_is("invalid form field input"));
    /* The relative path is also wrong, yet the unreadable value is reported first. The call after
       it keeps only the path fault. */
    CHECK(!tarnel_set_form_field(t, TEXT("r"), TEXT("f"), kBadUtf8, 3, secret));
    CHECK(error_is("invalid form field input"));
    CHECK(!tarnel_set_form_field(t, TEXT("r"), TEXT("f"), TEXT("v"), secret));
    CHECK(error_starts("invalid tarnel path: "));
  }
  tarnel_free(t);
}

/* The kinds are in mixed case to show that they are accepted and normalised. The site field is
   there for the url check in test_records. */
static const FieldSpec kLoginFields[] = {
    {"user", "User", "Text", 1}, {"password", "Password", "SECRET", 0}, {"site", "Site", "url", 0}};
/* Keeps the first two fields and puts pin in the place of site, so the third field tells the two
   revisions apart. */
static const FieldSpec kLoginFields2[] = {{"user", "User", "text", 1},
                                          {"password", "Password", "secret", 0},
                                          {"pin", "PIN", "Number", 0}};
static const FieldSpec kNoteFields[] = {{"body", "Body", "notes", 0}};

/* Defines a form and returns its definition through d. */
static int define(TarnelHandle* t, const char* alias, const char* name, const char* description,
                  const FieldSpec* fields, int n, Definition* d) {
  WireWriter w;
  field_list(&w, fields, n);
  /* A list that did not fit the writer fails here and never reaches the library. */
  return w.ok &&
         definition_of(
             tarnel_define_form(t, TEXT(alias), TEXT(name), TEXT(description), w.bytes, w.len), d);
}

static void test_definitions(void) {
  TarnelHandle* t = tarnel_create(kKey, sizeof kKey);
  Definition d, login, note, list[4];
  char upper_id[40];
  size_t i;

  /* An empty listing is a proper message with no entries, so the count is 0 and not -1. */
  CHECK(definitions_of(tarnel_list_form_definitions(t), list, 4) == 0 && error_is(""));
  CHECK(define(t, "login", "Login", "A web login", kLoginFields, 3, &login));
  CHECK(strlen(login.type_id) == 36 && login.revision == 1);
  CHECK(strcmp(login.alias, "login") == 0 && strcmp(login.name, "Login") == 0);
  CHECK(strcmp(login.description, "A web login") == 0 && login.field_count == 3);
  CHECK(strcmp(login.field_ids[0], "user") == 0 && strcmp(login.field_labels[0], "User") == 0);
  /* Kinds come back in lower case; only the first field is required. */
  CHECK(strcmp(login.field_kinds[0], "text") == 0 && strcmp(login.field_kinds[1], "secret") == 0);
  CHECK(strcmp(login.field_kinds[2], "url") == 0);
  CHECK(login.required[0] == 1 && login.required[1] == 0 && login.required[2] == 0);

  /* The same alias revises its type. */
  CHECK(define(t, "login", "Login v2", "", kLoginFields2, 3, &d));
  CHECK(strcmp(d.type_id, login.type_id) == 0 && d.revision == 2);
  /* The empty description replaces "A web login"; a revision does not inherit the old text. */
  CHECK(strcmp(d.field_kinds[2], "number") == 0 && d.description[0] == '\0');
  CHECK(define(t, "note", "Note", "", kNoteFields, 1, &note));
  CHECK(strcmp(note.type_id, login.type_id) != 0 && note.revision == 1);

  /* A reference is an alias or a type id in any case, resolved to the latest revision. */
  CHECK(definition_of(tarnel_resolve_form(t, TEXT("login")), &d));
  CHECK(d.revision == 2 && strcmp(d.name, "Login v2") == 0);
  /* The bound includes strlen itself, so the NUL is copied too and upper_id is a complete text for
     TEXT. */
  for (i = 0; i <= strlen(login.type_id); ++i) {
    char c = login.type_id[i];
    /* Only a to f are shifted, for example 'b' - 'a' + 'A' gives 'B'. Digits and hyphens pass
       unchanged. */
    upper_id[i] = (char)(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
  }
  CHECK(definition_of(tarnel_resolve_form(t, TEXT(upper_id)), &d));
  CHECK(d.revision == 2 && strcmp(d.type_id, login.type_id) == 0);
  CHECK(failed_with(tarnel_resolve_form(t, TEXT("missing")),
                    "tarnel entry not found: form alias missing"));
  /* A reference shaped like a type id is looked up as one and not as an alias, and the refusal
     quotes it in lower case. */
  CHECK(failed_with(tarnel_resolve_form(t, TEXT("0F4C6A52-8A4E-4F1E-9D51-3C0A6BDF1E27")),
                    "tarnel entry not found: form type 0f4c6a52-8a4e-4f1e-9d51-3c0a6bdf1e27"));

  CHECK(definitions_of(tarnel_list_form_definitions(t), list, 4) == 2 && error_is(""));
  /* The order of the two is left open: login at 2 and note at 1 make 3 either way. It also shows
     that a type is listed once, at its latest revision, not once per revision. */
  CHECK(list[0].revision + list[1].revision == 3);
  CHECK(strcmp(list[0].alias, "login") == 0 || strcmp(list[1].alias, "login") == 0);
  CHECK(strcmp(list[0].alias, "note") == 0 || strcmp(list[1].alias, "note") == 0);
  /* Revisions come oldest first, and the id may be in upper case here as well. */
  CHECK(definitions_of(tarnel_list_form_revisions(t, TEXT(upper_id)), list, 4) == 2);
  CHECK(list[0].revision == 1 && list[1].revision == 2 && strcmp(list[0].name, "Login") == 0);
  /* A well-formed id that no type has gives an empty list, whereas resolving it is an error. */
  CHECK(definitions_of(tarnel_list_form_revisions(t, TEXT("0f4c6a52-8a4e-4f1e-9d51-3c0a6bdf1e27")),
                       list, 4) == 0);
  tarnel_free(t);
}

static void test_records(void) {
  TarnelHandle* t = tarnel_create(kKey, sizeof kKey);
  Definition login;
  Record r;
  Value v;
  WireWriter w;

  CHECK(define(t, "login", "Login", "", kLoginFields, 3, &login));
  /* The directory /logins does not exist yet, and creating a record does not make it, unlike
     moving one further down. */
  CHECK(failed_starting(
      tarnel_create_form_record(t, TEXT("/logins/mail"), TEXT("Mail"), TEXT("login")),
      "tarnel entry not found: "));
  CHECK(tarnel_create_dir(t, TEXT("/logins"), false));
  CHECK(record_of(tarnel_create_form_record(t, TEXT("/logins/mail"), TEXT(" Mail "), TEXT("login")),
                  &r));
  CHECK(strcmp(r.path, "/logins/mail") == 0 && strcmp(r.name, " Mail ") == 0);
  CHECK(strcmp(r.type_id, login.type_id) == 0 && strcmp(r.alias, "login") == 0);
  /* A new record holds no values, although the form marks user as required, so creation does not
     insist on required fields. */
  CHECK(r.revision == 1 && r.value_count == 0);
  CHECK(failed_with(tarnel_create_form_record(t, TEXT("/logins/mail"), TEXT("Mail"), TEXT("login")),
                    "tarnel entry already exists: /logins/mail"));
  /* A name of spaces alone counts as empty, while the spaces around " Mail " above were kept as
     given. */
  CHECK(failed_with(tarnel_create_form_record(t, TEXT("/logins/x"), TEXT("   "), TEXT("login")),
                    "invalid input: form record name cannot be empty"));
  CHECK(failed_with(tarnel_create_form_record(t, TEXT("/logins/x"), TEXT("X"), TEXT("nothing")),
                    "tarnel entry not found: form alias nothing"));
  /* Records and entries are namespaces of their own. */
  CHECK(tarnel_add_file(t, TEXT("/logins/mail"), TEXT("a file"), false));

  /* Fields: plain and secret values, each only in a field of its sensitivity. */
  CHECK(tarnel_set_form_field(t, TEXT("/logins/mail"), TEXT("user"), TEXT("ada"), false));
  CHECK(error_is(""));
  CHECK(tarnel_set_form_field(t, TEXT("/logins/mail"), TEXT("password"), TEXT("correct horse"),
                              true));
  CHECK(error_is(""));
  /* The refused write must not disturb the stored secret, which is read back below as "correct
     horse". */
  CHECK(!tarnel_set_form_field(t, TEXT("/logins/mail"), TEXT("password"), TEXT("plain"), false));
  CHECK(error_is(
      "invalid operation: form field value sensitivity does not match the field definition"));
  CHECK(!tarnel_set_form_field(t, TEXT("/logins/mail"), TEXT("user"), TEXT("hidden"), true));
  CHECK(error_is(
      "invalid operation: form field value sensitivity does not match the field definition"));
  /* The url kind checks its text. The refusal leaves site without a value, which the absent check
     below depends on. */
  CHECK(!tarnel_set_form_field(t, TEXT("/logins/mail"), TEXT("site"), TEXT("no url"), false));
  CHECK(error_starts("invalid input: "));
  CHECK(!tarnel_set_form_field(t, TEXT("/logins/mail"), TEXT("nope"), TEXT("x"), false));
  CHECK(error_is("invalid input: unknown form field: nope"));
  CHECK(!tarnel_set_form_field(t, TEXT("/logins/none"), TEXT("user"), TEXT("x"), false));
  CHECK(error_is("tarnel entry not found: form record /logins/none"));

  CHECK(value_of(tarnel_get_form_field(t, TEXT("/logins/mail"), TEXT("password")), &v));
  CHECK(strcmp(v.field_id, "password") == 0 && strcmp(v.label, "Password") == 0);
  CHECK(strcmp(v.kind, "secret") == 0 && strcmp(v.value, "correct horse") == 0 && v.secret);
  CHECK(value_of(tarnel_get_form_field(t, TEXT("/logins/mail"), TEXT("user")), &v));
  CHECK(strcmp(v.value, "ada") == 0 && strcmp(v.kind, "text") == 0 && !v.secret);
  /* No value, or no record: absent, and the last error of an earlier failure is cleared. */
  CHECK(!tarnel_set_form_field(NULL, TEXT("/r"), TEXT("f"), TEXT("v"), false));
  CHECK(absent(tarnel_get_form_field(t, TEXT("/logins/mail"), TEXT("site"))));
  /* The absent answer just before has cleared the error, so a new failure has to be provoked for
     the next check to mean anything. */
  CHECK(!tarnel_set_form_field(NULL, TEXT("/r"), TEXT("f"), TEXT("v"), false));
  CHECK(absent(tarnel_get_form_field(t, TEXT("/logins/none"), TEXT("user"))));
  /* A malformed field id is an error even when reading, unlike a valid id that has no value yet. */
  CHECK(failed_with(tarnel_get_form_field(t, TEXT("/logins/mail"), TEXT("9x")),
                    "invalid input: invalid form field id: 9x"));
  CHECK(absent(tarnel_get_form_record(t, TEXT("/logins/none"))));

  /* A value set again is replaced in place; the values keep the order of first setting. */
  CHECK(tarnel_set_form_field(t, TEXT("/logins/mail"), TEXT("user"), TEXT("grace"), false));
  CHECK(record_of(tarnel_get_form_record(t, TEXT("/logins/mail")), &r));
  /* Still two values, with user first although it was written last. */
  CHECK(r.value_count == 2 && strcmp(r.values[0].field_id, "user") == 0);
  CHECK(strcmp(r.values[0].value, "grace") == 0 && !r.values[0].secret);
  CHECK(strcmp(r.values[1].value, "correct horse") == 0 && r.values[1].secret);

  /* Moving makes the target's parents; a refused batch moves nothing. */
  CHECK(record_of(
      tarnel_create_form_record(t, TEXT("/logins/bank"), TEXT("Bank"), TEXT(login.type_id)), &r));
  /* Neither /archive nor /archive/2024 exists before this move. */
  move_list(&w, "/logins/mail", "/archive/2024/mail");
  CHECK(tarnel_move_form_records(t, w.bytes, w.len) && error_is(""));
  CHECK(tarnel_is_dir(t, TEXT("/archive/2024")));
  CHECK(absent(tarnel_get_form_record(t, TEXT("/logins/mail"))));
  CHECK(value_of(tarnel_get_form_field(t, TEXT("/archive/2024/mail"), TEXT("password")), &v));
  CHECK(strcmp(v.value, "correct horse") == 0 && v.secret);
  move_list(&w, "/logins/nope", "/made/for/it");
  CHECK(!tarnel_move_form_records(t, w.bytes, w.len));
  CHECK(error_is("tarnel entry not found: form record /logins/nope"));
  /* The source is looked up before the target's parents are made, or at least nothing of them
     stays behind after the refusal. */
  CHECK(!tarnel_exists(t, TEXT("/made")) && error_is(""));
  /* The source exists this time, but the target is taken by the record moved earlier. Deleting
     /logins/bank below succeeds, so the refused move left it in place. */
  move_list(&w, "/logins/bank", "/archive/2024/mail");
  CHECK(!tarnel_move_form_records(t, w.bytes, w.len));
  CHECK(error_is("tarnel entry already exists: /archive/2024/mail"));
  CHECK(tarnel_move_form_records(t, NULL, 0) && error_is(""));

  CHECK(tarnel_delete_form_record(t, TEXT("/logins/bank")) && error_is(""));
  /* A second deletion of the same path is an error, not a quiet success. */
  CHECK(!tarnel_delete_form_record(t, TEXT("/logins/bank")));
  CHECK(error_is("tarnel entry not found: form record /logins/bank"));
  tarnel_free(t);
}

/* Whether a FormRecordList buffer holds records at exactly these paths, in order. */
static int record_paths_are(TarnelBuffer b, const char* const* paths, int n) {
  int ok, i;
  WireSpan payload = wire_payload(b, &ok);
  /* The count must match before the loop starts, so no record is asked for beyond the end, and an
     extra record fails the check. */
  ok = ok && error_is("") && wire_field_count(payload, 1) == n;
  for (i = 0; ok && i < n; ++i) {
    /* Decoded into a local that is overwritten each time round, since only the path is compared. */
    Record r;
    ok = decode_record(wire_field_bytes(payload, 1, i), &r) && strcmp(r.path, paths[i]) == 0;
  }
  buffer_free(b.ptr, b.len);
  return ok;
}

static void test_reopen(void) {
  /* In path order, while the records below are created as /a/second, /b, /a/first. The listing is
     thus sorted and does not follow creation. */
  static const char* const kPaths[] = {"/a/first", "/a/second", "/b"};
  TarnelHandle* t = tarnel_create(kKey, sizeof kKey);
  Definition login, note, list[4];
  Record r;
  Value v;

  CHECK(define(t, "login", "Login", "first", kLoginFields, 3, &login));
  /* The first revision is committed on its own, so the later image has to keep a revision from an
     earlier commit beside the new one. */
  CHECK(tarnel_commit(t));
  /* Overwrites login with the second revision. Its type_id is unchanged, so it still serves to
     list both revisions after reopening. */
  CHECK(define(t, "login", "Login v2", "second", kLoginFields2, 3, &login));
  CHECK(define(t, "note", "Note", "", kNoteFields, 1, &note));
  CHECK(tarnel_create_dir(t, TEXT("/a"), false));
  CHECK(record_of(tarnel_create_form_record(t, TEXT("/a/second"), TEXT("S"), TEXT("login")), &r));
  CHECK(record_of(tarnel_create_form_record(t, TEXT("/b"), TEXT("B"), TEXT("note")), &r));
  CHECK(record_of(tarnel_create_form_record(t, TEXT("/a/first"), TEXT("F"), TEXT("login")), &r));
  /* The pin field exists only in the second revision, so this works because the record was created
     after the form was revised. */
  CHECK(tarnel_set_form_field(t, TEXT("/a/first"), TEXT("pin"), TEXT("1234"), false));
  CHECK(tarnel_set_form_field(t, TEXT("/a/first"), TEXT("password"), TEXT("s3cr3t pass"), true));
  CHECK(tarnel_set_form_field(t, TEXT("/b"), TEXT("body"), TEXT("line one\nline two"), false));
  CHECK(record_paths_are(tarnel_list_form_records(t), kPaths, 3));
  CHECK(tarnel_commit(t));
  /* From here t is the handle that reopened returned, so the checks below read what was committed
     and not the state of the first handle. */
  t = reopened(t, kKey, sizeof kKey);
  CHECK(t != NULL && error_is(""));
  CHECK(definitions_of(tarnel_list_form_definitions(t), list, 4) == 2);
  CHECK(definitions_of(tarnel_list_form_revisions(t, TEXT(login.type_id)), list, 4) == 2);
  CHECK(strcmp(list[0].description, "first") == 0 && strcmp(list[1].description, "second") == 0);
  CHECK(strcmp(list[1].field_kinds[2], "number") == 0 && list[1].required[0] == 1);
  CHECK(record_paths_are(tarnel_list_form_records(t), kPaths, 3));
  CHECK(record_of(tarnel_get_form_record(t, TEXT("/a/first")), &r));
  CHECK(strcmp(r.name, "F") == 0 && r.revision == 2 && r.value_count == 2);
  /* pin comes first because it was set first, although password stands before it in the form; the
     order of setting survives the commit. */
  CHECK(strcmp(r.values[0].field_id, "pin") == 0 && strcmp(r.values[0].value, "1234") == 0);
  CHECK(strcmp(r.values[1].value, "s3cr3t pass") == 0 && r.values[1].secret);
  CHECK(value_of(tarnel_get_form_field(t, TEXT("/b"), TEXT("body")), &v));
  CHECK(strcmp(v.value, "line one\nline two") == 0 && strcmp(v.kind, "notes") == 0);
  tarnel_free(t);
}

int main(void) {
  /* The tests share no handle: each creates and frees its own, so their order does not matter. */
  test_refusals();
  test_definitions();
  test_records();
  test_reopen();
  printf("%d passed, %d failed\n", passed, failed);
  /* The exit status is 0 only when no check failed, which is how a test runner learns the outcome. */
  return failed == 0 ? 0 : 1;
}
