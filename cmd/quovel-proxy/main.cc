// quovel-proxy: the proxy server that quovel sessions talk to.
//
// Threads of the process:
// - main: parses the options, starts the Server, then waits in sigwait for
//   SIGINT or SIGTERM, stops the Server and ends the process with _exit.
// - the envelope reader (UDPFrontend::run): started by UDPFrontend::Start
//   when --listen is given; ended by UDPFrontend::Stop through its eventfd.
// - the public-port thread (PublicPorts::run): waits on every session's
//   public port and runs the periodic tick (idle expiry, statistics);
//   started by SessionManager::Start, ended by PublicPorts::Stop through its
//   eventfd.
// - gRPC's own threads (completion queues, the callback executor that runs
//   QuovelService and its stream reactors, timers, name resolution): started
//   by grpc::ServerBuilder::BuildAndStart; they stop serving at
//   grpc::Server::Shutdown and end with the process.
#include <absl/synchronization/mutex.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "proxy/options.h"
#include "proxy/server.h"

namespace {

[[noreturn]] void exitNow(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quovel;
  std::vector<std::string> args(argv + 1, argv + argc);
  proxy::Options opts;
  if (Err e = proxy::ParseOptions(args, &opts)) {
    log::WriteAll(2, "quovel-proxy: " + e.Text() + "\nTry 'quovel-proxy --help'.\n");
    exitNow(2);
  }
  if (opts.help) {
    log::WriteAll(1, proxy::Usage());
    exitNow(0);
  }
  log::RouteGrpcLogs();
  // Debian's abseil tracks the order in which every mutex is taken, to
  // report lock cycles. Every session has a mutex of its own, and the
  // tracking's graph grows with them: it was over a third of the proxy's
  // work while sessions were being opened, and a share of every relayed
  // datagram. The tests keep it; the server runs without.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);

  // Every thread started from here on inherits the blocked signals; the
  // main thread takes them with sigwait.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  proxy::Server server(opts);
  if (Err e = server.Start()) log::Fatal("quovel-proxy: " + e.Text());

  int sig = 0;
  while (sigwait(&sigs, &sig) != 0) {
  }
  log::Print(std::string("received ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") + ", shutting down");
  server.Stop();
  exitNow(0);
}
