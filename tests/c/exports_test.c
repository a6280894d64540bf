/* libtarnel.so exports exactly the names listed in src/bindings/exports.txt.
 * Usage: c_exports_test NM LIBRARY EXPORTS_FILE */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Compares two lists of names in both directions: those read from a text file and those nm prints
   for a library. main fills one list from each source and looks up every name of one in the other,
   so a name missing on either side is reported and fails the test. Both readers return 0 when a
   name does not fit the fixed table, so a shortened list is not compared. */
enum { kMaxNames = 1024, kMaxName = 256 };

typedef struct {
  char names[kMaxNames][kMaxName];
  int count;
} NameList;

static int contains(const NameList* list, const char* name) {
  int i;
  for (i = 0; i < list->count; ++i) {
    if (strcmp(list->names[i], name) == 0) return 1;
  }
  return 0;
}

/* Refuses a full table, and a name of 256 characters or more: strcpy also writes the terminator,
   so 255 is the longest that fits. */
static int add(NameList* list, const char* name) {
  if (list->count >= kMaxNames || strlen(name) >= kMaxName) return 0;
  strcpy(list->names[list->count++], name);
  return 1;
}

static void trim(char* s) {
  size_t n = strlen(s);
  while (n > 0 && (s[n - 1] == '\n' || s[n - 1] == '\r' || s[n - 1] == ' '))
    s[--n] = '\0';
}

/* One name per line; blank lines are skipped. */
static int read_exports(const char* path, NameList* out) {
  /* Two bytes beyond kMaxName let a 256-character name arrive whole with its newline, so add
     refuses it instead of storing a cut one. */
  char line[kMaxName + 2];
  FILE* f = fopen(path, "r");
  if (f == NULL) return 0;
  while (fgets(line, sizeof line, f) != NULL) {
    trim(line);
    if (line[0] != '\0' && !add(out, line)) {
      fclose(f);
      return 0;
    }
  }
  fclose(f);
  return 1;
}

/* Lines of `nm -D --defined-only` are "ADDRESS TYPE NAME"; a version suffix is dropped. */
static int read_symbols(const char* nm, const char* library, NameList* out) {
  char command[4096];
  char line[1024];
  FILE* p;
  if (snprintf(command, sizeof command, "'%s' -D --defined-only '%s'", nm, library) >=
      (int)sizeof command) {
    return 0;
  }
  p = popen(command, "r");
  if (p == NULL) return 0;
  while (fgets(line, sizeof line, p) != NULL) {
    char* name;
    char* at;
    trim(line);
    name = strrchr(line, ' ');
    if (name == NULL) continue;
    ++name;
    at = strchr(name, '@');
    if (at != NULL) *at = '\0';
    if (name[0] != '\0' && !add(out, name)) {
      pclose(p);
      return 0;
    }
  }
  /* A failing nm may have printed part of its list first; its exit status rejects that. */
  return pclose(p) == 0;
}

/* Static storage starts count at 0, which add relies on, and keeps some 256 KiB per list off the
   stack. */
static NameList expected;
static NameList actual;

int main(int argc, char** argv) {
  int i, passed = 0, failed = 0;
  if (argc != 4) {
    fprintf(stderr, "usage: %s NM LIBRARY EXPORTS_FILE\n", argv[0]);
    return 2;
  }
  if (!read_exports(argv[3], &expected) || expected.count == 0) {
    fprintf(stderr, "cannot read %s\n", argv[3]);
    return 1;
  }
  if (!read_symbols(argv[1], argv[2], &actual)) {
    fprintf(stderr, "cannot list the symbols of %s\n", argv[2]);
    return 1;
  }
  for (i = 0; i < expected.count; ++i) {
    if (contains(&actual, expected.names[i])) {
      ++passed;
    } else {
      ++failed;
      fprintf(stderr, "listed but not exported: %s\n", expected.names[i]);
    }
  }
  for (i = 0; i < actual.count; ++i) {
    if (contains(&expected, actual.names[i])) {
      ++passed;
    } else {
      ++failed;
      fprintf(stderr, "exported but not listed: %s\n", actual.names[i]);
    }
  }
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
