// quovel-client's program: what it does in each mode of its command line
// (client_args.h), in the order that lets every mistake the user must fix
// show as one line before mosh-client takes the terminal.
#pragma once

namespace quovel::client {

// The whole program; returns only for the modes that end without
// mosh-client (usage, version), otherwise ends the process itself.
int Main(int argc, char** argv);

}  // namespace quovel::client
