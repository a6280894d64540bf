/* Checks and steps the C tests share: the calling thread's last error (each check prints what
 * it saw when it fails) and reopening a tarnel from its stored image. */
#ifndef TARNEL_TESTS_C_SUPPORT_H
#define TARNEL_TESTS_C_SUPPORT_H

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

/* A new handle opened from the stored image of t with its raw key; t is freed. NULL when the
 * image does not open. */
static inline TarnelHandle* reopened(TarnelHandle* t, const uint8_t* key, size_t key_len) {
  TarnelBuffer image = tarnel_to_bytes(t);
  TarnelHandle* out;
  tarnel_free(t);
  out = tarnel_open(image.ptr, image.len, key, key_len);
  buffer_free(image.ptr, image.len);
  return out;
}

#endif
