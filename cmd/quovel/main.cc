// quovel: runs in place of mosh-server, opens a session with the proxy and
// relays mosh-server's datagrams through it.
//
// Threads (what starts each; what ends it). Every process ends with _exit on
// the main thread, which ends whatever still runs.
// - main: Run (command.cc): options, then the launcher or the session.
// - Launcher process (detaching, the default): the stderr copier
//   (RunLauncher, launcher.cc); ends at the end of the child's standard
//   error.
// - Session process, both transports, all started by RunMoshServer
//   (run_mosh_server.cc): readStderr, ends at the end of mosh-server's
//   standard error; drainAndClose on mosh-server's standard output, ends at
//   its end.
// - Datagram transport: handleProtoSocket and handleRawSocket (udp_relay.cc),
//   started by RunMoshServer; each ends on a socket error it cannot pass
//   over, or with the process.
// - gRPC transport: RunGRPCSupervisor (grpc_supervisor.cc), started by
//   RunMoshServer, ends once RunMoshServer returns (its runCtx fires);
//   localReader ("quovel-reader"), started by RunGRPCSupervisor, ends when
//   that context has fired or a read fails; the completion queue thread
//   ("quovel-grpc", started with the first stream) and the Reaper's thread
//   (started at its first use), both in proxy_stream_client.cc, live as long
//   as the process.
// - gRPC's own threads (executor, timers, resolver): started by the library.
#include "cmd/quovel/command.h"

int main(int argc, char** argv) { return quovel::cmd::Main(argc, argv); }
