// The quovel command: start-up, options, version and the session run.
#pragma once

namespace quovel::cmd {

// Runs the command; ends the process itself where the command says so.
int Main(int argc, char** argv);

}  // namespace quovel::cmd
