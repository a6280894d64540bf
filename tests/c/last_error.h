/* Checks of the calling thread's last error that the C tests share; each prints what it saw
 * when the check fails. */
#ifndef TARNEL_TESTS_C_LAST_ERROR_H
#define TARNEL_TESTS_C_LAST_ERROR_H

#include <stdio.h>
#include <string.h>

#include "tarnel/tarnel.h"

static inline int error_is(const char* text) {
  if (strcmp(buffer_last_error(), text) == 0) return 1;
  fprintf(stderr, "  last error is \"%s\", expected \"%s\"\n", buffer_last_error(), text);
  return 0;
}

static inline int error_starts(const char* prefix) {
  if (strncmp(buffer_last_error(), prefix, strlen(prefix)) == 0) return 1;
  fprintf(stderr, "  last error is \"%s\", expected \"%s...\"\n", buffer_last_error(), prefix);
  return 0;
}

#endif
