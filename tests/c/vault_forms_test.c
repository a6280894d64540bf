/* The vault's form exports and the read-only vault exports, as a host sees them through
 * libtarnel.so, on a vault in a private scratch directory (TARNEL_VAULT_DIR) with a private
 * agent directory (TARNEL_SESSION_AGENT_DIR). */
#define _XOPEN_SOURCE 700

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "check.h"
#include "support.h"
#include "tarnel/tarnel.h"
#include "wire.h"

/* Expands to two arguments, the bytes and their count without the terminating NUL, so one TEXT
   fills a pointer and length pair of an export. The argument is evaluated twice. For a char array
   such as vault_dir it is the text that is measured, not the array. */
#define TEXT(s) (const uint8_t*)(s), strlen(s)

/* The type id the seeded login form must carry. Before seeding, the first test uses it as a
   well-formed id that has no form. */
static const char kLoginId[] = "00000000-0000-4000-8000-000000000001";
static const char kNotInitialized[] =
    "vault unavailable: local vault is not initialized; run `tarnel vault init` first";
static const uint8_t kId[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

/* main fills both paths before the first test. The vaults and the agent directory lie under
   scratch, so removing that one tree cleans up. */
static char scratch[256];
static char vault_dir[300];

static int remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st;
  (void)flag;
  (void)ftw;
  /* remove deletes files and empty directories alike, which works because main walks with
     FTW_DEPTH and a directory comes after its contents. A nonzero result ends the walk. */
  return remove(path);
}

/* A FormFieldList of one field. */
static void one_field(WireWriter* out, const char* id, const char* kind) {
  /* The inner message is completed before it goes into field 1 of out, because its length has to
     be known there. Field 4, which decode_definition counts as the required flag, is left
     unwritten. */
  WireWriter field;
  wire_writer_init(out);
  wire_writer_init(&field);
  wire_put_text(&field, 1, id);
  wire_put_text(&field, 2, "Label");
  wire_put_text(&field, 3, kind);
  wire_put_message(out, 1, &field);
}

/* The parts of a FormDefinition message a test looks at. */
typedef struct Definition {
  /* The sizes include the NUL: a type id of 36 characters fits in 40, and an alias or name may
     have up to 31 bytes. Longer text makes the decoding fail instead of being cut. */
  char type_id[40], alias[32], name[32];
  uint64_t revision;
  int field_count, required_count;
} Definition;

/* Copies a span as a C string. A span as long as the buffer is refused because the NUL needs a
   byte too: with size 32, 31 bytes fit and 32 do not. */
static int copy_text(WireSpan s, char* out, size_t size) {
  if (s.len >= size) return 0;
  /* An empty span may have a null pointer, which memcpy must not be given even for zero bytes. */
  if (s.len > 0) memcpy(out, s.ptr, s.len);
  out[s.len] = '\0';
  return 1;
}

/* Reads the numbers first and the texts last, so the result depends only on whether the three
   texts fit. Because d is cleared first, a text that was not reached stays empty. */
static int decode_definition(WireSpan m, Definition* d) {
  int i;
  memset(d, 0, sizeof *d);
  d->revision = wire_field_value(m, 3);
  d->field_count = wire_field_count(m, 6);
  /* Adds 1 for each form field whose own field 4 is nonzero, so required_count cannot exceed
     field_count. The seeded secure-note form gives 2 of 2. */
  for (i = 0; i < d->field_count; ++i)
    d->required_count += wire_field_value(wire_field_bytes(m, 6, i), 4) != 0;
  return copy_text(wire_field_bytes(m, 1, 0), d->type_id, sizeof d->type_id) &&
         copy_text(wire_field_bytes(m, 2, 0), d->alias, sizeof d->alias) &&
         copy_text(wire_field_bytes(m, 4, 0), d->name, sizeof d->name);
}

/* A FormDefinition message buffer decoded and freed; 0 when it is none or left an error. */
static int definition_of(TarnelBuffer b, Definition* d) {
  int ok;
  WireSpan payload = wire_payload(b, &ok);
  /* The && chain keeps a bad envelope from being decoded. It also fails a good message that comes
     with an error text, since success must leave the last error empty. */
  ok = ok && error_is("") && decode_definition(payload, d);
  /* The texts have been copied into d by now, so d stays usable after the buffer is gone. */
  buffer_free(b.ptr, b.len);
  return ok;
}

/* The aliases of a FormDefinitionList buffer, joined by ','; the count, or -1. Frees it. */
static int definition_aliases(TarnelBuffer b, char* out, size_t size) {
  int ok, i, n;
  WireSpan payload = wire_payload(b, &ok);
  out[0] = '\0';
  /* An empty list is a valid payload and gives 0 with an empty string. Only a buffer that cannot
     be read or decoded gives -1, so callers can tell the two apart. */
  n = ok ? wire_field_count(payload, 1) : -1;
  for (i = 0; ok && i < n; ++i) {
    Definition d;
    /* The 2 is room for the comma and the NUL. With "door" in out and "login" next, 4 + 5 + 2 = 11
       bytes are needed, which is what "door,login" takes. */
    ok = decode_definition(wire_field_bytes(payload, 1, i), &d) &&
         strlen(out) + strlen(d.alias) + 2 < size;
    if (ok && i > 0) strcat(out, ",");
    if (ok) strcat(out, d.alias);
  }
  buffer_free(b.ptr, b.len);
  /* A failure part way returns -1 even though out already holds the aliases before it. */
  return ok ? n : -1;
}

/* The items of a StringList buffer (or the paths of a KnownTarnelList, field 2 of each)
 * joined by ','; frees the buffer. */
static int items_are(TarnelBuffer buffer, int known_tarnels, const char* expected) {
  char out[512] = "";
  int ok = 0;
  WireSpan payload = wire_payload(buffer, &ok);
  WireField f;
  ok = ok && error_is("");
  /* wire_next moves payload forward field by field, so the items are compared in the order they
     were sent. An empty payload never enters the loop and matches an expected "". */
  while (ok && wire_next(&payload, &f)) {
    WireSpan item = known_tarnels ? wire_field_bytes(f.bytes, 2, 0) : f.bytes;
    /* Checked before anything is appended. The 2 again covers a comma and the NUL, so the strcat
       and strncat below stay inside out. */
    if (f.number != 1 || item.len > 100 || strlen(out) + item.len + 2 > sizeof out) ok = 0;
    if (!ok) break;
    if (out[0] != '\0') strcat(out, ",");
    /* The item is not NUL-terminated, so its length bounds the copy; strncat adds the NUL itself. */
    strncat(out, (const char*)item.ptr, item.len);
  }
  buffer_free(buffer.ptr, buffer.len);
  /* ok is needed besides the comparison: a list that broke off early could otherwise match by the
     part already joined. */
  if (ok && strcmp(out, expected) == 0) return 1;
  fprintf(stderr, "  list is \"%s\", expected \"%s\"\n", out, expected);
  return 0;
}

/* A failed export returns neither pointer nor length. An empty list is different: it still has its
   envelope header and a pointer. The checks call the export first and look at the error text after
   the &&, so the text belongs to that call. */
static int is_failure(TarnelBuffer b) {
  return b.ptr == NULL && b.len == 0;
}

/* The first call also creates the vault, since main makes only the scratch directory. Later calls
   open the same one, so what a test stores is seen by the tests after it. The caller frees the
   handle. */
static VaultDirectoryHandle* open_vault(void) {
  VaultDirectoryHandle* v = vault_directory_open(TEXT(vault_dir), TEXT("vault password"));
  CHECK(v != NULL && error_is(""));
  return v;
}

/* Must run before the seeding test: it expects a new vault in which kLoginId has no form yet. It
   leaves the door form behind at revision 2, and later tests count on it. */
static void test_forms_are_defined_revised_and_resolved(void) {
  VaultDirectoryHandle* v = open_vault();
  WireWriter fields;
  Definition d, again;
  char aliases[256];
  /* The kind is written "Text" here and "text" in the refusal test; both spellings are accepted. */
  one_field(&fields, "code", "Text");
  CHECK(definition_of(vault_directory_define_form(v, TEXT("door"), TEXT("Door"), TEXT("front"),
                                                  fields.bytes, fields.len),
                      &d));
  CHECK(strcmp(d.alias, "door") == 0 && d.revision == 1 && d.field_count == 1);
  /* Defining the same alias again keeps the type id and raises the revision from 1 to 2. The NULL
     description with length 0 counts as absent and is accepted. */
  one_field(&fields, "pin", "secret");
  CHECK(definition_of(vault_directory_define_form(v, TEXT("door"), TEXT("Door 2"), NULL, 0,
                                                  fields.bytes, fields.len),
                      &again));
  CHECK(again.revision == 2 && strcmp(again.type_id, d.type_id) == 0);
  CHECK(definition_aliases(vault_directory_list_form_revisions(v, TEXT(d.type_id)), aliases,
                           sizeof aliases) == 2);
  /* A type id names the form rather than one revision of it, so resolving it gives the newest
     name, "Door 2". */
  CHECK(definition_of(vault_directory_resolve_form(v, TEXT(d.type_id)), &again));
  CHECK(strcmp(again.name, "Door 2") == 0);
  /* A type id that has no form is no failure of the listing. */
  CHECK(definition_aliases(vault_directory_list_form_revisions(v, TEXT(kLoginId)), aliases,
                           sizeof aliases) == 0);
  vault_directory_free(v);

  /* What was defined is in the vault, not in the handle. */
  v = open_vault();
  CHECK(definition_of(vault_directory_resolve_form(v, TEXT("door")), &d));
  CHECK(d.revision == 2 && strcmp(d.name, "Door 2") == 0);
  vault_directory_free(v);
}

/* Seeds a vault that already has the door form, which is why 7 added forms make a listing of 8. */
static void test_seeding_adds_the_seven_built_in_forms_once(void) {
  VaultDirectoryHandle* v = open_vault();
  Definition by_alias, by_id;
  char listed[256];
  CHECK(vault_directory_seed_forms(v) == 7 && error_is(""));
  /* 0 is also what a null handle returns, so the empty error text is what shows that there was
     simply nothing left to add. */
  CHECK(vault_directory_seed_forms(v) == 0 && error_is(""));
  CHECK(definition_aliases(vault_directory_list_forms(v), listed, sizeof listed) == 8);
  /* The aliases come in the order of the listing, as they are. */
  CHECK(items_are(vault_directory_list_form_aliases(v), 0, listed));
  /* A reference may be an alias or a type id, and both must lead to the same form. */
  CHECK(definition_of(vault_directory_resolve_form(v, TEXT("login")), &by_alias));
  CHECK(definition_of(vault_directory_resolve_form(v, TEXT(kLoginId)), &by_id));
  CHECK(strcmp(by_alias.type_id, kLoginId) == 0 && strcmp(by_id.alias, "login") == 0);
  CHECK(strcmp(by_alias.name, "Login") == 0 && by_alias.field_count == 4 && by_alias.revision == 1);
  CHECK(definition_of(vault_directory_resolve_form(v, TEXT("secure-note")), &by_alias));
  CHECK(by_alias.field_count == 2 && by_alias.required_count == 2);
  CHECK(definition_of(vault_directory_resolve_form(v, TEXT("profile")), &by_alias));
  CHECK(strcmp(by_alias.name, "Profile Document") == 0);
  vault_directory_free(v);
}

/* Each call has one bad argument and the others valid, so the error text can be tied to that
   argument. */
static void test_form_refusals_name_their_argument(void) {
  VaultDirectoryHandle* v = open_vault();
  WireWriter fields, empty, bad_kind;
  /* Every byte has its continuation bit set, so the first protobuf varint never ends. */
  static const uint8_t kGarbage[] = {0xFF, 0xFF, 0xFF};
  /* 0xC3 starts a two-byte UTF-8 sequence, but 0x28 is not a continuation byte. */
  static const uint8_t kBadUtf8[] = {0xC3, 0x28};
  char before[256], after[256];
  one_field(&fields, "code", "text");
  one_field(&bad_kind, "code", "colour");
  wire_writer_init(&empty);
  /* Taken before the refusals and compared after them, so a refused definition that still left a
     form behind would show. */
  CHECK(definition_aliases(vault_directory_list_forms(v), before, sizeof before) >= 0);

  CHECK(is_failure(vault_directory_define_form(NULL, TEXT("a"), TEXT("A"), NULL, 0, fields.bytes,
                                               fields.len)) &&
        error_is("vault handle is null"));
  CHECK(is_failure(vault_directory_resolve_form(NULL, TEXT("login"))) &&
        error_is("vault handle is null"));
  CHECK(is_failure(vault_directory_list_forms(NULL)) && error_is("vault handle is null"));
  CHECK(is_failure(vault_directory_list_form_aliases(NULL)) && error_is("vault handle is null"));
  CHECK(is_failure(vault_directory_list_form_revisions(NULL, TEXT(kLoginId))) &&
        error_is("vault handle is null"));
  CHECK(vault_directory_seed_forms(NULL) == 0 && error_is("vault handle is null"));

  /* NULL is refused here because the length is not 0. The same holds for the description with
     length 3 further down, while NULL with 0 passes as no description. */
  CHECK(is_failure(vault_directory_define_form(v, NULL, 1, TEXT("A"), NULL, 0, fields.bytes,
                                               fields.len)) &&
        error_is("invalid form input"));
  CHECK(is_failure(vault_directory_define_form(v, TEXT("a"), kBadUtf8, sizeof kBadUtf8, NULL, 0,
                                               fields.bytes, fields.len)) &&
        error_is("invalid form input"));
  CHECK(is_failure(vault_directory_define_form(v, TEXT("a"), TEXT("A"), NULL, 3, fields.bytes,
                                               fields.len)) &&
        error_is("invalid form input"));
  CHECK(is_failure(vault_directory_define_form(v, TEXT("a"), TEXT("A"), NULL, 0, NULL, 4)) &&
        error_is("invalid form input"));
  /* No bytes at all are a valid protobuf message without fields, so the complaint is about the
     empty list and not about the encoding. */
  CHECK(is_failure(vault_directory_define_form(v, TEXT("a"), TEXT("A"), NULL, 0, empty.bytes,
                                               empty.len)) &&
        error_is("form fields must not be empty"));
  CHECK(is_failure(vault_directory_define_form(v, TEXT("a"), TEXT("A"), NULL, 0, kGarbage,
                                               sizeof kGarbage)) &&
        error_starts("invalid form fields protobuf: "));
  CHECK(is_failure(vault_directory_define_form(v, TEXT("a"), TEXT("A"), NULL, 0, bad_kind.bytes,
                                               bad_kind.len)) &&
        error_is("invalid form field kind"));
  /* An alias shaped like a type id could never be found as an alias. */
  CHECK(is_failure(vault_directory_define_form(v, TEXT(kLoginId), TEXT("A"), NULL, 0, fields.bytes,
                                               fields.len)));
  CHECK(error_is("invalid input: invalid form alias: 00000000-0000-4000-8000-000000000001"));

  CHECK(is_failure(vault_directory_resolve_form(v, kBadUtf8, sizeof kBadUtf8)) &&
        error_is("invalid form reference"));
  CHECK(is_failure(vault_directory_resolve_form(v, TEXT("never"))) &&
        error_is("tarnel entry not found: form alias never"));
  CHECK(is_failure(vault_directory_list_form_revisions(v, NULL, 1)) &&
        error_is("invalid form type id"));
  CHECK(is_failure(vault_directory_list_form_revisions(v, TEXT("not-a-type-id"))) &&
        error_is("invalid input: invalid form type id: not-a-type-id"));

  CHECK(definition_aliases(vault_directory_list_forms(v), after, sizeof after) >= 0);
  CHECK(strcmp(before, after) == 0);
  vault_directory_free(v);
}

/* Relies on the earlier tests for the eight form aliases it expects, door and the seven seeded
   ones. */
static void test_read_only_vault_lists_without_writing(void) {
  VaultDirectoryHandle* v = open_vault();
  ContactKeyHandle* key = key_contact_generate();
  ContactPublicKeyHandle* pub;
  ReadOnlyVaultHandle* ro;
  /* The public key goes from the key pair to bytes and from there to a handle of its own. The
     bytes can be freed once that handle exists. */
  TarnelBuffer b = key_contact_public(key);
  struct stat before, after;
  char path[400];
  pub = key_contact_public_from_bytes(b.ptr, b.len);
  buffer_free(b.ptr, b.len);
  CHECK(pub != NULL);
  /* Stored in reverse order, so that "adam,zoe" below proves sorting and not just storage order.
     The two known paths are stored the same way. */
  CHECK(vault_directory_store_contact(v, TEXT("zoe"), pub));
  CHECK(vault_directory_store_contact(v, TEXT("adam"), pub));
  CHECK(vault_directory_store_private_key(v, TEXT("work"), key));
  CHECK(vault_directory_remember_tarnel(v, kId, 16, TEXT("/t/b.tnlx")));
  /* The same id with a second path adds an entry instead of replacing the first; both paths are
     expected below. */
  CHECK(vault_directory_remember_tarnel(v, kId, 16, TEXT("/t/a.tnlx")));
  vault_directory_free(v);
  key_contact_public_free(pub);
  key_contact_free(key);

  snprintf(path, sizeof path, "%s/local-vault.tnlx", vault_dir);
  /* Size and time are taken after the writing handle is freed, so a difference at the end can only
     come from the read-only part. */
  CHECK(stat(path, &before) == 0);
  ro = vault_read_only_open(TEXT(vault_dir), TEXT("vault password"));
  CHECK(ro != NULL && error_is(""));
  CHECK(items_are(vault_read_only_list_profile_names(ro), 0, "work"));
  CHECK(items_are(vault_read_only_list_contact_names(ro), 0, "adam,zoe"));
  CHECK(items_are(vault_read_only_list_form_aliases(ro), 0,
                  "bank-account,door,login,payment-card,profile,secure-note,server,wifi"));
  CHECK(items_are(vault_read_only_list_known_tarnels(ro), 1, "/t/a.tnlx,/t/b.tnlx"));
  vault_read_only_free(ro);

  /* The default vault is the one TARNEL_VAULT_DIR names. */
  ro = vault_read_only_open_default(TEXT("vault password"));
  CHECK(ro != NULL && error_is(""));
  CHECK(items_are(vault_read_only_list_contact_names(ro), 0, "adam,zoe"));
  vault_read_only_free(ro);
  /* The failed open lies between the two stat calls as well, so a wrong password must not touch
     the container either. */
  CHECK(vault_read_only_open_default(TEXT("wrong")) == NULL && buffer_last_error()[0] != '\0');
  CHECK(stat(path, &after) == 0);
  CHECK(before.st_size == after.st_size && before.st_mtime == after.st_mtime);
}

/* A read-only open never creates a vault, unlike vault_directory_open, which makes the empty vault
   used at the end. */
static void test_read_only_refusals_open_nothing(void) {
  static const uint8_t kBadUtf8[] = {0xC3, 0x28};
  char absent[320], empty_vault[320];
  ReadOnlyVaultHandle* ro;
  VaultDirectoryHandle* v;
  TarnelBuffer b;
  struct stat st;
  snprintf(absent, sizeof absent, "%s/absent", scratch);
  CHECK(vault_read_only_open(TEXT(absent), TEXT("pw")) == NULL && error_is(kNotInitialized));
  /* The refused open must not have made the directory. */
  CHECK(stat(absent, &st) != 0);

  /* NULL with length 1 is a broken argument; NULL with length 0 further down is valid empty text
     and gets as far as the password check. */
  CHECK(vault_read_only_open(NULL, 1, TEXT("pw")) == NULL &&
        error_is("invalid read-only vault input"));
  CHECK(vault_read_only_open(kBadUtf8, sizeof kBadUtf8, TEXT("pw")) == NULL &&
        error_is("invalid read-only vault input"));
  CHECK(vault_read_only_open(TEXT(vault_dir), NULL, 1) == NULL &&
        error_is("invalid read-only vault input"));
  CHECK(vault_read_only_open_default(NULL, 1) == NULL &&
        error_is("invalid read-only vault password"));
  /* NULL with length 0 is the empty password: tried, and refused by the vault. */
  CHECK(vault_read_only_open(TEXT(vault_dir), NULL, 0) == NULL);
  CHECK(error_is("open failed or payload authentication failed"));

  CHECK(is_failure(vault_read_only_list_profile_names(NULL)) &&
        error_is("read-only vault handle is null"));
  CHECK(is_failure(vault_read_only_list_contact_names(NULL)) &&
        error_is("read-only vault handle is null"));
  CHECK(is_failure(vault_read_only_list_form_aliases(NULL)) &&
        error_is("read-only vault handle is null"));
  CHECK(is_failure(vault_read_only_list_known_tarnels(NULL)) &&
        error_is("read-only vault handle is null"));
  /* Freeing NULL is allowed; the check is that the call returns. */
  vault_read_only_free(NULL);

  /* A vault without known tarnels: the envelope around an empty message. */
  snprintf(empty_vault, sizeof empty_vault, "%s/empty-vault", scratch);
  v = vault_directory_open(TEXT(empty_vault), TEXT("pw"));
  CHECK(v != NULL);
  vault_directory_free(v);
  ro = vault_read_only_open(TEXT(empty_vault), TEXT("pw"));
  CHECK(ro != NULL && error_is(""));
  b = vault_read_only_list_known_tarnels(ro);
  /* Exactly the header length with a non-null pointer means an empty list, which is_failure would
     not take for a failure. */
  CHECK(b.ptr != NULL && b.len == TARNEL_ENVELOPE_HEADER_LEN && error_is(""));
  buffer_free(b.ptr, b.len);
  CHECK(items_are(vault_read_only_list_profile_names(ro), 0, ""));
  vault_read_only_free(ro);
}

int main(void) {
  char agent_dir[320];
  const char* tmp = getenv("TMPDIR");
  /* mkdtemp replaces the X characters in place, so scratch holds the real name afterwards. */
  snprintf(scratch, sizeof scratch, "%s/tarnel-c-vault-forms-XXXXXX", tmp != NULL ? tmp : "/tmp");
  /* Status 2 means that no test ran; failed checks end with 1. */
  if (mkdtemp(scratch) == NULL) return 2;
  snprintf(vault_dir, sizeof vault_dir, "%s/vault", scratch);
  /* Set before the first library call, so that the default vault is the one in scratch and not the
     user's. */
  setenv("TARNEL_VAULT_DIR", vault_dir, 1);
  /* A private agent directory: no agent of the user's is reached. */
  snprintf(agent_dir, sizeof agent_dir, "%s/agent", scratch);
  setenv("TARNEL_SESSION_AGENT_DIR", agent_dir, 1);

  /* The order matters: the second test adds to the form the first one defined, and the read-only
     test lists the forms of both. */
  test_forms_are_defined_revised_and_resolved();
  test_seeding_adds_the_seven_built_in_forms_once();
  test_form_refusals_name_their_argument();
  test_read_only_vault_lists_without_writing();
  test_read_only_refusals_open_nothing();

  /* FTW_PHYS keeps the walk from following symbolic links out of scratch. */
  nftw(scratch, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  printf("%d checks passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
