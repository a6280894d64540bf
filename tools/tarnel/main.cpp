// The tarnel host program. Run as "tarnel __agent" it is the session agent and nothing else:
// that check comes before anything reads the arguments or the environment.
#include <tarnel/tarnel.h>

#include <cstring>

#include "command.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "__agent") == 0) return vault_agent_serve() ? 0 : 1;
  return tarnel::tool::run_main(argc, argv);
}
