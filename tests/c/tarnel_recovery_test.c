/* The recovery exports as a host sees them through libtarnel.so: the analysis of an image in
 * memory, of a file and of a handle's own image, its text, and the salvage of an image into
 * a new tarnel, with their argument checks. */
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "check.h"
#include "tarnel/tarnel.h"
#include "wire.h"

/* Checks the recovery calls against images built on the spot. The main function makes one
   committed sample image and one signing key and lends both to the tests, so a test that needs
   damage works on its own copy and leaves the shared bytes alone. The password tests build their
   own tarnels and write them to temporary files. Results come back as wire messages, which small
   readers here search by field number. Failures are judged by the last error text, which has to be
   read before another library call replaces it. */
#define TEXT(s) (const uint8_t*)(s), strlen(s)

/* Twenty bytes are given and C fills the other twelve with zero. Scans and salvages must pass this
   same array, since the sample image is created under it. */
static const uint8_t kKey[32] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3, 8, 4};
/* 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte, so the text is
   malformed. There is no terminator: pass it with sizeof, not through TEXT. */
static const uint8_t kBadUtf8[] = {'a', 0xC3, 0x28};
static const char kInvalidInput[] = "invalid recovery input";
static const char kShortKey[] = "invalid key material: content key must be at least 16 bytes";
static const char kNullHandle[] = "tarnel handle is null";

/* RecoveryReport fields. */
enum {
  /* Field numbers within the report message. This one repeats, once per entry, and holds a nested
     message; the others are read as plain numbers. */
  kEntries = 1,
  kIntact = 2,
  kPartial = 3,
  kCorrupt = 4,
  kLatest = 5,
  kVariablesRecovered = 6
};

/* The match is exact, so an empty text asserts that the last call left no error. On a mismatch
   both texts are printed, because CHECK sees only the 0. */
static int error_is(const char* text) {
  if (strcmp(buffer_last_error(), text) == 0) return 1;
  fprintf(stderr, "  last error is \"%s\", expected \"%s\"\n", buffer_last_error(), text);
  return 0;
}

/* Whether a buffer holds the text anywhere. */
static int holds(TarnelBuffer b, const char* text) {
  size_t n = strlen(text), i;
  /* Adding on the left keeps the unsigned arithmetic from wrapping when the text is longer than
     the buffer: with n = 7 and a length of 3, 7 <= 3 fails at once, while 3 - 7 would be huge. */
  for (i = 0; i + n <= b.len; ++i) {
    if (memcmp(b.ptr + i, text, n) == 0) return 1;
  }
  return 0;
}

static void free_buffer(TarnelBuffer b) {
  buffer_free(b.ptr, b.len);
}

/* The span is passed by value, so reading on moves only the local copy and the caller can search
   the same message again. The first match wins. An absent field gives 0, so a check for 0 also
   holds when the field was left out as a default. */
static uint64_t field_value(WireSpan message, uint32_t number) {
  WireField f;
  while (wire_next(&message, &f)) {
    if (f.number == number) return f.value;
  }
  return 0;
}

/* The paths of the report's entries, joined by spaces. */
static void entry_paths(WireSpan report, char* out, size_t cap) {
  WireField f;
  out[0] = '\0';
  while (wire_next(&report, &f)) {
    WireSpan entry = f.bytes;
    WireField g;
    if (f.number != kEntries) continue;
    while (wire_next(&entry, &g)) {
      /* The 2 leaves room for the separating space and the terminator. A path that does not fit is
         dropped: with 250 characters held, a cap of 256 and a path of 4, 256 < 256 fails. The
         caller's comparison then shows the gap. */
      if (g.number == 1 && strlen(out) + g.bytes.len + 2 < cap) {
        if (out[0] != '\0') strcat(out, " ");
        /* The path bytes carry their own length and need no terminator; strncat stops at that
           length and adds one. */
        strncat(out, (const char*)g.bytes.ptr, g.bytes.len);
      }
    }
  }
}

/* A committed image holding a directory, two files and a symlink. */
static TarnelBuffer sample_image(SigningKeyHandle* signer) {
  TarnelHandle* t = tarnel_create_with_signing_key(kKey, sizeof kKey, signer);
  /* Static, so that 300000 bytes stay off the stack. */
  static uint8_t big[300000];
  size_t i;
  TarnelBuffer image;
  /* The first term alone repeats every 256 bytes; the second adds one for every 512, so
     neighbouring blocks differ. Byte 0 is 0, while byte 512 is 3584 + 1, which is 1 after the
     cast. */
  for (i = 0; i < sizeof big; ++i)
    big[i] = (uint8_t)(i * 7 + (i >> 9));
  CHECK(t != NULL);
  CHECK(tarnel_create_dir(t, TEXT("/d"), false));
  /* TEXT expands to two arguments, the pointer and the length, which is why these calls look one
     argument short. */
  CHECK(tarnel_add_file(t, TEXT("/d/a"), TEXT("small"), false));
  CHECK(tarnel_add_file(t, TEXT("/b"), big, sizeof big, false));
  CHECK(tarnel_add_symlink(t, TEXT("/l"), TEXT("/d/a"), false));
  CHECK(tarnel_commit(t));
  /* This must follow the commit, since uncommitted changes do not reach the image. The buffer
     outlives the handle and belongs to the caller. */
  image = tarnel_to_bytes(t);
  tarnel_free(t);
  return image;
}

static void scanning_an_image_in_memory(TarnelBuffer image) {
  int ok;
  char paths[256];
  TarnelBuffer report = tarnel_recovery_scan(image.ptr, image.len, kKey, sizeof kKey);
  WireSpan m = wire_payload(report, &ok);
  CHECK(ok);
  CHECK(error_is(""));
  /* The directory and the symlink count as intact entries beside the two files, which makes four. */
  CHECK(field_value(m, kIntact) == 4);
  CHECK(field_value(m, kPartial) == 0);
  CHECK(field_value(m, kCorrupt) == 0);
  CHECK(field_value(m, kLatest) == 1);
  CHECK(field_value(m, kVariablesRecovered) == 1);
  entry_paths(m, paths, sizeof paths);
  /* The entries come in path order, not in the order they were added, which was /d, /d/a, /b, /l. */
  CHECK(strcmp(paths, "/b /d /d/a /l") == 0);
  {
    /* Each entry as listing gives it: path, kind plus one, size, permission bits. */
    WireField f, g;
    WireSpan all = m, entry;
    /* The empty loop stops with f on the first entry. That is /b, by the order just checked. */
    while (wire_next(&all, &f) && f.number != kEntries) {
    }
    entry = f.bytes;
    /* Reading the path advances entry, so the checks below start again from f.bytes. */
    CHECK(wire_next(&entry, &g) && g.number == 1 && wire_text_is(g.bytes, "/b"));
    /* A regular file is kind 0, sent as 1, which keeps it apart from a missing field. */
    CHECK(field_value(f.bytes, 2) == 1);
    CHECK(field_value(f.bytes, 3) == 300000);
    CHECK(field_value(f.bytes, 4) == 0600);
  }
  free_buffer(report);

  /* With a damaged header the image still reads (its id bytes stand), but not as the header's
   * latest. */
  {
    /* The sample image is shared with the tests that follow, so the damage goes into a copy. */
    uint8_t* damaged = malloc(image.len);
    memcpy(damaged, image.ptr, image.len);
    /* Flipping every bit guarantees a changed byte, whatever it held before. */
    damaged[5] ^= 0xff;
    report = tarnel_recovery_scan(damaged, image.len, kKey, sizeof kKey);
    m = wire_payload(report, &ok);
    CHECK(ok);
    CHECK(field_value(m, kIntact) == 4);
    CHECK(field_value(m, kLatest) == 0);
    free_buffer(report);
    free(damaged);
  }
  /* An empty image is an empty report: every field at its default. */
  report = tarnel_recovery_scan(NULL, 0, kKey, sizeof kKey);
  m = wire_payload(report, &ok);
  CHECK(ok && m.len == 0);
  free_buffer(report);
}

static void scanning_refuses_bad_arguments(TarnelBuffer image) {
  TarnelBuffer report = tarnel_recovery_scan(image.ptr, image.len, NULL, 32);
  CHECK(report.ptr == NULL && error_is(kInvalidInput));
  /* NULL is refused here because the length is 10; with length 0 it stands for an empty image and
     is accepted. */
  report = tarnel_recovery_scan(NULL, 10, kKey, sizeof kKey);
  CHECK(report.ptr == NULL && error_is(kInvalidInput));
  /* 15 is one byte below the minimum. */
  report = tarnel_recovery_scan(image.ptr, image.len, kKey, 15);
  CHECK(report.ptr == NULL && error_is(kShortKey));
  report = tarnel_recovery_scan_path(kBadUtf8, sizeof kBadUtf8, kKey, sizeof kKey);
  CHECK(report.ptr == NULL && error_is(kInvalidInput));
  report = tarnel_recovery_scan_path(TEXT("/tmp/x"), NULL, 1);
  CHECK(report.ptr == NULL && error_is(kInvalidInput));
  /* The short key is reported whether or not /tmp/x exists, so the arguments must be judged before
     the file is opened. */
  report = tarnel_recovery_scan_path(TEXT("/tmp/x"), kKey, 0);
  CHECK(report.ptr == NULL && error_is(kShortKey));
}

static void scanning_a_file(TarnelBuffer image) {
  /* An array, not a pointer to a literal, because mkstemp writes the chosen name over the X's. */
  char path[] = "/tmp/tarnel-recovery-XXXXXX";
  int fd = mkstemp(path);
  int ok;
  TarnelBuffer from_file, from_memory;
  CHECK(fd >= 0);
  CHECK(write(fd, image.ptr, image.len) == (ssize_t)image.len);
  close(fd);
  from_file = tarnel_recovery_scan_path(TEXT(path), kKey, sizeof kKey);
  from_memory = tarnel_recovery_scan(image.ptr, image.len, kKey, sizeof kKey);
  wire_payload(from_file, &ok);
  CHECK(ok);
  /* Comparing the lengths first keeps memcmp inside both buffers. Equal bytes mean that reading
     from a file changes nothing in the report. */
  CHECK(from_file.len == from_memory.len &&
        memcmp(from_file.ptr, from_memory.ptr, from_file.len) == 0);
  free_buffer(from_file);
  free_buffer(from_memory);
  /* With the file gone, the same path serves for the unreadable case below. */
  unlink(path);

  /* A file that cannot be read is its read error, never a report. */
  from_file = tarnel_recovery_scan_path(TEXT(path), kKey, sizeof kKey);
  CHECK(from_file.ptr == NULL);
  CHECK(strncmp(buffer_last_error(), "io error: ", 10) == 0);
  /* A directory exists but has no bytes to read as a file. Only the presence of an error is
     checked, not its text. */
  from_file = tarnel_recovery_scan_path(TEXT("/tmp"), kKey, sizeof kKey);
  CHECK(from_file.ptr == NULL && buffer_last_error()[0] != '\0');
}

static void the_report_of_a_handle(TarnelBuffer image) {
  TarnelHandle* t = tarnel_open(image.ptr, image.len, kKey, sizeof kKey);
  TarnelBuffer report, scanned, text;
  CHECK(t != NULL);
  /* The handle was opened from these bytes and not changed since, so its report must equal a scan
     of them byte for byte. */
  report = tarnel_recovery_report(t);
  scanned = tarnel_recovery_scan(image.ptr, image.len, kKey, sizeof kKey);
  CHECK(report.len == scanned.len && memcmp(report.ptr, scanned.ptr, report.len) == 0);
  free_buffer(report);
  free_buffer(scanned);

  /* The flag asks for the list of intact entries and the number caps it: with four intact and a
     cap of 1, /b is listed and three are counted as omitted. */
  text = tarnel_recovery_report_render(t, true, 1);
  CHECK(error_is(""));
  {
    /* The text is pinned from both ends. What follows "sequence " belongs to the particular
       commit, so it is left out of both expected pieces. */
    const char* want =
        "Recovery report\n\nSummary:\n  Intact files: 4\n  Partial files: 0\n"
        "  Corrupt records: 0\n  Latest TOC: intact\n  Variables: 0 (recovered)\n"
        "  Forms: 0 definitions, 0 items (recovered)\n  Newest commit: sequence ";
    const char* trees =
        "\n  Contents tree: from the newest commit\n  Variable tree: from the newest commit\n"
        "  Form tree: from the newest commit\n\nIntact:\n  /b\n"
        "  ... 3 more intact files omitted\n";
    CHECK(text.len > strlen(want) && memcmp(text.ptr, want, strlen(want)) == 0);
    /* The length test comes first, so that the subtraction below cannot wrap. */
    CHECK(text.len > strlen(trees) &&
          memcmp(text.ptr + text.len - strlen(trees), trees, strlen(trees)) == 0);
  }
  free_buffer(text);
  /* A cap of 0 means no limit: /l, the last of the paths, is listed. */
  text = tarnel_recovery_report_render(t, true, 0);
  CHECK(holds(text, "  /l\n"));
  free_buffer(text);
  /* The colon matters in this search: the summary still says "Intact files:", and only the list's
     heading is "Intact:". */
  text = tarnel_recovery_report_render(t, false, 0);
  CHECK(text.len > 0 && !holds(text, "Intact:"));
  free_buffer(text);
  tarnel_free(t);

  CHECK(tarnel_recovery_report(NULL).ptr == NULL && error_is(kNullHandle));
  CHECK(tarnel_recovery_report_render(NULL, true, 0).ptr == NULL && error_is(kNullHandle));
}

static void salvaging_an_image(TarnelBuffer image, SigningKeyHandle* signer) {
  uint8_t* damaged = malloc(image.len);
  TarnelHandle* salvaged;
  TarnelBuffer content, slots, id, original_id;
  /* Opened from the undamaged bytes, to give the id that the salvaged tarnel must keep. */
  TarnelHandle* original = tarnel_open(image.ptr, image.len, kKey, sizeof kKey);
  int ok;
  memcpy(damaged, image.ptr, image.len);
  damaged[5] ^= 0xff; /* the header's magic */
  salvaged = tarnel_recovery_salvage(damaged, image.len, kKey, sizeof kKey, signer);
  CHECK(salvaged != NULL);
  CHECK(error_is(""));
  content = tarnel_get_file(salvaged, TEXT("/d/a"));
  CHECK(content.len == 5 && memcmp(content.ptr, "small", 5) == 0);
  free_buffer(content);
  content = tarnel_get_symlink_target(salvaged, TEXT("/l"));
  CHECK(content.len == 4 && memcmp(content.ptr, "/d/a", 4) == 0);
  free_buffer(content);
  slots = tarnel_list_key_slots(salvaged);
  /* The call on the left of && finishes before ok is read, so ok is already set. An empty payload
     means no key slots: this salvage was given a raw key. */
  CHECK(wire_payload(slots, &ok).len == 0 && ok);
  free_buffer(slots);
  id = tarnel_id(salvaged);
  original_id = tarnel_id(original);
  CHECK(id.len == 16 && original_id.len == 16 && memcmp(id.ptr, original_id.ptr, 16) == 0);
  free_buffer(id);
  free_buffer(original_id);
  tarnel_free(salvaged);

  /* The same from a file, read in pieces; a file that cannot be read is its error. */
  {
    char path[] = "/tmp/tarnel-salvage-XXXXXX";
    int fd = mkstemp(path);
    CHECK(fd >= 0);
    CHECK(write(fd, damaged, image.len) == (ssize_t)image.len);
    close(fd);
    salvaged = tarnel_recovery_salvage_path(TEXT(path), kKey, sizeof kKey, signer);
    CHECK(salvaged != NULL && error_is(""));
    content = tarnel_get_file(salvaged, TEXT("/d/a"));
    CHECK(content.len == 5 && memcmp(content.ptr, "small", 5) == 0);
    free_buffer(content);
    /* Removing the source also frees its name for the write below, which refuses a file that
       exists. */
    unlink(path);
    /* Written out piece by piece: the same bytes as in memory, and never over a file. */
    CHECK(tarnel_write_new_file(salvaged, TEXT(path)));
    {
      TarnelBuffer bytes = tarnel_to_bytes(salvaged);
      /* One byte more than expected, so that a file that is too long shows: fread would then
         return more than bytes.len. */
      uint8_t* read_back = malloc(bytes.len + 1);
      FILE* f = fopen(path, "rb");
      struct stat st;
      CHECK(f != NULL && stat(path, &st) == 0 && (st.st_mode & 0777) == 0600);
      CHECK(f != NULL && fread(read_back, 1, bytes.len + 1, f) == bytes.len &&
            memcmp(read_back, bytes.ptr, bytes.len) == 0);
      if (f != NULL) fclose(f);
      free(read_back);
      free_buffer(bytes);
    }
    /* The file now exists, so the same call that succeeded above must fail. */
    CHECK(!tarnel_write_new_file(salvaged, TEXT(path)));
    CHECK(strstr(buffer_last_error(), "exists") != NULL);
    /* The length is given by hand as 8 to take in the embedded zero byte; TEXT would stop at 6 and
       pass a valid path. */
    CHECK(!tarnel_write_new_file(salvaged, (const uint8_t*)"/tmp/a\0b", 8));
    CHECK(!tarnel_write_new_file(NULL, TEXT(path)) && error_is(kNullHandle));
    tarnel_free(salvaged);
    unlink(path);
    CHECK(tarnel_recovery_salvage_path(TEXT(path), kKey, sizeof kKey, signer) == NULL);
    CHECK(strncmp(buffer_last_error(), "io error: ", 10) == 0);
    /* The file is missing here too, yet the error is about the argument: a NULL signer, like the
       short key below, is caught before the file is read. */
    CHECK(tarnel_recovery_salvage_path(TEXT(path), kKey, sizeof kKey, NULL) == NULL);
    CHECK(error_is(kInvalidInput));
    CHECK(tarnel_recovery_salvage_path(TEXT(path), kKey, 8, signer) == NULL);
    CHECK(error_is(kShortKey));
  }
  tarnel_free(original);
  free(damaged);

  CHECK(tarnel_recovery_salvage(image.ptr, image.len, kKey, sizeof kKey, NULL) == NULL);
  CHECK(error_is(kInvalidInput));
  CHECK(tarnel_recovery_salvage(NULL, 1, kKey, sizeof kKey, signer) == NULL);
  CHECK(error_is(kInvalidInput));
  CHECK(tarnel_recovery_salvage(image.ptr, image.len, NULL, 1, signer) == NULL);
  CHECK(error_is(kInvalidInput));
  CHECK(tarnel_recovery_salvage(image.ptr, image.len, kKey, 8, signer) == NULL);
  CHECK(error_is(kShortKey));
  /* Nothing readable: an empty tarnel, committed. */
  salvaged = tarnel_recovery_salvage(NULL, 0, kKey, sizeof kKey, signer);
  CHECK(salvaged != NULL);
  tarnel_free(salvaged);
}

/* With a password, the key is unlocked from the file's own slots, the file read in pieces. */
static void unlocking_with_a_password(SigningKeyHandle* signer) {
  static const char kPassword[] = "recovery password";
  char path[] = "/tmp/tarnel-recover-password-XXXXXX";
  TarnelHandle* t = tarnel_create_password(TEXT(kPassword));
  TarnelHandle* salvaged;
  TarnelBuffer image, report, content;
  int fd, ok;
  CHECK(t != NULL);
  CHECK(tarnel_add_file(t, TEXT("/kept.txt"), (const uint8_t*)"kept", 4, false));
  CHECK(tarnel_commit(t));
  image = tarnel_to_bytes(t);
  tarnel_free(t);
  /* This image belongs to this function alone, so it can be damaged in place, unlike the shared
     sample. */
  image.ptr[5] ^= 0xff; /* the header's magic: the slots are found in the key directory */
  fd = mkstemp(path);
  CHECK(fd >= 0);
  CHECK(write(fd, image.ptr, image.len) == (ssize_t)image.len);
  close(fd);
  free_buffer(image);

  report = tarnel_recovery_scan_path_password(TEXT(path), TEXT(kPassword));
  CHECK(report.ptr != NULL && error_is(""));
  CHECK(field_value(wire_payload(report, &ok), kIntact) == 1 && ok);
  free_buffer(report);
  report = tarnel_recovery_scan_path_password(TEXT(path), TEXT("not it"));
  CHECK(report.ptr == NULL && buffer_last_error()[0] != '\0');
  /* A password that is not UTF-8 must fail as well, with some error left behind. */
  report = tarnel_recovery_scan_path_password(TEXT(path), kBadUtf8, sizeof kBadUtf8);
  CHECK(report.ptr == NULL && buffer_last_error()[0] != '\0');
  report = tarnel_recovery_scan_path_password(NULL, 1, TEXT(kPassword));
  CHECK(report.ptr == NULL && error_is(kInvalidInput));

  salvaged = tarnel_recovery_salvage_path_password(TEXT(path), TEXT(kPassword), signer);
  CHECK(salvaged != NULL && error_is(""));
  content = tarnel_get_file(salvaged, TEXT("/kept.txt"));
  CHECK(content.len == 4 && memcmp(content.ptr, "kept", 4) == 0);
  free_buffer(content);
  tarnel_free(salvaged);
  CHECK(tarnel_recovery_salvage_path_password(TEXT(path), TEXT("not it"), signer) == NULL);
  CHECK(buffer_last_error()[0] != '\0');
  CHECK(tarnel_recovery_salvage_path_password(TEXT(path), TEXT(kPassword), NULL) == NULL);
  CHECK(error_is(kInvalidInput));
  unlink(path);
  CHECK(tarnel_recovery_salvage_path_password(TEXT(path), TEXT(kPassword), signer) == NULL);
  CHECK(buffer_last_error()[0] != '\0');
}

/* The password still unlocks a tarnel cut short after its newest commit, or lying behind
 * another tarnel: any key directory in the file is tried. */
static void unlocking_a_damaged_file_with_a_password(void) {
  static const char kPassword[] = "recovery password";
  char path[] = "/tmp/tarnel-recover-damaged-XXXXXX";
  TarnelHandle* t = tarnel_create_password(TEXT(kPassword));
  TarnelHandle* other = tarnel_create_password(TEXT("another tarnel's password"));
  TarnelBuffer image, front, report;
  int fd, ok;
  CHECK(t != NULL && other != NULL);
  CHECK(tarnel_add_file(t, TEXT("/first.txt"), (const uint8_t*)"first", 5, false));
  CHECK(tarnel_commit(t));
  /* A second commit, so that the image holds an older state to fall back on when its end is cut
     off. */
  CHECK(tarnel_add_file(t, TEXT("/second.txt"), (const uint8_t*)"second", 6, false));
  CHECK(tarnel_commit(t));
  image = tarnel_to_bytes(t);
  front = tarnel_to_bytes(other);
  tarnel_free(t);
  tarnel_free(other);

  fd = mkstemp(path);
  CHECK(fd >= 0);
  /* Dropping the last 512 bytes damages the newest commit. The first commit's file must still be
     found, while the second may be lost, hence "at least 1" below. */
  CHECK(write(fd, image.ptr, image.len - 512) == (ssize_t)(image.len - 512));
  close(fd);
  report = tarnel_recovery_scan_path_password(TEXT(path), TEXT(kPassword));
  CHECK(report.ptr != NULL && error_is(""));
  CHECK(field_value(wire_payload(report, &ok), kIntact) >= 1 && ok);
  free_buffer(report);

  /* The same file is emptied and used again, so O_CREAT is not needed. */
  fd = open(path, O_WRONLY | O_TRUNC);
  CHECK(fd >= 0);
  /* The other tarnel goes first, so the wanted one starts at offset front.len instead of 0, and
     the key directory met first does not answer to this password. */
  CHECK(write(fd, front.ptr, front.len) == (ssize_t)front.len);
  CHECK(write(fd, image.ptr, image.len) == (ssize_t)image.len);
  close(fd);
  report = tarnel_recovery_scan_path_password(TEXT(path), TEXT(kPassword));
  CHECK(report.ptr != NULL && error_is(""));
  /* Exactly two: both files of the complete second tarnel. No file was added to the one in front. */
  CHECK(field_value(wire_payload(report, &ok), kIntact) == 2 && ok);
  free_buffer(report);
  unlink(path);
  free_buffer(image);
  free_buffer(front);
}

int main(void) {
  /* One signer serves the sample image and the salvages, so it is freed only after the last test. */
  SigningKeyHandle* signer = key_signing_generate();
  TarnelBuffer image = sample_image(signer);
  CHECK(image.ptr != NULL);
  scanning_an_image_in_memory(image);
  scanning_refuses_bad_arguments(image);
  scanning_a_file(image);
  the_report_of_a_handle(image);
  salvaging_an_image(image, signer);
  unlocking_with_a_password(signer);
  unlocking_a_damaged_file_with_a_password();
  free_buffer(image);
  key_signing_free(signer);
  printf("%d checks passed, %d failed\n", passed, failed);
  /* A nonzero exit status tells the test runner that at least one check failed. */
  return failed == 0 ? 0 : 1;
}
