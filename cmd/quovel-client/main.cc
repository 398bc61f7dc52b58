// quovel-client: runs mosh-client with its datagrams carried to the session
// over the proxy's gRPC service (for networks that let no UDP out).
//
// Threads (what starts each; what ends it). The process ends with _exit on
// the main thread once mosh-client has ended, which ends whatever still runs.
// - main: Main (client_main.cc): options, configuration, the first attach,
//   mosh-client's start, then the wait for it.
// - the signal forwarder (ForwardSignalsTo, mosh_client_process.cc).
// - the give-up watcher (Main): waits for the relay to give up, then ends
//   mosh-client.
// - the relay's "local", "stream" and "direct" loops (relay.cc), started by
//   Relay::Start.
// - gRPC's own threads, which run AttachStream's reactions.
#include "cmd/quovel-client/client_main.h"

int main(int argc, char** argv) { return quovel::client::Main(argc, argv); }
