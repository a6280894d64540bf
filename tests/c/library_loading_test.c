/* Which system libraries a host of libtarnel.so carries: the Secret Service client with GLib,
 * and sd-bus, are loaded only by a call that reaches a bus, not when the host starts. Run
 * without a session bus: a status check then loads nothing, and one with a bus address loads
 * libsecret as it tries that bus. */
#define _GNU_SOURCE

#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "tarnel/tarnel.h"

static const char* const kDesktopLibraries[] = {
    "libsecret-1.so", "libgio-2.0.so", "libgobject-2.0.so", "libglib-2.0.so", "libsystemd.so"};

static const char* wanted;
static int found;

static int find_library(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  (void)data;
  if (info->dlpi_name != NULL && strstr(info->dlpi_name, wanted) != NULL) found = 1;
  return 0;
}

static int loaded(const char* name) {
  wanted = name;
  found = 0;
  dl_iterate_phdr(find_library, NULL);
  return found;
}

static int none_loaded(void) {
  size_t i;
  int any = 0;
  for (i = 0; i < sizeof kDesktopLibraries / sizeof kDesktopLibraries[0]; ++i) {
    if (loaded(kDesktopLibraries[i])) {
      fprintf(stderr, "%s is loaded\n", kDesktopLibraries[i]);
      any = 1;
    }
  }
  return !any;
}

int main(void) {
  char vault_dir[] = "/tmp/tarnel-c-loading-XXXXXX";
  char agent_dir[64];
  TarnelBuffer status;
  if (mkdtemp(vault_dir) == NULL) {
    perror("mkdtemp");
    return 2;
  }
  snprintf(agent_dir, sizeof agent_dir, "%s/agent", vault_dir);
  setenv("TARNEL_VAULT_DIR", vault_dir, 1);
  setenv("TARNEL_SESSION_AGENT_DIR", agent_dir, 1);
  unsetenv("TARNEL_PLATFORM_SECRET_STORE");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("XDG_RUNTIME_DIR");

  /* At start: none of them. */
  CHECK(none_loaded());

  /* The store's status without a bus to ask: still none. */
  status = vault_platform_status();
  CHECK(status.ptr != NULL);
  buffer_free(status.ptr, status.len);
  CHECK(none_loaded());

  /* A bus address makes the status try the bus, through libsecret, loaded for it now; the bus
   * is not there, so the store is unavailable, not failed. */
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarnel-test-bus", 1);
  status = vault_platform_status();
  CHECK(status.ptr != NULL);
  buffer_free(status.ptr, status.len);
  CHECK(loaded("libsecret-1.so"));
  CHECK(!loaded("libsystemd.so"));

  rmdir(vault_dir);
  printf("%d checks passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
