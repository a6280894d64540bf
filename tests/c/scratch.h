/* What the C tests on files of their own share: removing a scratch tree, short pauses, and
 * stopping the private session agent a test started. Include after defining _XOPEN_SOURCE
 * 700 (for nftw and nanosleep). */
#ifndef TARNEL_TESTS_C_SCRATCH_H
#define TARNEL_TESTS_C_SCRATCH_H

#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include "tarnel/tarnel.h"

/* For nftw(dir, remove_entry, 16, FTW_DEPTH | FTW_PHYS): removes each entry, depth first. */
static inline int remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st;
  (void)flag;
  (void)ftw;
  return remove(path);
}

static inline void pause_ms(long ms) {
  struct timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = (ms % 1000) * 1000000L;
  nanosleep(&t, NULL);
}

/* Stops the agent and waits (bounded) until none answers. */
static inline int stop_agent(void) {
  int i;
  if (!vault_agent_stop()) return 0;
  for (i = 0; i < 200; ++i) {
    if (!vault_is_running()) return 1;
    pause_ms(25);
  }
  return 0;
}

#endif
