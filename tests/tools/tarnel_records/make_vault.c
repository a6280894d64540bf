/* Test fixture: creates an empty vault in a directory with a password read from standard
 * input (one line), as a host would through the C interface.
 *
 *   make_vault DIRECTORY < password
 */
#include <tarnel/tarnel.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  char password[1024];
  size_t len;
  VaultDirectoryHandle* vault;
  if (argc != 2 || fgets(password, sizeof password, stdin) == NULL) {
    fprintf(stderr, "usage: make_vault DIRECTORY < password\n");
    return 2;
  }
  len = strcspn(password, "\n");
  vault =
      vault_directory_open((const uint8_t*)argv[1], strlen(argv[1]), (const uint8_t*)password, len);
  memset(password, 0, sizeof password);
  if (vault == NULL) {
    fprintf(stderr, "make_vault: %s\n", buffer_last_error());
    return 1;
  }
  vault_directory_free(vault);
  return 0;
}
