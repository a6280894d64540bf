// The tarnel host program. Run as "tarnel __agent" it is the session agent and nothing else:
// that check comes before anything reads the arguments or the environment.
#include <fcntl.h>
#include <tarnel/tarnel.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "command.h"

namespace {

// Standard input, output or error left closed by the caller would go to the next file this
// process opens, and output meant for the terminal would land in it (a tarnel, even). Each is
// held by /dev/null, opened the wrong way round so that using it still fails: standard input
// for writing only, the outputs for reading only.
bool hold_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: fd itself, as every number below it is open.
    const int held = open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY);
    if (held != fd) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!hold_closed_standard_descriptors()) return 1;
  // Under a file-size limit a write then fails with EFBIG, and the library's message reaches
  // the user, instead of SIGXFSZ ending the process without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  if (argc == 2 && std::strcmp(argv[1], "__agent") == 0) return vault_agent_serve() ? 0 : 1;
  return tarnel::tool::run_main(argc, argv);
}
