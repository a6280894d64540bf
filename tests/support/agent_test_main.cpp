// The main of test binaries that start session agents: run with __agent, the binary serves as
// the agent before anything else runs, as the host program does; otherwise it runs its tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>

#include "vault_api/agent_client.h"
#include "vault_api/agent_server.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == tarnel::vault::kAgentCommand) {
    auto served = tarnel::vault::serve_agent();
    if (!served) {
      std::fprintf(stderr, "%s\n", served.error().text.c_str());
      return 1;
    }
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
