/* What the C tests that start session agents share beside scratch.h: a private environment
 * for the agents (their directory, log and configuration in the test's scratch directory, no
 * system bus), listing the agent's entries, and removing the scratch directory. The including
 * file defines _XOPEN_SOURCE 700 before any include, for nftw. */
#ifndef TARNEL_TESTS_C_AGENT_SUPPORT_H
#define TARNEL_TESTS_C_AGENT_SUPPORT_H

#include <ftw.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "scratch.h"
#include "tarnel/tarnel.h"
#include "wire.h"

enum { kMaxEntries = 16, kMaxText = PATH_MAX + 64 };

/* A text cut short would name another file: stop the test instead. */
static inline void check_fits(int written, size_t size) {
  if (written < 0 || (size_t)written >= size) {
    fprintf(stderr, "text of %d bytes does not fit %zu\n", written, size);
    abort();
  }
}

static inline void join(char* out, const char* dir, const char* name) {
  check_fits(snprintf(out, kMaxText, "%s/%s", dir, name), kMaxText);
}

/* Agents started from now on serve scratch/agent, log to scratch/agent.log and read no
 * configuration of the user's; nothing reaches the system bus. */
static inline void use_private_agent(const char* scratch) {
  char value[kMaxText];
  join(value, scratch, "agent");
  setenv("TARNEL_SESSION_AGENT_DIR", value, 1);
  join(value, scratch, "agent.log");
  setenv("TARNEL_SESSION_AGENT_LOG", value, 1);
  join(value, scratch, "no-config.toml");
  setenv("TARNEL_AGENT_CONFIG", value, 1);
  check_fits(snprintf(value, sizeof value, "unix:path=%s/no-bus", scratch), sizeof value);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", value, 1);
}

/* The agent's entries as spans into the list buffer, which list_free releases; ok is 0 when
 * the listing failed or held more than kMaxEntries. */
typedef struct Listing {
  int ok;
  int count;
  WireSpan name[kMaxEntries];
  WireSpan path[kMaxEntries];
  TarnelBuffer buffer;
} Listing;

static inline Listing list_entries(void) {
  Listing out;
  WireSpan payload;
  WireField field, inner;
  out.buffer = vault_agent_list();
  payload = wire_payload(out.buffer, &out.ok);
  out.count = 0;
  while (out.ok && wire_next(&payload, &field)) {
    WireSpan entry = field.bytes;
    if (field.number != 1 || out.count == kMaxEntries) {
      out.ok = 0;
      break;
    }
    out.name[out.count].len = 0;
    out.path[out.count].len = 0;
    while (wire_next(&entry, &inner)) {
      if (inner.number == 1) out.name[out.count] = inner.bytes;
      if (inner.number == 2) out.path[out.count] = inner.bytes;
    }
    ++out.count;
  }
  if (out.ok && buffer_last_error()[0] != '\0') {
    fprintf(stderr, "  listing failed: %s\n", buffer_last_error());
    out.ok = 0;
  }
  return out;
}

static inline void list_free(Listing* listing) {
  buffer_free(listing->buffer.ptr, listing->buffer.len);
}

/* Removes the scratch directory and everything below it. */
static inline void remove_tree(const char* dir) {
  nftw(dir, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

#endif
