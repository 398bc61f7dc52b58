// The quovel command: start-up, options, version and the session run.
#pragma once

#include <functional>

#include "cmd/quovel/options.h"

namespace quovel::cmd {

// Runs the command; ends the process itself where the command says so.
int Main(int argc, char** argv);

// The command's start-up with the foreground run given as `foreground`
// (Main passes the proxy session): ignores SIGHUP, routes gRPC's log lines,
// parses the options, prints the version, refuses an empty server, runs the
// launcher when detaching, else calls foreground(opts). When foreground
// returns, the process flushes and ends with status 0.
[[noreturn]] void Run(int argc, char** argv, const std::function<void(const Options&)>& foreground);

}  // namespace quovel::cmd
