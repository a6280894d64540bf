// The tarnel host program. Run as "tarnel __agent" it is the session agent and nothing else:
// that check comes before anything reads the arguments or the environment.
#include <tarnel/tarnel.h>

#include <csignal>
#include <cstring>

#include "command.h"

int main(int argc, char** argv) {
  // Under a file-size limit a write then fails with EFBIG, and the library's message reaches
  // the user, instead of SIGXFSZ ending the process without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  if (argc == 2 && std::strcmp(argv[1], "__agent") == 0) return vault_agent_serve() ? 0 : 1;
  return tarnel::tool::run_main(argc, argv);
}
