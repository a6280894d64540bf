/* The vault record exports, as a host sees them through libtarnel.so: profiles with their
 * keys, generations and e-mail, contacts, known tarnels, access-slot labels and remembered
 * passwords of a vault in a private scratch directory. */
#define _XOPEN_SOURCE 700

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "check.h"
#include "scratch.h"
#include "tarnel/tarnel.h"
#include "wire.h"

/* Expands to two arguments, the pointer and the length without the terminator, so it fits only
   where a call takes such a pair. The argument is evaluated twice and strlen stops at the first
   NUL, which is why NULL, malformed bytes and paths with an inner NUL are passed with explicit
   lengths instead. */
#define TEXT(s) (const uint8_t*)(s), strlen(s)

static const uint8_t kId[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
/* A second id, used to show that labels kept under kId do not turn up for another tarnel, and to
   hold the empty password. */
static const uint8_t kOtherId[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
static const uint8_t kDigest[32] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
/* The message ends with the refused name itself, so it matches only calls that pass "a b". */
static const char kBadName[] =
    "invalid input: vault record name must contain only ASCII letters, digits, '-' or '_': a b";

/* Filled in by main before any test runs; every path the tests build starts here. */
static char scratch[256];
/* The vault that open_vault opens. main points it at the shared vault and open_vault_named
   redirects it for good, so tests that run after that call see the new directory. */
static char vault_dir[300];

/* Compares the whole text, and "" stands for no error. It must run before the next library call,
   since a later success is expected to leave the message empty again. The CHECKs that join it with
   && rely on the call on the left running first. */
static int error_is(const char* text) {
  if (strcmp(buffer_last_error(), text) == 0) return 1;
  fprintf(stderr, "  last error is \"%s\", expected \"%s\"\n", buffer_last_error(), text);
  return 0;
}

/* Opens (creating) the vault of one test in its own directory. */
static VaultDirectoryHandle* open_vault_named(const char* name) {
  VaultDirectoryHandle* v;
  /* Overwrites the shared path rather than a local one, so a later open_vault would reopen this
     vault and not the one main chose. */
  snprintf(vault_dir, sizeof vault_dir, "%s/%s", scratch, name);
  v = vault_directory_open(TEXT(vault_dir), TEXT("vault password"));
  CHECK(v != NULL && error_is(""));
  return v;
}

/* Reopens whatever vault_dir names with the same password, so records left by one test are still
   there for the next one that uses this function. */
static VaultDirectoryHandle* open_vault(void) {
  VaultDirectoryHandle* v = vault_directory_open(TEXT(vault_dir), TEXT("vault password"));
  CHECK(v != NULL && error_is(""));
  return v;
}

/* Whether two buffers hold the same bytes; frees both. */
static int same_bytes(TarnelBuffer a, TarnelBuffer b) {
  /* A null pointer on either side counts as different, and the lengths are compared first so that
     memcmp never reads past the shorter buffer. */
  int same = a.ptr != NULL && b.ptr != NULL && a.len == b.len && memcmp(a.ptr, b.ptr, a.len) == 0;
  buffer_free(a.ptr, a.len);
  buffer_free(b.ptr, b.len);
  return same;
}

/* The items of a StringList message buffer joined by ',' into out; frees the buffer. */
static int string_list_is(TarnelBuffer buffer, const char* expected) {
  char out[512] = "";
  int ok = 0;
  WireSpan payload = wire_payload(buffer, &ok);
  WireField f;
  while (ok && wire_next(&payload, &f)) {
    /* An unexpected field number or an item over 100 bytes clears ok. The item is still appended
       so the failure message can show it, then the loop ends. */
    if (f.number != 1 || f.bytes.len > 100) ok = 0;
    if (out[0] != '\0') strcat(out, ",");
    /* Wire bytes carry no terminator, so the copy is bounded by the field's length and strncat
       adds the NUL. */
    strncat(out, (const char*)f.bytes.ptr, f.bytes.len);
  }
  buffer_free(buffer.ptr, buffer.len);
  /* The text alone is not enough: a payload that was refused or held a bad field fails even if the
     joined items match. */
  if (ok && strcmp(out, expected) == 0) return 1;
  fprintf(stderr, "  list is \"%s\", expected \"%s\"\n", out, expected);
  return 0;
}

/* A ProfileHistory message rendered as "current:gen=status[/retired],...". */
static int history_is(TarnelBuffer buffer, const char* profile, const char* expected) {
  char out[512] = "";
  int ok = 0, name_ok = 0;
  WireSpan payload = wire_payload(buffer, &ok);
  WireField f;
  /* Starts at "0" because a field holding its default value may be left out of the message; the
     per-generation values start at zero or empty for the same reason. */
  char current[16] = "0";
  char generations[400] = "";
  while (ok && wire_next(&payload, &f)) {
    /* Stays 0 when the name field is missing, so a history without its profile name fails. */
    if (f.number == 1) name_ok = wire_text_is(f.bytes, profile);
    if (f.number == 2) snprintf(current, sizeof current, "%u", (unsigned)f.value);
    if (f.number == 3) {
      /* The nested message is walked through its own span, leaving the outer payload's position
         alone. */
      WireSpan g = f.bytes;
      WireField gf;
      unsigned number = 0, retired = 0, fingerprint = 0;
      char status[16] = "";
      while (wire_next(&g, &gf)) {
        if (gf.number == 1) number = (unsigned)gf.value;
        /* A status of 16 bytes or more would not fit with its terminator. It is left empty, which
           makes the comparison fail instead of overrunning the array. */
        if (gf.number == 2 && gf.bytes.len < sizeof status)
          memcpy(status, gf.bytes.ptr, gf.bytes.len), status[gf.bytes.len] = '\0';
        /* Only the fingerprint's length is kept, because its bytes differ with each generated key. */
        if (gf.number == 3) fingerprint = (unsigned)gf.bytes.len;
        if (gf.number == 5 && gf.value == 0) ok = 0; /* a present time is never 0 */
        if (gf.number == 6) retired = (unsigned)gf.value;
      }
      char one[64];
      /* A generation reads number=status, then "+retired" if field 6 is set, then "/" and the
         fingerprint length. So "2:1=retired+retired/16,2=active/16" means generation 2 is current,
         generation 1 has the status "retired" and the flag set, and both fingerprints have 16
         bytes. */
      snprintf(one, sizeof one, "%s%u=%s%s/%u", generations[0] ? "," : "", number, status,
               retired ? "+retired" : "", fingerprint);
      strcat(generations, one);
    }
  }
  /* Assembled after the loop, so the result does not depend on whether the current number comes
     before or after the generations. */
  snprintf(out, sizeof out, "%s:%s", current, generations);
  buffer_free(buffer.ptr, buffer.len);
  if (ok && name_ok && strcmp(out, expected) == 0) return 1;
  fprintf(stderr, "  history is \"%s\" (name ok %d), expected \"%s\"\n", out, name_ok, expected);
  return 0;
}

/* Expects a vault without profiles, so it has to run before the test that leaves "p" behind in the
   same directory. */
static void test_profiles_are_stored_rotated_and_deleted(void) {
  VaultDirectoryHandle* v = open_vault();
  ContactKeyHandle* key = key_contact_generate();
  CHECK(string_list_is(vault_directory_list_private_keys(v), ""));
  /* False with an empty error means the profile is absent; false with a message means the question
     itself was refused. */
  CHECK(!vault_directory_private_key_exists(v, TEXT("work")) && error_is(""));
  CHECK(vault_directory_store_private_key(v, TEXT("work"), key) && error_is(""));
  CHECK(vault_directory_private_key_exists(v, TEXT("work")) && error_is(""));
  CHECK(string_list_is(vault_directory_list_private_keys(v), "work"));
  CHECK(string_list_is(vault_directory_list_private_key_names(v), "work"));

  ContactKeyHandle* loaded = vault_directory_load_private_key(v, TEXT("work"));
  CHECK(loaded != NULL && error_is(""));
  /* Compares the exported private bytes, as the two handles are separate objects. same_bytes frees
     both exports, while the handles stay with this test. */
  CHECK(same_bytes(key_contact_private(loaded), key_contact_private(key)));
  key_contact_free(loaded);
  CHECK(history_is(vault_directory_list_profile_generations(v, TEXT("work")), "work",
                   "1:1=active/16"));

  /* Only a contact key was stored, yet the profile has a signing key too. It is loaded before the
     rotation so that generation 1 can be compared with it afterwards. */
  SigningKeyHandle* signing = vault_directory_load_owner_signing_key(v, TEXT("work"));
  CHECK(signing != NULL && error_is(""));
  /* The rotation returns the new history itself; the listing that follows must give the same text,
     which shows the change was stored and not just reported. */
  CHECK(history_is(vault_directory_rotate_private_key(v, TEXT("work")), "work",
                   "2:1=retired+retired/16,2=active/16"));
  CHECK(history_is(vault_directory_list_profile_generations(v, TEXT("work")), "work",
                   "2:1=retired+retired/16,2=active/16"));
  /* The first generation's keys stay loadable; the current ones are new. */
  loaded = vault_directory_load_private_key_generation(v, TEXT("work"), 1);
  CHECK(same_bytes(key_contact_private(loaded), key_contact_private(key)));
  key_contact_free(loaded);
  SigningKeyHandle* first_signing =
      vault_directory_load_owner_signing_key_generation(v, TEXT("work"), 1);
  CHECK(same_bytes(key_signing_private(first_signing), key_signing_private(signing)));
  key_signing_free(first_signing);
  SigningKeyHandle* current = vault_directory_load_owner_signing_key(v, TEXT("work"));
  CHECK(!same_bytes(key_signing_private(current), key_signing_private(signing)));
  key_signing_free(current);
  key_signing_free(signing);

  /* Another key for a profile with a history is a rotation's job. */
  ContactKeyHandle* other = key_contact_generate();
  /* The profile now has two generations, so a plain store is refused. The unused key is stored
     later under "home". */
  CHECK(!vault_directory_store_private_key(v, TEXT("work"), other));
  CHECK(
      error_is("invalid operation: profile work has a key history; use rotate_private_key to "
               "replace its key"));

  /* Generations 1 and 2 exist, so 3 is the first number past the end. */
  CHECK(vault_directory_load_private_key_generation(v, TEXT("work"), 3) == NULL);
  CHECK(error_is("tarnel entry not found: vault private key work generation 3"));
  CHECK(vault_directory_load_owner_signing_key_generation(v, TEXT("work"), 9) == NULL);
  CHECK(error_is("tarnel entry not found: vault owner signing key work generation 9"));

  CHECK(vault_directory_delete_private_key(v, TEXT("work")) && error_is(""));
  CHECK(!vault_directory_private_key_exists(v, TEXT("work")) && error_is(""));
  CHECK(vault_directory_load_private_key(v, TEXT("work")) == NULL);
  CHECK(error_is("tarnel entry not found: vault private key work"));
  /* Deleting a profile that is already gone succeeds, so callers need not check for it first. */
  CHECK(vault_directory_delete_private_key(v, TEXT("work")) && error_is(""));
  CHECK(string_list_is(vault_directory_list_private_keys(v), ""));

  /* The vault survives closing: a new handle sees what the last one committed. */
  CHECK(vault_directory_store_private_key(v, TEXT("home"), other));
  /* The handle is released before the vault is opened again, so the name found next has to come
     from the directory and not from this handle. */
  vault_directory_free(v);
  v = open_vault();
  CHECK(string_list_is(vault_directory_list_private_key_names(v), "home"));
  CHECK(vault_directory_delete_private_key(v, TEXT("home")));
  vault_directory_free(v);
  key_contact_free(other);
  key_contact_free(key);
}

static void test_emails_and_restores_of_profiles(void) {
  VaultDirectoryHandle* v = open_vault();
  ContactKeyHandle* key = key_contact_generate();
  SigningKeyHandle* signing = key_signing_generate();
  TarnelBuffer email;
  int ok = 0;

  /* Writing an e-mail needs an existing profile, but reading one for the same missing name, just
     below, is a success with an empty answer. */
  CHECK(!vault_directory_store_profile_email(v, TEXT("p"), TEXT("p@example.org")));
  CHECK(error_is("tarnel entry not found: vault private key p"));
  /* No e-mail: the OptionalString is all defaults, an empty payload. */
  email = vault_directory_profile_email(v, TEXT("p"));
  CHECK(email.len == TARNEL_ENVELOPE_HEADER_LEN && error_is(""));
  buffer_free(email.ptr, email.len);

  /* A NULL signing key is accepted here, and overwrite may be false because the name is still
     free. The next call differs in that the profile exists, and is refused. */
  CHECK(vault_directory_restore_private_key(v, TEXT("p"), key, NULL, false) && error_is(""));
  CHECK(!vault_directory_restore_private_key(v, TEXT("p"), key, signing, false));
  CHECK(error_is("tarnel entry already exists: vault profile p"));
  /* Gives the overwriting restore below an e-mail to remove; without it the later empty answer
     would prove nothing. */
  CHECK(vault_directory_store_profile_email(v, TEXT("p"), TEXT("p@example.org")));
  email = vault_directory_profile_email(v, TEXT("p"));
  {
    WireSpan payload = wire_payload(email, &ok);
    WireField f;
    int present = 0, value = 0;
    while (ok && wire_next(&payload, &f)) {
      /* Field 1 is the presence flag and field 2 the text; both must arrive, so a value without
         its flag fails. */
      if (f.number == 1) present = f.value == 1;
      if (f.number == 2) value = wire_text_is(f.bytes, "p@example.org");
    }
    CHECK(ok && present && value);
  }
  buffer_free(email.ptr, email.len);

  /* Restored over with overwrite: the given signing key, generation 1 alone, no e-mail. */
  CHECK(vault_directory_restore_private_key(v, TEXT("p"), key, signing, true) && error_is(""));
  email = vault_directory_profile_email(v, TEXT("p"));
  CHECK(email.len == TARNEL_ENVELOPE_HEADER_LEN);
  buffer_free(email.ptr, email.len);
  SigningKeyHandle* stored = vault_directory_load_owner_signing_key(v, TEXT("p"));
  CHECK(same_bytes(key_signing_private(stored), key_signing_private(signing)));
  key_signing_free(stored);
  /* The overwrite starts a new history at generation 1 instead of adding a second one. */
  CHECK(history_is(vault_directory_list_profile_generations(v, TEXT("p")), "p", "1:1=active/16"));

  /* Unlike the signing key, the contact key is required, even with overwrite set. */
  CHECK(!vault_directory_restore_private_key(v, TEXT("p"), NULL, signing, true));
  CHECK(error_is("invalid profile input"));
  /* The byte 0xff never occurs in UTF-8, so this is refused as text although the profile exists. */
  CHECK(!vault_directory_store_profile_email(v, TEXT("p"), (const uint8_t*)"\xff", 1));
  CHECK(error_is("invalid profile input"));
  key_signing_free(signing);
  key_contact_free(key);
  vault_directory_free(v);
}

static void test_contacts_are_kept_by_name(void) {
  VaultDirectoryHandle* v = open_vault();
  ContactKeyHandle* pair = key_contact_generate();
  /* The exported record serves twice: the public handle is built from it, and the contact listing
     is compared with it byte for byte. It is therefore freed only at the end. */
  TarnelBuffer record = key_contact_public(pair);
  ContactPublicKeyHandle* pub = key_contact_public_from_bytes(record.ptr, record.len);
  SigningKeyHandle* signing = key_signing_generate();
  TarnelBuffer signing_record = key_signing_public(signing);
  SigningPublicKeyHandle* signing_pub =
      key_signing_public_from_bytes(signing_record.ptr, signing_record.len);

  CHECK(!vault_directory_contact_exists(v, TEXT("bob")) && error_is(""));
  CHECK(vault_directory_store_contact(v, TEXT("bob"), pub) && error_is(""));
  /* Refused by name alone: the key is the same one that is already stored. */
  CHECK(!vault_directory_store_contact(v, TEXT("bob"), pub));
  CHECK(error_is("tarnel entry already exists: /contacts/bob.pub"));
  CHECK(vault_directory_contact_exists(v, TEXT("bob")) && error_is(""));
  /* Ann gets a signing key and no contact key, so the listings below, which must show bob alone,
     also prove that such an entry is not listed as a contact. */
  CHECK(vault_directory_store_contact_signing_key(v, TEXT("ann"), signing_pub));
  CHECK(string_list_is(vault_directory_list_contact_names(v), "bob"));
  {
    TarnelBuffer list = vault_directory_list_contacts(v);
    int ok = 0, contacts = 0, name = 0, key = 0;
    WireSpan payload = wire_payload(list, &ok);
    WireField f;
    /* Counts the entries as well as matching them, because name and key hold only the result of
       the last entry seen. */
    while (ok && wire_next(&payload, &f)) {
      WireSpan c = f.bytes;
      WireField cf;
      ++contacts;
      while (wire_next(&c, &cf)) {
        if (cf.number == 1) name = wire_text_is(cf.bytes, "bob");
        if (cf.number == 2)
          key = cf.bytes.len == record.len && memcmp(cf.bytes.ptr, record.ptr, record.len) == 0;
      }
    }
    CHECK(ok && contacts == 1 && name && key);
    buffer_free(list.ptr, list.len);
  }
  ContactPublicKeyHandle* loaded = vault_directory_load_contact(v, TEXT("bob"));
  CHECK(loaded != NULL && error_is(""));
  SigningPublicKeyHandle* loaded_signing = vault_directory_load_contact_signing_key(v, TEXT("ann"));
  CHECK(loaded_signing != NULL && error_is(""));
  key_signing_public_free(loaded_signing);
  CHECK(vault_directory_delete_contact(v, TEXT("bob")) && error_is(""));
  /* The handle loaded before the deletion is still owned by this test and is freed below; only the
     stored record is gone. */
  CHECK(vault_directory_load_contact(v, TEXT("bob")) == NULL);
  CHECK(error_is("tarnel entry not found: /contacts/bob.pub"));
  /* Bob never had a signing key. The message names a separate .signing.pub entry, so the two kinds
     of key are looked up apart. */
  CHECK(vault_directory_load_contact_signing_key(v, TEXT("bob")) == NULL);
  CHECK(error_is("tarnel entry not found: /contacts/bob.signing.pub"));

  key_contact_public_free(loaded);
  key_signing_public_free(signing_pub);
  key_signing_free(signing);
  buffer_free(signing_record.ptr, signing_record.len);
  key_contact_public_free(pub);
  buffer_free(record.ptr, record.len);
  key_contact_free(pair);
  vault_directory_free(v);
}

/* A KnownTarnelList or AccessSlotLabelList rendered as "text@number,..." (path or label, and
 * slot id; 0 for a known tarnel), each entry's id checked against id. */
static int entries_are(TarnelBuffer buffer, const uint8_t* id, uint32_t text_field,
                       const char* expected) {
  /* text_field also selects the layout. With 2, field 2 is the path and field 3 the time; with 3,
     field 2 is the slot id, field 3 the label and field 4 the time. */
  char out[512] = "";
  int ok = 0;
  WireSpan payload = wire_payload(buffer, &ok);
  WireField f;
  while (ok && wire_next(&payload, &f)) {
    WireSpan e = f.bytes;
    WireField ef;
    char text[100] = "";
    unsigned long long slot = 0;
    int id_ok = 0, time_ok = 0;
    while (wire_next(&e, &ef)) {
      if (ef.number == 1) id_ok = ef.bytes.len == 16 && memcmp(ef.bytes.ptr, id, 16) == 0;
      if (ef.number == text_field && ef.bytes.len < sizeof text)
        memcpy(text, ef.bytes.ptr, ef.bytes.len), text[ef.bytes.len] = '\0';
      /* Read only for slot labels, since field 2 of a known tarnel is its path; there the slot
         stays 0 and prints as "@0". */
      if (text_field == 3 && ef.number == 2) slot = ef.value;
      if ((text_field == 2 && ef.number == 3) || (text_field == 3 && ef.number == 4))
        time_ok = ef.value > 0;
    }
    /* One entry with a wrong id, or with a missing or zero time, fails the whole list. It is still
       rendered below for the message. */
    if (!id_ok || !time_ok) ok = 0;
    char one[128];
    /* Every entry contains "@", so out is non-empty after the first one even if its label is
       empty: "@9" is followed by ",a@2". */
    snprintf(one, sizeof one, "%s%s@%llu", out[0] ? "," : "", text, slot);
    strcat(out, one);
  }
  buffer_free(buffer.ptr, buffer.len);
  if (ok && strcmp(out, expected) == 0) return 1;
  fprintf(stderr, "  entries are \"%s\", expected \"%s\"\n", out, expected);
  return 0;
}

static void test_known_tarnels_labels_and_passwords(void) {
  VaultDirectoryHandle* v = open_vault();
  TarnelBuffer none;
  TarnelBuffer password;

  /* The same id is remembered at two paths, so the path tells the entries apart. They are stored
     as b then a and must be listed in path order. */
  CHECK(vault_directory_remember_tarnel(v, kId, 16, TEXT("/t/b.tnlx")) && error_is(""));
  CHECK(vault_directory_remember_tarnel(v, kId, 16, TEXT("/t/a.tnlx")));
  CHECK(entries_are(vault_directory_list_known_tarnels(v), kId, 2, "/t/a.tnlx@0,/t/b.tnlx@0"));
  CHECK(vault_directory_forget_tarnel(v, TEXT("/t/b.tnlx")) && error_is(""));
  /* Forgetting a path that was never remembered is a success and leaves the list alone. */
  CHECK(vault_directory_forget_tarnel(v, TEXT("/never")) && error_is(""));
  CHECK(entries_are(vault_directory_list_known_tarnels(v), kId, 2, "/t/a.tnlx@0"));

  /* The slots go in as 1, 7, 2 and 9 to show that the order of storing does not matter: the list
     is sorted by label and then by slot, giving "@9,a@2,a@7,b@1". */
  CHECK(vault_directory_remember_access_slot_label(v, kId, 16, 1, TEXT("b")) && error_is(""));
  CHECK(vault_directory_remember_access_slot_label(v, kId, 16, 7, TEXT("a")));
  CHECK(vault_directory_remember_access_slot_label(v, kId, 16, 2, TEXT("a")));
  /* A NULL label with length 0 is the empty label. */
  CHECK(vault_directory_remember_access_slot_label(v, kId, 16, 9, NULL, 0) && error_is(""));
  CHECK(entries_are(vault_directory_list_access_slot_labels(v, kId, 16), kId, 3, "@9,a@2,a@7,b@1"));
  /* Two slots may share a label, so a search returns a list and not a single slot. */
  CHECK(entries_are(vault_directory_find_access_slot_labels(v, kId, 16, TEXT("a")), kId, 3,
                    "a@2,a@7"));
  /* Forgets by slot and not by label, so "a" must remain on slot 2. */
  CHECK(vault_directory_forget_access_slot_label(v, kId, 16, 7) && error_is(""));
  CHECK(entries_are(vault_directory_list_access_slot_labels(v, kId, 16), kId, 3, "@9,a@2,b@1"));
  CHECK(entries_are(vault_directory_list_access_slot_labels(v, kOtherId, 16), kOtherId, 3, ""));
  /* A label bound to its slot's digest replaces the slot's label; the digest is 32 bytes. */
  CHECK(!vault_directory_remember_access_slot_label_for_slot(v, kId, 16, 2, kId, 16, TEXT("c")) &&
        error_is("slot digest must be 32 bytes"));
  /* The refused call before this one passed 16 bytes as the digest. With 32 bytes slot 2 changes
     from "a" to "c", which moves it from before "b@1" to after it in the next list. */
  CHECK(
      vault_directory_remember_access_slot_label_for_slot(v, kId, 16, 2, kDigest, 32, TEXT("c")) &&
      error_is(""));
  CHECK(entries_are(vault_directory_list_access_slot_labels(v, kId, 16), kId, 3, "@9,b@1,c@2"));

  /* Nothing remembered: {NULL, 0} with an empty last error. */
  none = vault_directory_remembered_password(v, kId, 16);
  CHECK(none.ptr == NULL && none.len == 0 && error_is(""));
  CHECK(vault_directory_remember_password(v, kId, 16, TEXT("tarnel pw")) && error_is(""));
  password = vault_directory_remembered_password(v, kId, 16);
  /* The password comes back as its 9 raw bytes, without the envelope header that the message
     buffers have. */
  CHECK(password.len == 9 && memcmp(password.ptr, "tarnel pw", 9) == 0 && error_is(""));
  buffer_free(password.ptr, password.len);
  /* 0xc3 opens a two-byte UTF-8 sequence, and with a length of 1 the second byte is missing. */
  CHECK(!vault_directory_remember_password(v, kId, 16, (const uint8_t*)"\xc3", 1));
  CHECK(error_is("invalid input: password must be UTF-8 text"));
  /* NULL is refused only together with a non-zero length; NULL with length 0 is the empty
     password. */
  CHECK(!vault_directory_remember_password(v, kId, 16, NULL, 3));
  CHECK(error_is("password pointer is null"));
  /* The empty password is a password. */
  CHECK(vault_directory_remember_password(v, kOtherId, 16, NULL, 0) && error_is(""));
  password = vault_directory_remembered_password(v, kOtherId, 16);
  /* The pointer is what separates an empty password from none at all, since the length is 0 in
     both cases. */
  CHECK(password.ptr != NULL && password.len == 0 && error_is(""));
  buffer_free(password.ptr, password.len);
  vault_directory_free(v);
}

static void test_refusals_name_their_argument_and_change_nothing(void) {
  /* Uses its own vault, so the empty lists at the end speak only for the refused calls here and
     not for records of earlier tests. */
  VaultDirectoryHandle* v = open_vault_named("refusals");
  ContactKeyHandle* key = key_contact_generate();
  TarnelBuffer b;

  /* A null handle is reported in the form of each return type: false, a buffer with a null
     pointer, or a NULL handle, with the same message. */
  CHECK(!vault_directory_contact_exists(NULL, TEXT("bob")) && error_is("vault handle is null"));
  CHECK(!vault_directory_store_private_key(NULL, TEXT("a"), key) &&
        error_is("vault handle is null"));
  b = vault_directory_list_known_tarnels(NULL);
  CHECK(b.ptr == NULL && error_is("vault handle is null"));
  CHECK(vault_directory_load_contact(NULL, TEXT("a")) == NULL && error_is("vault handle is null"));

  CHECK(!vault_directory_store_private_key(v, (const uint8_t*)"\xff", 1, key));
  CHECK(error_is("invalid vault name"));
  CHECK(!vault_directory_store_private_key(v, TEXT("a"), NULL));
  CHECK(error_is("contact key handle is null"));
  /* "a b" is valid text, so it passes the check that refused 0xff and fails the rule on allowed
     characters, which has its own message. */
  CHECK(!vault_directory_store_private_key(v, TEXT("a b"), key) && error_is(kBadName));
  CHECK(!vault_directory_private_key_exists(v, TEXT("a b")) && error_is(kBadName));
  CHECK(!vault_directory_private_key_exists(v, NULL, 1) && error_is("invalid vault name"));
  b = vault_directory_rotate_private_key(v, NULL, 2);
  CHECK(b.ptr == NULL && error_is("invalid profile name"));
  b = vault_directory_profile_email(v, (const uint8_t*)"\xc3", 1);
  CHECK(b.ptr == NULL && error_is("invalid profile name"));
  CHECK(vault_directory_load_owner_signing_key(v, NULL, 1) == NULL);
  CHECK(error_is("invalid profile name"));
  /* The same null name gives a different message here than in the call without a generation, so
     the expected texts belong to each function and cannot be shared. */
  CHECK(vault_directory_load_owner_signing_key_generation(v, NULL, 1, 1) == NULL);
  CHECK(error_is("invalid vault name"));
  CHECK(!vault_directory_store_contact(v, TEXT("c"), NULL) && error_is("invalid contact input"));
  CHECK(!vault_directory_store_contact_signing_key(v, TEXT("c"), NULL));
  CHECK(error_is("invalid signing contact input"));
  CHECK(vault_directory_load_contact_signing_key(v, NULL, 1) == NULL);
  CHECK(error_is("invalid contact name"));
  CHECK(!vault_directory_remember_tarnel(v, kId, 15, TEXT("/t")));
  CHECK(error_is("tarnel id must be 16 bytes"));
  /* A zero length gets the same refusal as 15, so an empty id is not taken to mean that no id was
     given. */
  CHECK(!vault_directory_remember_tarnel(v, kId, 0, TEXT("/t")));
  CHECK(error_is("tarnel id must be 16 bytes"));
  CHECK(!vault_directory_remember_tarnel(v, NULL, 16, TEXT("/t")));
  CHECK(error_is("tarnel id pointer is null"));
  CHECK(!vault_directory_remember_tarnel(v, kId, 16, NULL, 1) && error_is("invalid tarnel path"));
  CHECK(!vault_directory_forget_tarnel(v, (const uint8_t*)"\xff", 1));
  CHECK(error_is("invalid tarnel path"));
  CHECK(!vault_directory_remember_access_slot_label(v, kId, 16, 1, (const uint8_t*)"\xff", 1));
  CHECK(error_is("invalid slot label"));
  b = vault_directory_find_access_slot_labels(v, kId, 17, TEXT("a"));
  CHECK(b.ptr == NULL && error_is("tarnel id must be 16 bytes"));
  b = vault_directory_remembered_password(v, NULL, 16);
  CHECK(b.ptr == NULL && error_is("tarnel id pointer is null"));
  /* None of it reached the vault. */
  CHECK(string_list_is(vault_directory_list_private_keys(v), ""));
  /* The refused calls cover profiles, contacts and known tarnels, so each of these lists is read
     back. */
  CHECK(string_list_is(vault_directory_list_contact_names(v), ""));
  CHECK(entries_are(vault_directory_list_known_tarnels(v), kId, 2, ""));
  key_contact_free(key);
  vault_directory_free(v);
}

static void test_opening_refuses_bad_input_before_touching_anything(void) {
  char nul_path[320];
  struct stat st;
  size_t len;
  CHECK(vault_directory_open(NULL, 3, TEXT("pw")) == NULL && error_is("invalid vault input"));
  CHECK(vault_directory_open((const uint8_t*)"\xff", 1, TEXT("pw")) == NULL);
  CHECK(error_is("invalid vault input"));
  /* A null password is reported as bad vault input, while a password that is not UTF-8 has its own
     message, checked next. */
  CHECK(vault_directory_open(TEXT(vault_dir), NULL, 2) == NULL && error_is("invalid vault input"));
  CHECK(vault_directory_open(TEXT(vault_dir), (const uint8_t*)"\xff", 1) == NULL);
  CHECK(error_is("invalid input: password must be UTF-8 text"));
  /* A NUL byte would cut the path short: nothing is made at the shorter name. */
  len = (size_t)snprintf(nul_path, sizeof nul_path, "%s/cut", scratch);
  /* snprintf returns the length without its terminator, so this keeps a NUL inside the path and
     steps past it. With "/tmp/x/cut" len goes from 10 to 11, "rest" follows, and 15 bytes are
     passed. */
  nul_path[len++] = '\0';
  memcpy(nul_path + len, "rest", 4);
  CHECK(vault_directory_open((const uint8_t*)nul_path, len + 4, TEXT("pw")) == NULL);
  CHECK(error_is("io error: vault directory path contains a NUL byte"));
  /* stat stops at the inner NUL and so looks at exactly the shortened name, which must not exist. */
  CHECK(stat(nul_path, &st) != 0);
  /* A wrong password opens nothing. */
  CHECK(vault_directory_open(TEXT(vault_dir), TEXT("wrong")) == NULL);
  /* Asks only that there is a message, without fixing its wording. */
  CHECK(buffer_last_error()[0] != '\0');
  /* Freeing a null handle must be harmless, as callers may pass on the result of a failed open. */
  vault_directory_free(NULL);
}

int main(void) {
  char agent_dir[320];
  const char* tmp = getenv("TMPDIR");
  /* mkdtemp needs the six X characters at the end and replaces them in place, so scratch then
     holds the real directory name. */
  snprintf(scratch, sizeof scratch, "%s/tarnel-c-vault-XXXXXX", tmp != NULL ? tmp : "/tmp");
  /* Exit status 2 means the scratch directory could not be made, as opposed to 1 for failed
     checks. */
  if (mkdtemp(scratch) == NULL) return 2;
  snprintf(vault_dir, sizeof vault_dir, "%s/vault", scratch);
  /* A private agent directory: no agent of the user's is reached. */
  snprintf(agent_dir, sizeof agent_dir, "%s/agent", scratch);
  /* Set before the first vault call, and the final 1 replaces a value inherited from the
     environment. */
  setenv("TARNEL_SESSION_AGENT_DIR", agent_dir, 1);

  /* The order matters: the first four tests share one vault, and the last one needs vault_dir to
     name a vault that already exists so that the wrong password is tried on it. */
  test_profiles_are_stored_rotated_and_deleted();
  test_emails_and_restores_of_profiles();
  test_contacts_are_kept_by_name();
  test_known_tarnels_labels_and_passwords();
  test_refusals_name_their_argument_and_change_nothing();
  test_opening_refuses_bad_input_before_touching_anything();

  /* FTW_DEPTH visits the contents before their directory, so each directory is empty when its turn
     comes. FTW_PHYS does not follow symbolic links, so the walk stays inside scratch. */
  nftw(scratch, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  printf("%d checks passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
