/* The tarnel entry exports, as a host sees them through libtarnel.so: adding, directories,
 * removal and renaming, questions about paths, reading, streaming, listing, extraction. */
#define _XOPEN_SOURCE 700

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "check.h"
#include "tarnel/tarnel.h"
#include "wire.h"

/* Expands to two arguments, pointer and length, and evaluates s twice. strlen stops at the first
   NUL, so input with a NUL inside has to be passed by hand. */
#define TEXT(s) (const uint8_t*)(s), strlen(s)

/* Twenty bytes are given and C fills the other twelve with zeroes. The key is fixed so that an
   image written by one handle can be opened by another. */
static const uint8_t kKey[32] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3, 8, 4};
/* 0xC3 starts a two-byte UTF-8 sequence, but 0x28 is no continuation byte (0x80 to 0xBF). The
   leading slash leaves the encoding as the reason for refusal. There is no terminator, so callers
   pass sizeof. */
static const uint8_t kBadUtf8[] = {'/', 0xC3, 0x28};

static int error_is(const char* text) {
  if (strcmp(buffer_last_error(), text) == 0) return 1;
  fprintf(stderr, "  last error is \"%s\", expected \"%s\"\n", buffer_last_error(), text);
  return 0;
}

/* For messages that go on with details, such as the path, after a fixed beginning. */
static int error_starts(const char* prefix) {
  if (strncmp(buffer_last_error(), prefix, strlen(prefix)) == 0) return 1;
  fprintf(stderr, "  last error is \"%s\", expected \"%s...\"\n", buffer_last_error(), prefix);
  return 0;
}

/* The caller owns the handle and releases it with tarnel_free. */
static TarnelHandle* new_tarnel(void) {
  return tarnel_create(kKey, sizeof kKey);
}

/* Takes over the buffer and frees it whether or not it matches, so a call's result can be passed
   straight in and must not be used afterwards. A null pointer fails even for len 0, which keeps
   "no result" apart from "empty content". */
static int buffer_is(TarnelBuffer b, const void* bytes, size_t len) {
  int ok = b.ptr != NULL && b.len == len && (len == 0 || memcmp(b.ptr, bytes, len) == 0);
  buffer_free(b.ptr, b.len);
  return ok;
}

/* One listed entry. */
typedef struct Listed {
  /* Holds paths of up to 63 bytes and the terminator. */
  char path[64];
  uint64_t kind, size, permissions;
} Listed;

/* Decodes a TarnelEntryList buffer into out (at most max entries) and frees the buffer;
 * the entry count, or -1 for a malformed buffer. */
static int decode_list(TarnelBuffer b, Listed* out, int max) {
  int ok, n = 0;
  WireSpan payload = wire_payload(b, &ok);
  WireField f, g;
  if (!ok) {
    buffer_free(b.ptr, b.len);
    return -1;
  }
  while (wire_next(&payload, &f)) {
    WireSpan entry = f.bytes;
    /* A field other than 1, or more entries than out can hold, makes the whole result -1; the
       break skips the increment below, so -1 is what gets returned. */
    if (f.number != 1 || n >= max) {
      n = -1;
      break;
    }
    /* Gives the path its terminator, as memcpy adds none, and zeroes the fields the entry does not
       carry. */
    memset(&out[n], 0, sizeof out[n]);
    while (wire_next(&entry, &g)) {
      /* A path that does not fit is left empty rather than cut, so a caller comparing it with the
         full path sees a mismatch. */
      if (g.number == 1 && g.bytes.len < sizeof out[n].path) {
        memcpy(out[n].path, g.bytes.ptr, g.bytes.len);
      } else if (g.number == 2) {
        out[n].kind = g.value;
      } else if (g.number == 3) {
        out[n].size = g.value;
      } else if (g.number == 4) {
        out[n].permissions = g.value;
      }
    }
    ++n;
  }
  /* The entries are copies by now, so out stays usable after this. */
  buffer_free(b.ptr, b.len);
  return n;
}

static void test_add_and_questions(void) {
  TarnelHandle* t = new_tarnel();
  Listed e[4];
  TarnelBuffer b;

  /* NULL data with length 0 is an empty 0600 file. */
  CHECK(tarnel_add_file(t, TEXT("/empty"), NULL, 0, false) && error_is(""));
  /* The plain add takes no mode; 0600 is what it gives a file. */
  CHECK(tarnel_permissions(t, TEXT("/empty")) == 0600);
  b = tarnel_get_file(t, TEXT("/empty"));
  CHECK(b.ptr != NULL && b.len == 0 && error_is(""));
  buffer_free(b.ptr, b.len);
  /* A null pointer is accepted only with length 0; with length 3 there would be nothing to read. */
  CHECK(!tarnel_add_file(t, TEXT("/three"), NULL, 3, false));
  CHECK(error_is("invalid path or data pointer"));
  CHECK(!tarnel_add_file(t, kBadUtf8, sizeof kBadUtf8, TEXT("x"), false));
  CHECK(error_is("invalid path or data pointer"));
  CHECK(!tarnel_add_file(NULL, TEXT("/x"), TEXT("x"), false));
  CHECK(error_is("tarnel handle is null"));
  /* This path is valid text, so it gets past the pointer and encoding check and is refused by the
     path rules, with a different message. */
  CHECK(!tarnel_add_file(t, TEXT("relative"), TEXT("x"), false));
  CHECK(error_starts("invalid tarnel path: "));

  /* The replace flag states the intent. */
  CHECK(tarnel_add_file(t, TEXT("/f"), TEXT("one"), false));
  CHECK(!tarnel_add_file(t, TEXT("/f"), TEXT("two"), false));
  CHECK(error_starts("tarnel entry already exists: "));
  /* Neither value of the flag means "add or replace": false refuses an existing path and true
     refuses a missing one. */
  CHECK(!tarnel_add_file(t, TEXT("/missing"), TEXT("two"), true));
  CHECK(error_starts("tarnel entry not found: "));
  CHECK(tarnel_add_file(t, TEXT("/f"), TEXT("two"), true));
  CHECK(buffer_is(tarnel_get_file(t, TEXT("/f")), "two", 3));
  CHECK(tarnel_add_file_with_permissions(t, TEXT("/x"), TEXT("exec"), 0755, false));
  CHECK(tarnel_permissions(t, TEXT("/x")) == 0755);
  /* 01000 is the first value above 0777, so a mode may hold only the nine permission bits. */
  CHECK(!tarnel_add_file_with_permissions(t, TEXT("/y"), TEXT("y"), 01000, false));
  CHECK(error_starts("invalid input: "));

  /* exists and is_dir: false with an empty last error means absent. */
  CHECK(!tarnel_exists(t, TEXT("no-slash")) && error_starts("invalid tarnel path: "));
  CHECK(!tarnel_exists(t, TEXT("/absent")) && error_is(""));
  CHECK(tarnel_exists(t, TEXT("/f")) && error_is(""));
  CHECK(tarnel_create_dir(t, TEXT("/docs"), false));
  /* A null handle also answers false; only the last error tells it from an absent path. */
  CHECK(!tarnel_exists(NULL, TEXT("/f")) && error_is("tarnel handle is null"));
  CHECK(!tarnel_is_dir(t, TEXT("/")) && error_is("")); /* the root is not an entry */
  /* A trailing slash is not stripped: the path counts as absent, though /docs exists, and is not
     refused as invalid. */
  CHECK(!tarnel_exists(t, TEXT("/docs/")) && error_is(""));
  CHECK(tarnel_is_dir(t, TEXT("/docs")) && !tarnel_is_dir(t, TEXT("/f")));
  CHECK(!tarnel_exists(t, kBadUtf8, sizeof kBadUtf8) && error_is("invalid path"));

  /* stat: any path refusal is "invalid path"; absence is {NULL, 0} with no error. */
  b = tarnel_stat(t, TEXT("docs"));
  CHECK(b.ptr == NULL && error_is("invalid path"));
  b = tarnel_stat(t, TEXT("/absent"));
  CHECK(b.ptr == NULL && b.len == 0 && error_is(""));
  b = tarnel_stat(t, TEXT("/x"));
  CHECK(error_is(""));
  {
    int ok;
    WireSpan payload = wire_payload(b, &ok);
    WireField f;
    /* Reading through payload leaves b itself unchanged, so the whole buffer can be decoded again
       below. decode_list frees it, so it has to come last. */
    CHECK(ok && wire_next(&payload, &f) && f.number == 1);
    /* StatResult.entry is a TarnelEntry: reuse the list decoder on the same bytes. */
    CHECK(decode_list(b, e, 4) == 1);
    /* Kind 1 is a file, and 4 is the length of "exec". */
    CHECK(strcmp(e[0].path, "/x") == 0 && e[0].kind == 1 && e[0].size == 4);
    CHECK(e[0].permissions == 0755);
  }

  /* permissions: absence is 0xFFFFFFFF and leaves the last error alone. */
  CHECK(!tarnel_add_file(t, TEXT("/three"), NULL, 3, false));
  /* The failed add just above leaves an error on purpose: finding it unchanged afterwards shows
     that absence neither sets nor clears it. */
  CHECK(tarnel_permissions(t, TEXT("/absent")) == 0xFFFFFFFFu);
  CHECK(error_is("invalid path or data pointer"));
  /* A bad path returns the same value as an absent one, but does set the last error. */
  CHECK(tarnel_permissions(t, TEXT("bad")) == 0xFFFFFFFFu);
  CHECK(error_starts("invalid tarnel path: "));
  /* A new directory gets 0700, and a successful query clears the error left by the one before. */
  CHECK(tarnel_permissions(t, TEXT("/docs")) == 0700 && error_is(""));
  CHECK(tarnel_set_permissions(t, TEXT("/docs"), 0750));
  CHECK(tarnel_permissions(t, TEXT("/docs")) == 0750);
  CHECK(!tarnel_set_permissions(t, TEXT("/docs"), 01777) && error_starts("invalid input: "));
  tarnel_free(t);
}

/* Reads past the end are shortened, not refused; the file's ten bytes sit at offsets 0 to 9. */
static void test_ranges(void) {
  TarnelHandle* t = new_tarnel();
  TarnelBuffer b;
  int pass;

  CHECK(tarnel_add_file(t, TEXT("/ten"), TEXT("0123456789"), false));
  CHECK(tarnel_create_dir(t, TEXT("/d"), false));
  /* Read while pending, then again from the committed pages. */
  for (pass = 0; pass < 2; ++pass) {
    /* Asks for 100 bytes from offset 8, but only offsets 8 and 9 exist. */
    CHECK(buffer_is(tarnel_read_range(t, TEXT("/ten"), 8, 100), "89", 2));
    /* An offset equal to the size is still valid and gives an empty buffer, not a null one. */
    b = tarnel_read_range(t, TEXT("/ten"), 10, 5);
    CHECK(b.ptr != NULL && b.len == 0 && error_is(""));
    /* 2 + UINT64_MAX wraps round to 1 in 64 bits, so an end computed by plain addition would lie
       before the start. The right answer is the 8 bytes from offset 2. */
    CHECK(buffer_is(tarnel_read_range(t, TEXT("/ten"), 2, UINT64_MAX), "23456789", 8));
    b = tarnel_read_range(t, TEXT("/ten"), 3, 0);
    CHECK(b.ptr != NULL && b.len == 0);
    /* A directory exists but has no content to read, so it is reported like a missing file; the
       root is refused as a path instead. */
    CHECK(tarnel_read_range(t, TEXT("/d"), 0, 1).ptr == NULL);
    CHECK(error_starts("tarnel entry not found: "));
    CHECK(tarnel_read_range(t, TEXT("/gone"), 0, 1).ptr == NULL);
    CHECK(error_starts("tarnel entry not found: "));
    CHECK(tarnel_read_range(t, TEXT("/"), 0, 1).ptr == NULL);
    CHECK(error_starts("invalid tarnel path: "));
    /* The first commit moves the data the second pass reads. The second has no changes to write
       and must succeed as well. */
    CHECK(tarnel_commit(t));
  }
  CHECK(tarnel_get_file(NULL, TEXT("/ten")).ptr == NULL && error_is("tarnel handle is null"));
  CHECK(tarnel_get_file(t, TEXT("/d")).ptr == NULL && error_starts("tarnel entry not found: "));
  tarnel_free(t);
}

static void test_tree_changes(void) {
  TarnelHandle* t = new_tarnel();
  TarnelHandle* reopened;
  TarnelBuffer image;

  /* The last argument asks for missing parents to be made too; without it, /p/q below fails
     because /p does not exist. */
  CHECK(tarnel_create_dir(t, TEXT("/a/b/c"), true));
  CHECK(tarnel_is_dir(t, TEXT("/a/b")));
  CHECK(!tarnel_create_dir(t, TEXT("/a"), false) && error_starts("tarnel entry already exists"));
  CHECK(!tarnel_create_dir(t, TEXT("/p/q"), false) && buffer_last_error()[0] != '\0');
  /* Makes the directories above the last component, here /m and /m/n. Repeating it is not an
     error, unlike creating a directory that exists. */
  CHECK(tarnel_create_parent_dirs(t, TEXT("/m/n/file")) && tarnel_is_dir(t, TEXT("/m/n")));
  CHECK(tarnel_create_parent_dirs(t, TEXT("/m/n/file")) && error_is(""));
  CHECK(tarnel_add_file(t, TEXT("/a/b/c/f"), TEXT("deep"), false));

  CHECK(tarnel_add_symlink(t, TEXT("/link"), TEXT("/a/b/c/f"), false) && error_is(""));
  /* The target comes back as it was stored, 8 bytes, and not as the content of the file it names. */
  CHECK(buffer_is(tarnel_get_symlink_target(t, TEXT("/link")), "/a/b/c/f", 8));
  CHECK(tarnel_permissions(t, TEXT("/link")) == 0777);
  CHECK(!tarnel_add_symlink(t, TEXT("/l2"), NULL, 4, false) && error_is("invalid symlink input"));
  CHECK(!tarnel_add_symlink(t, kBadUtf8, sizeof kBadUtf8, TEXT("/x"), false));
  CHECK(error_is("invalid symlink input"));
  /* A directory has no target, so it is reported as not found although the path exists. */
  CHECK(tarnel_get_symlink_target(t, TEXT("/a")).ptr == NULL);
  CHECK(error_starts("tarnel entry not found: "));

  /* Removal: directories by remove_dir, files and links by delete. */
  CHECK(!tarnel_delete(t, TEXT("/a")) && error_starts("invalid operation: "));
  /* Without the recursive flag a directory that has entries is refused, and the next check shows
     that nothing below it was lost. */
  CHECK(!tarnel_remove_dir(t, TEXT("/a"), false) && buffer_last_error()[0] != '\0');
  CHECK(tarnel_exists(t, TEXT("/a/b/c/f")));
  CHECK(!tarnel_delete(t, TEXT("/nothing")) && error_starts("tarnel entry not found: "));
  /* Deletes the link alone; the file it named is still there for the rename below. */
  CHECK(tarnel_delete(t, TEXT("/link")) && !tarnel_exists(t, TEXT("/link")));

  /* Renaming moves a whole subtree; the target must be free, and a directory cannot move
   * into itself. */
  CHECK(tarnel_rename(t, TEXT("/a"), TEXT("/z")) && error_is(""));
  /* The entries below move along: /a/b/c/f becomes /z/b/c/f, and the old paths are gone. */
  CHECK(tarnel_exists(t, TEXT("/z/b/c/f")) && !tarnel_exists(t, TEXT("/a/b")));
  CHECK(!tarnel_rename(t, TEXT("/z"), TEXT("/m")) && error_starts("tarnel entry already exists"));
  CHECK(!tarnel_rename(t, TEXT("/z"), TEXT("/z/b/inner")) && error_starts("invalid tarnel path"));
  CHECK(!tarnel_rename(t, TEXT("/z"), NULL, 2) && error_is("invalid path"));
  CHECK(!tarnel_rename(t, TEXT("z"), TEXT("/y")) && error_starts("invalid tarnel path: "));

  /* Commits with /m still present, so the removal that follows acts on a committed entry and needs
     the second commit to reach the image. */
  CHECK(tarnel_commit(t));
  CHECK(tarnel_remove_dir(t, TEXT("/m"), true) && !tarnel_exists(t, TEXT("/m/n")));
  /* Naming a file here is refused, and the reopened image must still hold it. */
  CHECK(tarnel_remove_dir(t, TEXT("/z/b/c/f"), false) == false);
  CHECK(tarnel_commit(t));
  /* The image is a separate buffer: it outlives the handle freed next and is released on its own
     at the end. */
  image = tarnel_to_bytes(t);
  tarnel_free(t);

  reopened = tarnel_open(image.ptr, image.len, kKey, sizeof kKey);
  CHECK(reopened != NULL);
  /* Checks that the rename, the content and the removals are in the stored image and not just in
     the first handle's memory. */
  CHECK(buffer_is(tarnel_get_file(reopened, TEXT("/z/b/c/f")), "deep", 4));
  CHECK(!tarnel_exists(reopened, TEXT("/m")) && !tarnel_exists(reopened, TEXT("/link")));
  CHECK(!tarnel_exists(reopened, TEXT("/a")));
  tarnel_free(reopened);
  buffer_free(image.ptr, image.len);
}

static void test_listing(void) {
  TarnelHandle* t = new_tarnel();
  Listed e[8];
  TarnelBuffer b;

  /* The tree gives /dir four direct children and five entries in all, with one file a level deeper
     to tell recursive listing from flat. */
  CHECK(tarnel_create_dir(t, TEXT("/dir"), false));
  CHECK(tarnel_add_file(t, TEXT("/dir/a.txt"), TEXT("a"), false));
  CHECK(tarnel_add_file(t, TEXT("/dir/b.txt"), TEXT("bb"), false));
  CHECK(tarnel_add_file(t, TEXT("/dir/c.bin"), TEXT("ccc"), false));
  CHECK(tarnel_create_dir(t, TEXT("/dir/sub"), false));
  CHECK(tarnel_add_file(t, TEXT("/dir/sub/d.txt"), TEXT("d"), false));
  CHECK(tarnel_add_symlink(t, TEXT("/top-link"), TEXT("/dir/a.txt"), false));

  /* The root lists its direct children only, never itself; kinds travel one up. */
  CHECK(decode_list(tarnel_list(t, TEXT("/"), false), e, 8) == 2 && error_is(""));
  /* Kind 3 is a directory, 2 a symbolic link and 1 a file. The checks index entries directly
     because they expect them in path order. */
  CHECK(strcmp(e[0].path, "/dir") == 0 && e[0].kind == 3);
  CHECK(strcmp(e[1].path, "/top-link") == 0 && e[1].kind == 2 && e[1].permissions == 0777);
  /* Five entries: a.txt, b.txt, c.bin, sub and sub/d.txt. The listed directory itself is not among
     them. */
  CHECK(decode_list(tarnel_list(t, TEXT("/dir"), true), e, 8) == 5);
  CHECK(strcmp(e[0].path, "/dir/a.txt") == 0 && e[0].kind == 1 && e[0].size == 1);
  CHECK(strcmp(e[4].path, "/dir/sub/d.txt") == 0);
  CHECK(tarnel_list(t, TEXT("dir"), false).ptr == NULL && error_starts("invalid tarnel path: "));
  CHECK(tarnel_list(t, NULL, 3, false).ptr == NULL && error_is("invalid path"));

  /* A limit of 1 gives one entry; no kinds at all gives the bare 12-byte envelope. */
  CHECK(decode_list(tarnel_list_with_options(t, TEXT("/dir"), NULL, 0, false, true, true, true, 1),
                    e, 8) == 1);
  CHECK(strcmp(e[0].path, "/dir/a.txt") == 0);
  /* The first of the three kind flags selects files and the last directories; with none set
     nothing can match, even recursively. The final 0 is no limit, as the listings below show by
     returning entries with it. */
  b = tarnel_list_with_options(t, TEXT("/dir"), NULL, 0, true, false, false, false, 0);
  CHECK(b.len == 12 && error_is(""));
  buffer_free(b.ptr, b.len);
  CHECK(
      decode_list(tarnel_list_with_options(t, TEXT("/dir"), NULL, 0, false, false, false, true, 0),
                  e, 8) == 1);
  /* With only the last kind flag set, /dir/sub is the one direct child left. */
  CHECK(strcmp(e[0].path, "/dir/sub") == 0);
  /* Globs match the relative path, or else the full path. */
  CHECK(decode_list(
            tarnel_list_with_options(t, TEXT("/dir"), TEXT("*.txt"), true, true, true, true, 0), e,
            8) == 2);
  /* Finds a.txt, b.txt and sub/d.txt. The plain *.txt above found only two, because a single star
     does not cross the slash in sub/d.txt. */
  CHECK(decode_list(
            tarnel_list_with_options(t, TEXT("/dir"), TEXT("**/*.txt"), true, true, true, true, 0),
            e, 8) == 3);
  /* A NULL glob is no glob whatever its length. */
  CHECK(
      decode_list(tarnel_list_with_options(t, TEXT("/dir"), NULL, 9, false, true, false, false, 0),
                  e, 8) == 3);

  /* Path and glob have their own messages, so a host can tell which of the two arguments was
     refused. */
  CHECK(tarnel_list_with_options(t, NULL, 4, NULL, 0, false, true, true, true, 0).ptr == NULL);
  CHECK(error_is("invalid list path"));
  CHECK(tarnel_list_with_options(t, TEXT("/dir"), kBadUtf8, sizeof kBadUtf8, false, true, true,
                                 true, 0)
            .ptr == NULL);
  CHECK(error_is("invalid list glob"));
  CHECK(tarnel_list_with_options(NULL, TEXT("/"), NULL, 0, false, true, true, true, 0).ptr == NULL);
  CHECK(error_is("tarnel handle is null"));
  tarnel_free(t);
}

/* Decodes a StreamChunkList, checking that the pieces of each file tile it and hold its
 * bytes; returns the piece count (-1 when malformed) and counts pieces with a frame id. */
static int check_stream(TarnelBuffer b, const char* big, size_t big_len, int* framed) {
  int ok, n = 0;
  WireSpan payload = wire_payload(b, &ok);
  WireField f, g;
  /* Sums the bytes of the /big pieces so that a missing one can be noticed after the loop. */
  uint64_t big_seen = 0;
  *framed = 0;
  if (!ok) n = -1;
  while (n >= 0 && wire_next(&payload, &f)) {
    /* Reset for each chunk, so a field that one chunk leaves out reads as 0 or empty and does not
       keep the value of the chunk before. */
    WireSpan chunk = f.bytes, path = {NULL, 0}, data = {NULL, 0};
    uint64_t offset = 0, length = 0, frame = 0;
    while (wire_next(&chunk, &g)) {
      if (g.number == 1) path = g.bytes;
      if (g.number == 2) offset = g.value;
      if (g.number == 3) length = g.value;
      if (g.number == 4) frame = g.value;
      if (g.number == 6) data = g.bytes;
    }
    /* The stated length and the bytes carried have to agree. */
    if (data.len != length) n = -1;
    /* Frame 0 stands for content that has no frame. */
    if (frame != 0) ++*framed;
    if (wire_text_is(path, "/big")) {
      /* Each piece is compared with the source at its own offset, so the order in which pieces
         arrive does not matter. */
      if (offset + length > big_len || memcmp(big + offset, data.ptr, data.len) != 0) n = -1;
      big_seen += length;
    } else if (wire_text_is(path, "/small")) {
      /* The small file must come whole, as one piece at offset 0. */
      if (offset != 0 || !(data.len == 5 && memcmp(data.ptr, "small", 5) == 0)) n = -1;
    } else {
      n = -1;
    }
    if (n >= 0) ++n;
  }
  /* Pieces that each match still fail here if their total falls short of big_len. */
  if (big_seen != big_len) n = -1;
  buffer_free(b.ptr, b.len);
  return n;
}

static void test_stream(void) {
  /* Over 2 MiB: written at once as several compressed frames. */
  const size_t big_len = (5u << 20) / 2;
  char* big = malloc(big_len);
  TarnelHandle* t = new_tarnel();
  size_t i;
  int framed, n;

  /* A fixed formula gives varied bytes that are the same in each run, so a piece placed at a wrong
     offset is unlikely to match. Byte 0 is 0; for byte 1, 2654435761 >> 13 is 324027, whose low
     byte is 187. */
  for (i = 0; i < big_len; ++i)
    big[i] = (char)((i * 2654435761u) >> 13);
  CHECK(tarnel_add_file(t, TEXT("/big"), (const uint8_t*)big, big_len, false));
  CHECK(tarnel_add_file(t, TEXT("/small"), TEXT("small"), false));
  /* The small file is still pending: its one piece has no frame. */
  n = check_stream(tarnel_stream_content(t, false), big, big_len, &framed);
  /* At least two framed pieces of /big, plus the one piece of /small without a frame, which is why
     framed is one less than n. */
  CHECK(n >= 3 && framed == n - 1 && error_is(""));
  CHECK(tarnel_commit(t));
  n = check_stream(tarnel_stream_content(t, false), big, big_len, &framed);
  /* After the commit /small has a frame as well, so framed equals n. */
  CHECK(n >= 3 && framed == n);
  /* The other flag value must pass the same content checks. */
  n = check_stream(tarnel_stream_content(t, true), big, big_len, &framed);
  CHECK(n >= 3 && framed == n);
  CHECK(buffer_is(tarnel_get_file(t, TEXT("/big")), big, big_len));
  CHECK(tarnel_stream_content(NULL, false).ptr == NULL && error_is("tarnel handle is null"));
  tarnel_free(t);
  free(big);
}

/* Callback for nftw. With FTW_DEPTH a directory's entries come before the directory, so remove
   finds it empty; a nonzero result stops the walk. */
static int remove_one(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st;
  (void)flag;
  (void)ftw;
  return remove(path);
}

/* Exact for texts shorter than 64 bytes: a longer file gives a larger n and does not match. */
static int host_file_is(const char* path, const char* text) {
  char got[64];
  size_t n;
  FILE* f = fopen(path, "rb");
  if (f == NULL) return 0;
  n = fread(got, 1, sizeof got, f);
  fclose(f);
  return n == strlen(text) && memcmp(got, text, n) == 0;
}

/* The WorkProgress counts less those of before: files and bytes planned, then done. */
static int work_grew_by(const uint64_t before[4], uint64_t files, uint64_t bytes) {
  int ok, i;
  uint64_t now[4];
  /* The planned pair and the done pair must grow alike, meaning that the work announced was also
     finished. */
  const uint64_t want[4] = {files, bytes, files, bytes};
  TarnelBuffer b = tarnel_work_progress();
  WireSpan message = wire_payload(b, &ok);
  for (i = 0; i < 4; ++i) {
    now[i] = wire_field_value(message, (uint32_t)i + 1);
    /* Differences are compared because the counts are running totals that earlier calls have
       already raised. Keeping ok in the expression stops a later match from hiding an earlier
       mismatch. */
    ok = ok && now[i] - before[i] == want[i];
  }
  buffer_free(b.ptr, b.len);
  if (!ok) {
    fprintf(stderr, "  work progress grew by %llu %llu %llu %llu\n",
            (unsigned long long)(now[0] - before[0]), (unsigned long long)(now[1] - before[1]),
            (unsigned long long)(now[2] - before[2]), (unsigned long long)(now[3] - before[3]));
  }
  return ok && error_is("");
}

/* Takes the starting counts that work_grew_by later subtracts. */
static void work_progress(uint64_t out[4]) {
  int ok, i;
  TarnelBuffer b = tarnel_work_progress();
  WireSpan message = wire_payload(b, &ok);
  for (i = 0; i < 4; ++i)
    out[i] = wire_field_value(message, (uint32_t)i + 1);
  buffer_free(b.ptr, b.len);
}

static void test_extract(void) {
  char root[] = "/tmp/tarnel-c-extract-XXXXXX";
  char dest[128], out[128], out_file[160];
  TarnelHandle* t = new_tarnel();
  struct stat st;
  uint64_t work[4];

  CHECK(mkdtemp(root) != NULL);
  snprintf(dest, sizeof dest, "%s/one.txt", root);
  snprintf(out, sizeof out, "%s/tree", root);
  snprintf(out_file, sizeof out_file, "%s/tree/docs/a.txt", root);
  CHECK(tarnel_create_dir(t, TEXT("/docs"), false));
  CHECK(tarnel_add_file(t, TEXT("/docs/a.txt"), TEXT("alpha"), false));
  CHECK(tarnel_add_symlink(t, TEXT("/docs/link"), TEXT("/docs/a.txt"), false));
  CHECK(tarnel_commit(t));

  /* One file: new without overwrite, replaced with it. */
  CHECK(tarnel_extract_file(t, TEXT("/docs/a.txt"), TEXT(dest), false) && error_is(""));
  CHECK(host_file_is(dest, "alpha"));
  /* An existing host file is refused with the same message as an existing entry inside a tarnel. */
  CHECK(!tarnel_extract_file(t, TEXT("/docs/a.txt"), TEXT(dest), false));
  CHECK(error_starts("tarnel entry already exists"));
  CHECK(tarnel_add_file(t, TEXT("/docs/a.txt"), TEXT("beta"), true));
  /* "beta" has not been committed yet, so extraction must also see pending content. */
  CHECK(tarnel_extract_file(t, TEXT("/docs/a.txt"), TEXT(dest), true));
  CHECK(host_file_is(dest, "beta"));
  CHECK(!tarnel_extract_file(t, TEXT("/docs/a.txt"), NULL, 3, false));
  CHECK(error_is("invalid extraction path"));
  CHECK(!tarnel_extract_file(t, kBadUtf8, sizeof kBadUtf8, TEXT(dest), false));
  CHECK(error_is("invalid extraction path"));

  /* The whole tree: a limit of 0 nodes refuses before anything is written, or counted as
   * work to do. */
  work_progress(work);
  CHECK(!tarnel_extract_directory(t, TEXT(out), UINT64_MAX, UINT64_MAX, 0, true, false, false));
  /* The three nodes are /docs, a.txt and the link; directories and links count towards this limit. */
  CHECK(error_is("security limit exceeded: node count 3 exceeds limit 0"));
  /* Not even the destination directory may be left behind by a refusal. */
  CHECK(stat(out, &st) != 0);
  /* A byte limit of 3 is one less than the 4 bytes of "beta", while the node limit of 10 leaves
     room for the three nodes. */
  CHECK(!tarnel_extract_directory(t, TEXT(out), 3, UINT64_MAX, 10, true, false, false));
  CHECK(error_starts("security limit exceeded: "));
  CHECK(work_grew_by(work, 0, 0));
  CHECK(tarnel_extract_directory(t, TEXT(out), 1000, 1000, 10, true, true, false));
  CHECK(error_is("") && host_file_is(out_file, "beta"));
  /* One file of 4 bytes: the directory and the link, though counted as nodes above, add nothing to
     the work counts. */
  CHECK(work_grew_by(work, 1, 4));
  CHECK(!tarnel_extract_directory(t, NULL, 1, 1, 1, 1, false, false, false));
  CHECK(error_is("invalid extraction destination"));
  CHECK(!tarnel_extract_directory(NULL, TEXT(out), 1, 1, 1, false, false, false));
  CHECK(error_is("tarnel handle is null"));

  /* A NUL byte inside a destination names no file: the part before it is neither created
   * nor replaced. */
  {
    char nul_dest[192];
    /* snprintf returns the length without the terminator, which is where the NUL and the two bytes
       after it are placed. */
    const size_t n = (size_t)snprintf(nul_dest, sizeof nul_dest, "%s/two.txt", root);
    const size_t dest_len = strlen(dest);
    char nul_existing[192];
    memcpy(nul_dest + n, "\0.x", 3);
    CHECK(!tarnel_extract_file(t, TEXT("/docs/a.txt"), (const uint8_t*)nul_dest, n + 3, false));
    CHECK(error_starts("unsupported host path: "));
    /* stat stops at the NUL, so it looks for exactly the name that a destination cut short there
       would have created. */
    CHECK(stat(nul_dest, &st) != 0);
    /* The entry changes to "gamma" while the host file still holds "beta", so a wrong overwrite
       would show in its content. */
    CHECK(tarnel_add_file(t, TEXT("/docs/a.txt"), TEXT("gamma"), true));
    memcpy(nul_existing, dest, dest_len);
    memcpy(nul_existing + dest_len, "\0.x", 3);
    /* Overwriting is allowed here, so an existing file is no reason to refuse and the NUL has to
       be. */
    CHECK(!tarnel_extract_file(t, TEXT("/docs/a.txt"), (const uint8_t*)nul_existing, dest_len + 3,
                               true));
    CHECK(error_starts("unsupported host path: "));
    CHECK(host_file_is(dest, "beta"));
  }

  /* FTW_PHYS keeps the walk from following links, so the extracted link itself is removed. The 16
     limits how many directories are held open at once. */
  nftw(root, remove_one, 16, FTW_DEPTH | FTW_PHYS);
  tarnel_free(t);
}

/* Each test creates and frees its own handle, so they do not depend on each other's entries. The
   exit status is 1 as soon as one check has failed. */
int main(void) {
  test_add_and_questions();
  test_ranges();
  test_tree_changes();
  test_listing();
  test_stream();
  test_extract();
  printf("%d checks passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
