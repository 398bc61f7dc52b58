// quovel-client's command line, which is mosh-client's: the mosh wrapper
// runs its client as `CLIENT -c` to count the terminal's colours and as
// `CLIENT "-# CMDLINE |" IP PORT` (MOSH_KEY in the environment) to start the
// session.
#pragma once

#include <string>
#include <vector>

namespace quovel::client {

struct ClientArgs {
  enum class Mode { kColors, kAttach, kHelp, kVersion, kSettings };
  Mode mode = Mode::kAttach;
  // The "-#" arguments before IP and PORT, handed to mosh-client unchanged
  // (the wrapper's command line, which mosh-client shows in its title).
  std::vector<std::string> passThrough;
  std::string host;  // the session's public address
  int port = 0;      // and its public port
};

struct ParsedClientArgs {
  ClientArgs args;
  // -1 to go on; otherwise the status to end with after writing `output`
  // (to standard output for help and version, standard error otherwise).
  int exitStatus = -1;
  std::string output;
};

// Parses the arguments after the program's name.
ParsedClientArgs ParseClientArgs(const std::vector<std::string>& argv);

std::string ClientUsage();

}  // namespace quovel::client
