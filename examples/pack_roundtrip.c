/*
 * pack_roundtrip: packs a directory into a password-protected tarnel, writes the container
 * to a .tnlx file, reads it back, opens it with the password, lists it and extracts it into a
 * new directory, printing the time and throughput of every step.
 *
 *   pack_roundtrip [--list] --password-fd FD SOURCE_DIR OUTPUT.tnlx NEW_DIR
 *   pack_roundtrip [--list] --password-fd FD --unpack CONTAINER.tnlx NEW_DIR
 *
 * The second form does only the second half: read, open, list and extract a container.
 * The password is read from descriptor FD up to its end (one trailing newline is dropped); it
 * is never taken from the command line or the environment. The source tree is walked without
 * following symbolic links: a link is stored as a link. The tarnel names link targets by
 * tarnel path, so a link that points inside the tree is stored as the path it reaches there
 * and extracts with the same relative text; a link that points outside the tree is stored as
 * the absolute host path it names (it is never followed) and extracts as a link confined to
 * the new tree. Regular files, directories and links are packed; other kinds are skipped and
 * counted. The container is written 0600 through a temporary file beside it, synced and
 * renamed into place; the extraction refuses a destination that exists.
 *
 * This host uses only the in-memory exports of libtarnel: the whole container is built in
 * memory and handed over as one image.
 */
#define _GNU_SOURCE

#include <tarnel/tarnel.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* Longest tarnel path the library accepts, plus room to detect one that is longer. */
#define MAX_TARNEL_PATH 4096
/* A password and its trailing newline must fit one locked page. */
#define PASSWORD_PAGE 4096
#define MAX_PASSWORD (PASSWORD_PAGE - 1)

/* ---- Reporting ----------------------------------------------------------------------- */

static void fail_host(const char* fmt, ...) {
  va_list args;
  fputs("pack_roundtrip: ", stderr);
  va_start(args, fmt);
  vfprintf(stderr, fmt, args);
  va_end(args);
  fputc('\n', stderr);
}

/* Reports a failed export with the library's own text for it. */
static void fail_library(const char* what, const char* path) {
  if (path != NULL) {
    fprintf(stderr, "pack_roundtrip: %s %s: %s\n", what, path, buffer_last_error());
  } else {
    fprintf(stderr, "pack_roundtrip: %s: %s\n", what, buffer_last_error());
  }
}

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void print_step(const char* step, double seconds, uint64_t bytes, const char* detail) {
  printf("%-9s %9.3f s", step, seconds);
  if (bytes > 0 && seconds > 0) {
    printf("  %12llu bytes  %9.1f MiB/s", (unsigned long long)bytes,
           (double)bytes / seconds / (1024.0 * 1024.0));
  } else if (bytes > 0) {
    printf("  %12llu bytes", (unsigned long long)bytes);
  }
  if (detail != NULL && detail[0] != '\0') printf("  %s", detail);
  putchar('\n');
  fflush(stdout);
}

static const uint8_t* text(const char* s) {
  return (const uint8_t*)s;
}

/* ---- The password ---------------------------------------------------------------------- */

/* The password lives in one locked page kept out of core dumps, wiped before it is unmapped. */
typedef struct {
  char* bytes;
  size_t len;
} Password;

static int password_read(int fd, Password* pw) {
  pw->len = 0;
  pw->bytes = mmap(NULL, PASSWORD_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pw->bytes == MAP_FAILED) {
    pw->bytes = NULL;
    fail_host("password buffer: %s", strerror(errno));
    return -1;
  }
  /* Locking can fail under a tight memory-lock limit; the page is still wiped after use. */
  (void)mlock(pw->bytes, PASSWORD_PAGE);
  (void)madvise(pw->bytes, PASSWORD_PAGE, MADV_DONTDUMP);

  for (;;) {
    if (pw->len == PASSWORD_PAGE) {
      /* The page is full: only the end of the input may follow. */
      char probe;
      const ssize_t more = read(fd, &probe, 1);
      if (more < 0 && errno == EINTR) continue;
      explicit_bzero(&probe, sizeof probe);
      if (more == 0) break;
      if (more < 0) {
        fail_host("read password from descriptor %d: %s", fd, strerror(errno));
      } else {
        fail_host("password on descriptor %d is longer than %d bytes", fd, MAX_PASSWORD);
      }
      return -1;
    }
    const ssize_t n = read(fd, pw->bytes + pw->len, PASSWORD_PAGE - pw->len);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_host("read password from descriptor %d: %s", fd, strerror(errno));
      return -1;
    }
    if (n == 0) break;
    pw->len += (size_t)n;
  }
  if (pw->len > 0 && pw->bytes[pw->len - 1] == '\n') --pw->len;
  if (pw->len > MAX_PASSWORD) {
    fail_host("password on descriptor %d is longer than %d bytes", fd, MAX_PASSWORD);
    return -1;
  }
  if (pw->len == 0) {
    fail_host("the password on descriptor %d is empty", fd);
    return -1;
  }
  return 0;
}

static void password_wipe(Password* pw) {
  if (pw->bytes == NULL) return;
  explicit_bzero(pw->bytes, PASSWORD_PAGE);
  munlock(pw->bytes, PASSWORD_PAGE);
  munmap(pw->bytes, PASSWORD_PAGE);
  pw->bytes = NULL;
  pw->len = 0;
}

/* ---- Small host helpers ------------------------------------------------------------------ */

/* A growable byte buffer for file contents; wiped before release since it held plaintext. */
typedef struct {
  uint8_t* data;
  size_t len;
  size_t cap;
} Bytes;

static int bytes_reserve(Bytes* b, size_t cap) {
  if (cap <= b->cap) return 0;
  size_t next = b->cap < 65536 ? 65536 : b->cap;
  while (next < cap) {
    if (next > SIZE_MAX / 2) {
      next = cap;
      break;
    }
    next *= 2;
  }
  uint8_t* grown = malloc(next);
  if (grown == NULL) return -1;
  if (b->data != NULL) {
    memcpy(grown, b->data, b->len);
    explicit_bzero(b->data, b->cap);
    free(b->data);
  }
  b->data = grown;
  b->cap = next;
  return 0;
}

static void bytes_release(Bytes* b) {
  if (b->data != NULL) {
    explicit_bzero(b->data, b->cap);
    free(b->data);
  }
  b->data = NULL;
  b->len = b->cap = 0;
}

/* Reads the open file to its end into b (replacing what it held), starting from a size hint. */
static int read_to_end(int fd, Bytes* b, size_t hint) {
  b->len = 0;
  if (bytes_reserve(b, hint + 1) != 0) return ENOMEM;
  for (;;) {
    if (b->len == b->cap && bytes_reserve(b, b->cap + 1) != 0) return ENOMEM;
    const ssize_t n = read(fd, b->data + b->len, b->cap - b->len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    b->len += (size_t)n;
  }
}

/* Removes every "." and ".." of an absolute path and joins its components with single "/". */
static int normalize_absolute(const char* in, char* out, size_t out_size) {
  size_t len = 0;
  const char* p = in;
  while (*p != '\0') {
    while (*p == '/')
      ++p;
    if (*p == '\0') break;
    const char* end = strchr(p, '/');
    const size_t n = end != NULL ? (size_t)(end - p) : strlen(p);
    if (n == 1 && p[0] == '.') {
      /* stays where it is */
    } else if (n == 2 && p[0] == '.' && p[1] == '.') {
      while (len > 0 && out[len - 1] != '/')
        --len;
      if (len > 0) --len; /* the "/" before the dropped component */
    } else {
      if (len + 1 + n + 1 > out_size) return -1;
      out[len++] = '/';
      memcpy(out + len, p, n);
      len += n;
    }
    p += n;
  }
  if (len == 0) out[len++] = '/';
  out[len] = '\0';
  return 0;
}

/* ---- Packing ------------------------------------------------------------------------------ */

typedef struct {
  TarnelHandle* tarnel;
  /* The source root as a normalised absolute host path; "" when it is "/" itself. */
  char root[PATH_MAX];
  size_t root_len;
  /* The tarnel path being built ("" at the root). */
  char path[MAX_TARNEL_PATH + 2];
  size_t path_len;
  Bytes content;
  uint64_t files, directories, symlinks, outside_links, skipped, bytes;
} Packer;

static int name_compare(const void* a, const void* b) {
  return strcmp(*(char* const*)a, *(char* const*)b);
}

/* The names of an open directory, sorted, so that the tarnel gets them in a stable order. */
static int read_names(int dir_fd, char*** names_out, size_t* count_out) {
  *names_out = NULL;
  *count_out = 0;
  const int fd = dup(dir_fd);
  if (fd < 0) return errno;
  DIR* dir = fdopendir(fd);
  if (dir == NULL) {
    const int err = errno;
    close(fd);
    return err;
  }
  char** names = NULL;
  size_t count = 0, cap = 0;
  int err = 0;
  for (;;) {
    errno = 0;
    const struct dirent* entry = readdir(dir);
    if (entry == NULL) {
      err = errno;
      break;
    }
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    if (count == cap) {
      const size_t next = cap == 0 ? 32 : cap * 2;
      char** grown = realloc(names, next * sizeof *names);
      if (grown == NULL) {
        err = ENOMEM;
        break;
      }
      names = grown;
      cap = next;
    }
    names[count] = strdup(entry->d_name);
    if (names[count] == NULL) {
      err = ENOMEM;
      break;
    }
    ++count;
  }
  closedir(dir);
  if (err != 0) {
    for (size_t i = 0; i < count; ++i)
      free(names[i]);
    free(names);
    return err;
  }
  if (count > 1) qsort(names, count, sizeof *names, name_compare);
  *names_out = names;
  *count_out = count;
  return 0;
}

static void free_names(char** names, size_t count) {
  for (size_t i = 0; i < count; ++i)
    free(names[i]);
  free(names);
}

/* The tarnel path a host link at the current path with the given target reaches: the path
 * inside the tree, or for a target outside it the absolute host path it names. */
static int link_target(const Packer* p, const char* target, char* out, size_t out_size,
                       int* outside) {
  char joined[PATH_MAX * 2 + MAX_TARNEL_PATH + 4];
  char resolved[sizeof joined];
  int n;
  if (target[0] == '/') {
    n = snprintf(joined, sizeof joined, "%s", target);
  } else {
    /* Relative to the link's own directory: the root plus the link's parent path. */
    size_t parent = p->path_len;
    while (parent > 0 && p->path[parent - 1] != '/')
      --parent;
    n = snprintf(joined, sizeof joined, "%s%.*s%s", p->root, (int)parent, p->path, target);
  }
  if (n < 0 || (size_t)n >= sizeof joined) return -1;
  if (normalize_absolute(joined, resolved, sizeof resolved) != 0) return -1;

  const size_t len = strlen(resolved);
  const int below_root =
      strncmp(resolved, p->root, p->root_len) == 0 && resolved[p->root_len] == '/';
  if (below_root && len > p->root_len + 1) {
    *outside = 0;
    n = snprintf(out, out_size, "%s", resolved + p->root_len);
  } else {
    /* The tree's own root cannot be named by a tarnel path either. */
    *outside = 1;
    n = snprintf(out, out_size, "%s", resolved);
  }
  return n < 0 || (size_t)n >= out_size ? -1 : 0;
}

static int pack_directory(Packer* p, int dir_fd);

static int pack_entry(Packer* p, int dir_fd, const char* name) {
  struct stat st;
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    fail_host("stat %s: %s", p->path, strerror(errno));
    return -1;
  }
  const uint32_t mode = (uint32_t)(st.st_mode & 0777);
  if ((st.st_mode & 07000) != 0 && !S_ISLNK(st.st_mode)) {
    printf("note: %s: set-user-ID, set-group-ID and sticky bits are not kept\n", p->path);
  }

  if (S_ISDIR(st.st_mode)) {
    if (!tarnel_create_dir(p->tarnel, text(p->path), p->path_len, false)) {
      fail_library("add directory", p->path);
      return -1;
    }
    if (!tarnel_set_permissions(p->tarnel, text(p->path), p->path_len, mode)) {
      fail_library("set permissions of", p->path);
      return -1;
    }
    ++p->directories;
    const int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      fail_host("open directory %s: %s", p->path, strerror(errno));
      return -1;
    }
    const int r = pack_directory(p, fd);
    close(fd);
    return r;
  }

  if (S_ISREG(st.st_mode)) {
    /* O_NONBLOCK: should the name have been swapped for a FIFO meanwhile, open does not wait. */
    const int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
      fail_host("open %s: %s", p->path, strerror(errno));
      return -1;
    }
    struct stat opened;
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino) {
      close(fd);
      fail_host("%s changed while it was being packed", p->path);
      return -1;
    }
    const int err = read_to_end(fd, &p->content, (size_t)opened.st_size);
    close(fd);
    if (err != 0) {
      fail_host("read %s: %s", p->path, strerror(err));
      return -1;
    }
    if (!tarnel_add_file_with_permissions(p->tarnel, text(p->path), p->path_len, p->content.data,
                                          p->content.len, mode, false)) {
      fail_library("add file", p->path);
      return -1;
    }
    ++p->files;
    p->bytes += p->content.len;
    return 0;
  }

  if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX + 1];
    const ssize_t n = readlinkat(dir_fd, name, target, sizeof target);
    if (n < 0) {
      fail_host("read link %s: %s", p->path, strerror(errno));
      return -1;
    }
    if ((size_t)n >= sizeof target) {
      fail_host("the target of link %s is too long", p->path);
      return -1;
    }
    target[n] = '\0';
    char stored[MAX_TARNEL_PATH + 2];
    int outside = 0;
    if (link_target(p, target, stored, sizeof stored, &outside) != 0) {
      fail_host("the target of link %s is too long", p->path);
      return -1;
    }
    if (!tarnel_add_symlink(p->tarnel, text(p->path), p->path_len, text(stored), strlen(stored),
                            false)) {
      fail_library("add symlink", p->path);
      return -1;
    }
    if (outside) {
      printf(
          "note: link %s -> %s points outside the tree (or at its root); stored as %s, not "
          "followed\n",
          p->path, target, stored);
      ++p->outside_links;
    }
    ++p->symlinks;
    return 0;
  }

  printf("note: skipped %s (not a file, directory or symlink)\n", p->path);
  ++p->skipped;
  return 0;
}

static int pack_directory(Packer* p, int dir_fd) {
  char** names;
  size_t count;
  const int err = read_names(dir_fd, &names, &count);
  if (err != 0) {
    fail_host("read directory %s: %s", p->path_len > 0 ? p->path : "/", strerror(err));
    return -1;
  }
  const size_t base = p->path_len;
  int r = 0;
  for (size_t i = 0; i < count && r == 0; ++i) {
    const size_t n = strlen(names[i]);
    if (base + 1 + n > MAX_TARNEL_PATH) {
      p->path[base] = '\0';
      fail_host("path too long: %s/%s", p->path, names[i]);
      r = -1;
      break;
    }
    p->path[base] = '/';
    memcpy(p->path + base + 1, names[i], n + 1);
    p->path_len = base + 1 + n;
    r = pack_entry(p, dir_fd, names[i]);
  }
  p->path_len = base;
  p->path[base] = '\0';
  free_names(names, count);
  return r;
}

/* ---- The container file ------------------------------------------------------------------- */

/* Writes data to path through a 0600 temporary file in the same directory: synced, renamed over
 * path, and the directory synced, so that path holds either the old file or all of the new. */
static int write_file_atomically(const char* path, const uint8_t* data, size_t len) {
  const char* slash = strrchr(path, '/');
  char dir[PATH_MAX];
  const char* base = slash != NULL ? slash + 1 : path;
  if (base[0] == '\0') {
    fail_host("%s names a directory, not a file", path);
    return -1;
  }
  int n;
  if (slash == NULL) {
    n = snprintf(dir, sizeof dir, ".");
  } else if (slash == path) {
    n = snprintf(dir, sizeof dir, "/");
  } else {
    n = snprintf(dir, sizeof dir, "%.*s", (int)(slash - path), path);
  }
  char temp[PATH_MAX];
  const int t = snprintf(temp, sizeof temp, "%s/.%s.tmp-XXXXXX", dir, base);
  if (n < 0 || (size_t)n >= sizeof dir || t < 0 || (size_t)t >= sizeof temp) {
    fail_host("path too long: %s", path);
    return -1;
  }

  const int dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    fail_host("open directory %s: %s", dir, strerror(errno));
    return -1;
  }
  const int fd = mkostemp(temp, O_CLOEXEC);
  if (fd < 0) {
    fail_host("create %s: %s", temp, strerror(errno));
    close(dir_fd);
    return -1;
  }
  const char* temp_name = strrchr(temp, '/') + 1;
  const char* step = "write";
  int err = 0;
  if (fchmod(fd, 0600) != 0) err = errno;
  for (size_t done = 0; err == 0 && done < len;) {
    const ssize_t w = write(fd, data + done, len - done);
    if (w < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    done += (size_t)w;
  }
  if (err == 0 && fsync(fd) != 0) {
    err = errno;
    step = "sync";
  }
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && renameat(dir_fd, temp_name, dir_fd, base) != 0) {
    err = errno;
    step = "rename onto";
  }
  if (err != 0) {
    unlinkat(dir_fd, temp_name, 0);
    fail_host("%s %s: %s", step, path, strerror(err));
    close(dir_fd);
    return -1;
  }
  if (fsync(dir_fd) != 0) {
    fail_host("sync directory %s: %s", dir, strerror(errno));
    close(dir_fd);
    return -1;
  }
  close(dir_fd);
  return 0;
}

static int read_file(const char* path, Bytes* out) {
  /* O_NONBLOCK: a FIFO at the path would make open wait for a writer; it is refused below. */
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    fail_host("open %s: %s", path, strerror(errno));
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    fail_host("%s is not a regular file", path);
    close(fd);
    return -1;
  }
  const int err = read_to_end(fd, out, (size_t)st.st_size);
  close(fd);
  if (err != 0) {
    fail_host("read %s: %s", path, strerror(err));
    return -1;
  }
  return 0;
}

/* ---- The listing message ------------------------------------------------------------------ */

typedef struct {
  uint64_t entries, files, symlinks, directories, bytes, largest;
} Tally;

static int take_varint(const uint8_t* p, size_t n, size_t* pos, uint64_t* out) {
  uint64_t value = 0;
  for (unsigned shift = 0; shift < 70; shift += 7) {
    if (*pos >= n) return -1;
    const uint8_t byte = p[(*pos)++];
    value |= (uint64_t)(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      *out = value;
      return 0;
    }
  }
  return -1;
}

/* Moves past one field of the given wire type. */
static int skip_field(const uint8_t* p, size_t n, size_t* pos, uint64_t wire) {
  uint64_t len;
  switch (wire) {
    case 0:
      return take_varint(p, n, pos, &len);
    case 1:
      len = 8;
      break;
    case 2:
      if (take_varint(p, n, pos, &len) != 0) return -1;
      break;
    case 5:
      len = 4;
      break;
    default:
      return -1;
  }
  if (len > n - *pos) return -1;
  *pos += (size_t)len;
  return 0;
}

/* Decodes one TarnelEntry (path 1, kind 2, size 3, permissions 4) into the tally. */
static int tally_entry(const TarnelHandle* tarnel, const uint8_t* p, size_t n, Tally* tally,
                       int print) {
  const uint8_t* path = NULL;
  uint64_t path_len = 0, kind = 0, size = 0, permissions = 0;
  for (size_t pos = 0; pos < n;) {
    uint64_t key;
    if (take_varint(p, n, &pos, &key) != 0) return -1;
    const uint64_t field = key >> 3, wire = key & 7;
    if (field == 1 && wire == 2) {
      if (take_varint(p, n, &pos, &path_len) != 0 || path_len > n - pos) return -1;
      path = p + pos;
      pos += (size_t)path_len;
    } else if (field >= 2 && field <= 4 && wire == 0) {
      uint64_t* slot = field == 2 ? &kind : field == 3 ? &size : &permissions;
      if (take_varint(p, n, &pos, slot) != 0) return -1;
    } else if (skip_field(p, n, &pos, wire) != 0) {
      return -1;
    }
  }
  ++tally->entries;
  char kind_letter = '?';
  if (kind == 1) {
    ++tally->files;
    tally->bytes += size;
    if (size > tally->largest) tally->largest = size;
    kind_letter = '-';
  } else if (kind == 2) {
    ++tally->symlinks;
    kind_letter = 'l';
  } else if (kind == 3) {
    ++tally->directories;
    kind_letter = 'd';
  } else {
    return -1;
  }
  if (print) {
    printf("  %c%04llo %12llu  %.*s", kind_letter, (unsigned long long)permissions,
           (unsigned long long)size, (int)path_len, path != NULL ? (const char*)path : "");
    if (kind == 2) {
      TarnelBuffer target = tarnel_get_symlink_target(tarnel, path, (size_t)path_len);
      if (target.ptr == NULL) {
        putchar('\n');
        fail_library("read the target of a link", NULL);
        return -1;
      }
      printf(" -> %.*s", (int)target.len, (const char*)target.ptr);
      buffer_free(target.ptr, target.len);
    }
    putchar('\n');
  }
  return 0;
}

/* Decodes a TarnelEntryList message buffer: the envelope, then each entry of field 1. */
static int tally_listing(const TarnelHandle* tarnel, const TarnelBuffer* buffer, Tally* tally,
                         int print) {
  const uint8_t* p = buffer->ptr;
  const size_t n = buffer->len;
  if (n < TARNEL_ENVELOPE_HEADER_LEN || memcmp(p, TARNEL_ENVELOPE_MAGIC, 4) != 0) return -1;
  const uint64_t payload =
      ((uint64_t)p[8] << 24) | ((uint64_t)p[9] << 16) | ((uint64_t)p[10] << 8) | (uint64_t)p[11];
  if (payload != n - TARNEL_ENVELOPE_HEADER_LEN) return -1;
  const uint8_t* body = p + TARNEL_ENVELOPE_HEADER_LEN;
  const size_t body_len = (size_t)payload;
  for (size_t pos = 0; pos < body_len;) {
    uint64_t key, len;
    if (take_varint(body, body_len, &pos, &key) != 0) return -1;
    if (key != ((1u << 3) | 2u)) {
      if (skip_field(body, body_len, &pos, key & 7) != 0) return -1;
      continue;
    }
    if (take_varint(body, body_len, &pos, &len) != 0 || len > body_len - pos) return -1;
    if (tally_entry(tarnel, body + pos, (size_t)len, tally, print) != 0) return -1;
    pos += (size_t)len;
  }
  return 0;
}

/* ---- The main job ------------------------------------------------------------------------- */

static void usage(void) {
  fputs(
      "usage: pack_roundtrip [--list] --password-fd FD SOURCE_DIR OUTPUT.tnlx NEW_DIR\n"
      "       pack_roundtrip [--list] --password-fd FD --unpack CONTAINER.tnlx NEW_DIR\n"
      "  Packs SOURCE_DIR into a password-protected tarnel written to OUTPUT.tnlx, then reads\n"
      "  it back, opens it, lists it (every entry with --list) and extracts it into NEW_DIR,\n"
      "  which must not exist. --unpack does only the second half, for an existing container.\n"
      "  The password is read from descriptor FD to its end; one trailing newline is dropped.\n",
      stderr);
}

static int parse_fd(const char* s, int* fd) {
  if (s[0] < '0' || s[0] > '9') return -1;
  char* end;
  errno = 0;
  const long v = strtol(s, &end, 10);
  if (errno != 0 || *end != '\0' || v < 0 || v > INT_MAX) return -1;
  *fd = (int)v;
  return 0;
}

/* Makes the source path absolute and normalised for telling links inside from links outside;
 * nothing is resolved, so a path through a host link is judged as written. */
static int absolute_root(const char* source, char* out, size_t out_size) {
  char joined[PATH_MAX * 2 + 2];
  int n;
  if (source[0] == '/') {
    n = snprintf(joined, sizeof joined, "%s", source);
  } else {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == NULL) return -1;
    n = snprintf(joined, sizeof joined, "%s/%s", cwd, source);
  }
  if (n < 0 || (size_t)n >= sizeof joined) return -1;
  if (normalize_absolute(joined, out, out_size) != 0) return -1;
  if (strcmp(out, "/") == 0) out[0] = '\0';
  return 0;
}

typedef struct {
  Password password;
  Packer packer;
  TarnelHandle* opened;
  TarnelBuffer image;
  TarnelBuffer listing;
  Bytes file;
  int source_fd;
} Run;

static void run_release(Run* run) {
  password_wipe(&run->password);
  tarnel_free(run->packer.tarnel);
  tarnel_free(run->opened);
  buffer_free(run->image.ptr, run->image.len);
  buffer_free(run->listing.ptr, run->listing.len);
  bytes_release(&run->packer.content);
  bytes_release(&run->file);
  if (run->source_fd >= 0) close(run->source_fd);
}

static int check_new_destination(const char* destination) {
  struct stat st;
  if (lstat(destination, &st) == 0) {
    fail_host("extraction destination exists: %s (give a new directory)", destination);
    return -1;
  }
  if (errno != ENOENT) {
    fail_host("stat %s: %s", destination, strerror(errno));
    return -1;
  }
  return 0;
}

/* Packs source into a new tarnel and writes its image to output; returns the image's size. */
static int run_pack(Run* run, const char* source, const char* output, uint64_t* container_bytes) {
  struct stat st;
  if (stat(output, &st) == 0 && S_ISDIR(st.st_mode)) {
    fail_host("%s is a directory; give the container's file name", output);
    return -1;
  }
  /* The root itself is taken as given (a link to a directory is followed); nothing below it. */
  run->source_fd = open(source, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (run->source_fd < 0) {
    fail_host("open source directory %s: %s", source, strerror(errno));
    return -1;
  }
  Packer* p = &run->packer;
  if (absolute_root(source, p->root, sizeof p->root) != 0) {
    fail_host("source path too long: %s", source);
    return -1;
  }
  p->root_len = strlen(p->root);

  double t = now_seconds();
  p->tarnel = tarnel_create_password((const uint8_t*)run->password.bytes, run->password.len);
  if (p->tarnel == NULL) {
    fail_library("create tarnel", NULL);
    return -1;
  }
  print_step("create", now_seconds() - t, 0, "new tarnel behind one password slot");

  t = now_seconds();
  if (pack_directory(p, run->source_fd) != 0) return -1;
  char detail[256];
  snprintf(detail, sizeof detail, "%llu files, %llu directories, %llu symlinks",
           (unsigned long long)p->files, (unsigned long long)p->directories,
           (unsigned long long)p->symlinks);
  print_step("pack", now_seconds() - t, p->bytes, detail);
  if (p->skipped > 0 || p->outside_links > 0) {
    printf("note: %llu entries skipped, %llu links point outside the tree\n",
           (unsigned long long)p->skipped, (unsigned long long)p->outside_links);
  }
  bytes_release(&p->content);

  t = now_seconds();
  if (!tarnel_commit(p->tarnel)) {
    fail_library("commit", NULL);
    return -1;
  }
  print_step("commit", now_seconds() - t, p->bytes, NULL);

  t = now_seconds();
  run->image = tarnel_to_bytes(p->tarnel);
  if (run->image.ptr == NULL) {
    fail_library("take the container image", NULL);
    return -1;
  }
  tarnel_free(p->tarnel);
  p->tarnel = NULL;
  if (write_file_atomically(output, run->image.ptr, run->image.len) != 0) return -1;
  *container_bytes = run->image.len;
  snprintf(detail, sizeof detail, "-> %s (0600, synced)", output);
  print_step("write", now_seconds() - t, *container_bytes, detail);
  buffer_free(run->image.ptr, run->image.len);
  run->image = (TarnelBuffer){NULL, 0};
  return 0;
}

/* Reads container, opens it with the password, lists it and extracts it into destination.
 * When expected is given, the listing must show exactly what was packed. */
static int run_unpack(Run* run, const char* container, const char* destination, int print_listing,
                      const Packer* expected, Tally* tally) {
  double t = now_seconds();
  if (read_file(container, &run->file) != 0) return -1;
  print_step("read", now_seconds() - t, run->file.len, NULL);

  t = now_seconds();
  run->opened = tarnel_open_password(run->file.data, run->file.len,
                                     (const uint8_t*)run->password.bytes, run->password.len);
  password_wipe(&run->password);
  if (run->opened == NULL) {
    fail_library("open", container);
    return -1;
  }
  print_step("open", now_seconds() - t, run->file.len, "unlocked with the password (Argon2id)");
  bytes_release(&run->file);

  t = now_seconds();
  run->listing = tarnel_list(run->opened, text("/"), 1, true);
  if (run->listing.ptr == NULL) {
    fail_library("list", container);
    return -1;
  }
  if (print_listing) printf("listing of %s:\n", container);
  if (tally_listing(run->opened, &run->listing, tally, print_listing) != 0) {
    fail_host("the listing of %s could not be read", container);
    return -1;
  }
  char detail[PATH_MAX + 64];
  snprintf(detail, sizeof detail, "%llu entries", (unsigned long long)tally->entries);
  print_step("list", now_seconds() - t, 0, detail);
  if (expected != NULL &&
      (tally->files != expected->files || tally->directories != expected->directories ||
       tally->symlinks != expected->symlinks || tally->bytes != expected->bytes)) {
    fail_host(
        "the listing does not match what was packed: %llu files of %llu bytes, %llu "
        "directories, %llu symlinks",
        (unsigned long long)tally->files, (unsigned long long)tally->bytes,
        (unsigned long long)tally->directories, (unsigned long long)tally->symlinks);
    return -1;
  }

  /* Limits from the listing: an extraction that would write more than it shows is refused. */
  t = now_seconds();
  if (!tarnel_extract_directory(run->opened, text(destination), strlen(destination), tally->largest,
                                tally->bytes, tally->entries, true, true, false)) {
    fail_library("extract into", destination);
    return -1;
  }
  snprintf(detail, sizeof detail, "-> %s", destination);
  print_step("extract", now_seconds() - t, tally->bytes, detail);
  return 0;
}

static int run_roundtrip(Run* run, const char* source, const char* output, const char* destination,
                         int print_listing) {
  if (check_new_destination(destination) != 0) return -1;
  uint64_t container_bytes = 0;
  if (run_pack(run, source, output, &container_bytes) != 0) return -1;
  Tally tally = {0, 0, 0, 0, 0, 0};
  if (run_unpack(run, output, destination, print_listing, &run->packer, &tally) != 0) return -1;
  const Packer* p = &run->packer;
  printf("packed %llu files (%llu bytes), %llu directories and %llu symlinks into %llu bytes",
         (unsigned long long)p->files, (unsigned long long)p->bytes,
         (unsigned long long)p->directories, (unsigned long long)p->symlinks,
         (unsigned long long)container_bytes);
  if (p->bytes > 0) {
    printf(" (%.1f%% of the content)", 100.0 * (double)container_bytes / (double)p->bytes);
  }
  printf("\n");
  return 0;
}

static int run_unpack_only(Run* run, const char* container, const char* destination,
                           int print_listing) {
  if (check_new_destination(destination) != 0) return -1;
  Tally tally = {0, 0, 0, 0, 0, 0};
  if (run_unpack(run, container, destination, print_listing, NULL, &tally) != 0) return -1;
  printf("extracted %llu files (%llu bytes), %llu directories and %llu symlinks\n",
         (unsigned long long)tally.files, (unsigned long long)tally.bytes,
         (unsigned long long)tally.directories, (unsigned long long)tally.symlinks);
  return 0;
}

int main(int argc, char** argv) {
  int password_fd = -1;
  int print_listing = 0;
  int unpack = 0;
  const char* positional[3];
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--list") == 0) {
      print_listing = 1;
    } else if (strcmp(argv[i], "--unpack") == 0) {
      unpack = 1;
    } else if (strcmp(argv[i], "--password-fd") == 0 && i + 1 < argc) {
      if (parse_fd(argv[++i], &password_fd) != 0) {
        fail_host("invalid descriptor number: %s", argv[i]);
        return 2;
      }
    } else if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
      usage();
      return 0;
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      usage();
      return 2;
    } else if (count < 3) {
      positional[count++] = argv[i];
    } else {
      usage();
      return 2;
    }
  }
  if (password_fd < 0 || count != (unpack ? 2 : 3)) {
    usage();
    return 2;
  }

  Run run;
  memset(&run, 0, sizeof run);
  run.source_fd = -1;
  int status = 1;
  const int read_ok = password_read(password_fd, &run.password) == 0;
  /* The descriptor has served its purpose; the standard streams stay open. */
  if (password_fd > STDERR_FILENO) close(password_fd);
  if (read_ok) {
    const int r =
        unpack ? run_unpack_only(&run, positional[0], positional[1], print_listing)
               : run_roundtrip(&run, positional[0], positional[1], positional[2], print_listing);
    status = r == 0 ? 0 : 1;
  }
  run_release(&run);
  return status;
}
