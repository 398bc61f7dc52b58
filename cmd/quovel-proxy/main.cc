// quovel-proxy: the proxy server that quovel sessions talk to.
//
// Threads of the process:
// - main: parses the options, starts the Server, then waits in sigwait for
//   SIGINT, SIGTERM or SIGUSR2 (logging and ignoring SIGHUP meanwhile),
//   stops the Server and ends the process with _exit.
// - the envelope reader (UDPFrontend::run): started by UDPFrontend::Start
//   when --listen is given; ended by UDPFrontend::Stop through its eventfd.
// - the public-port thread (PublicPorts::run): waits on every session's
//   public port and runs the periodic tick (idle expiry, statistics);
//   started by SessionManager::Start, ended by PublicPorts::Stop through its
//   eventfd.
// - the metrics endpoint (libmicrohttpd's "MHD-single" thread): started by
//   MetricsHTTP::Start when --metrics-listen is given; it sleeps in poll
//   between scrapes and ends in MetricsHTTP::Stop (woken by the library's
//   own eventfd).
// - the state writer (StateWriter::run), with --state-dir only: commits the
//   changes the others queue to DIR/sessions.db and then sends the answers
//   that waited for them; retries a failed write every second; started by
//   SessionManager::Start, ended (after trying once more what is queued) by
//   StateWriter::Stop from SessionManager::Stop or StopKeeping.
// - with --etcd instead: the etcd writer (EtcdSessionStore::run), which
//   writes the same changes to etcd in guarded transactions, retries every
//   second while etcd is out of reach and ends with a last try in
//   EtcdSessionStore::Stop; the membership thread (EtcdMembership::run),
//   which grants a new lease and claims the public address again when etcd
//   has let the lease expire; the lease keeper (EtcdLease::run); the watch
//   of the fleet's sessions (EtcdWatch::run); and the etcd client's channel
//   monitor. All of them end in EtcdSessionStore::Stop or with the process.
// - the gRPC completion-queue threads ("grpc-cq-N", GrpcServerLoop::run),
//   with --grpc-listen: one unless QUOVEL_PROXY_GRPC_THREADS asks for more,
//   each draining a completion queue of its own, polling gRPC's sockets
//   while it waits, and running the Quovel and health calls accepted on it
//   (no call has a thread of its own); started by GrpcFrontend::Start after the
//   server is built, ended by GrpcFrontend::Stop once grpc::Server::Shutdown
//   has ended every call (the queues are shut down and drained, the threads
//   joined).
// - gRPC's own threads (timers, the default executor, the event engine,
//   name resolution): started with the library; no call runs on them. They
//   end with the process.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <absl/synchronization/mutex.h>

#include "base/log.h"
#include "net/grpc_log.h"
#include "proxy/fd_limit.h"
#include "proxy/grpc_tuning.h"
#include "proxy/options.h"
#include "proxy/server.h"

#ifndef QUOVEL_VERSION
#define QUOVEL_VERSION "unknown"
#endif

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
  if (opts.version) {
    log::WriteAll(1, std::string("quovel-proxy ") + QUOVEL_VERSION + "\n");
    exitNow(0);
  }
  opts.programVersion = QUOVEL_VERSION;
  proxy::PrepareGrpcProcess();
  // Which build runs, first in the log (also of a start that fails).
  log::Print(std::string("quovel-proxy ") + QUOVEL_VERSION + " starting");
  net::RouteGrpcLogs();
  // Debian's abseil tracks the order in which every mutex is taken, to
  // report lock cycles: a graph node for every mutex (a session has two)
  // and bookkeeping at every lock, also on the relay path. It was over a
  // third of the proxy's work while sessions were being opened, and a share
  // of every relayed datagram. Lock order is the code's own concern (the
  // tests keep the tracking); the server runs without.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);

  // Every thread started from here on inherits the blocked signals; the
  // main thread takes them with sigwait.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGUSR2);
  // SIGHUP would end the process, and with it every session that no state
  // directory keeps, when the terminal it was started from closes.
  sigaddset(&sigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // A session costs a descriptor or two: take all the system allows.
  long fds = proxy::RaiseFdLimit();

  proxy::Server server(opts);
  // A failed start is one line on standard error.
  if (Err e = server.Start()) log::Fatal("quovel-proxy: " + e.Text());
  if (fds > 0) {
    log::Print("file descriptor limit " + std::to_string(fds) + ", sessions leave " +
               std::to_string(proxy::FdReserve(fds)) + " free");
  }

  int sig = 0;
  for (;;) {
    if (sigwait(&sigs, &sig) != 0) continue;
    if (sig != SIGHUP) break;
    log::Print("received SIGHUP; ignored (SIGTERM or SIGINT stop the proxy, SIGUSR2 drains it)");
  }
  const char* name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGUSR2";
  // SIGUSR2 drains whatever the options say: the way to retire a proxy
  // that keeps its sessions.
  const bool keep =
      sig != SIGUSR2 && (!opts.stateDir.empty() || !opts.etcd.empty()) && !opts.drainOnExit;
  if (keep) {
    log::Print(std::string("received ") + name + ", stopping; the sessions are kept for the next start");
  } else if (sig == SIGUSR2) {
    log::Print(std::string("received ") + name + ", ending every session and shutting down");
  } else {
    log::Print(std::string("received ") + name + ", shutting down");
  }
  server.Stop(keep ? proxy::StopMode::kKeep : proxy::StopMode::kDrain);
  exitNow(0);
}
