/* The check counters and CHECK macro the C tests share; each test is its own program. */
#ifndef TARNEL_TESTS_C_CHECK_H
#define TARNEL_TESTS_C_CHECK_H

#include <stdio.h>

static int passed;
static int failed;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (cond) {                                                                \
      ++passed;                                                                \
    } else {                                                                   \
      ++failed;                                                                \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
    }                                                                          \
  } while (0)

#endif
