#include "cmd/quovel/command.h"

#include <csignal>
#include <cstdio>

namespace quovel::cmd {

int Main(int, char**) {
  std::signal(SIGHUP, SIG_IGN);
  std::fprintf(stderr, "quovel: command line not built yet\n");
  return 1;
}

}  // namespace quovel::cmd
