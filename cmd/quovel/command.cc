#include "cmd/quovel/command.h"

#include <absl/synchronization/mutex.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "net/grpc_log.h"
#include "cmd/quovel/client_tls.h"
#include "cmd/quovel/launcher.h"
#include "helper/helper.h"

namespace quovel::cmd {
namespace {

[[noreturn]] void finish(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

// One proxy session in the foreground.
void runSession(const Options& opts) {
  // Debian's abseil tracks the order in which every mutex is taken, to
  // report lock cycles; the gRPC library takes several mutexes per relayed
  // datagram, and the tracking made up about a tenth of the relay's work.
  // Lock order is the library's own concern, so the tracking is off.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // Never destroyed: the process ends with _exit while relay tasks may still
  // hold on to its connections.
  auto* h = new helper::Helper();
  h->Server = opts.server;
  h->Insecure = opts.insecure;
  // A client certificate (-tls-cert, -tls-key), kept for the life of the
  // process like h; the helper works on a copy.
  helper::TLSClientConfig tls;
  bool haveTLS = false;
  if (Err err = LoadClientTLS(opts, &tls, &haveTLS)) log::Fatal(err.Text());
  if (haveTLS) h->TLSConfig = new helper::TLSClientConfig(std::move(tls));
  if (Err err = h->Start()) log::Fatal(err.Text());
  if (Err err = h->RunMoshServer()) log::Fatal(err.Text());
}

}  // namespace

void Run(int argc, char** argv, const std::function<void(const Options&)>& foreground) {
  // Ignored, not handled: the child and mosh-server inherit the setting.
  std::signal(SIGHUP, SIG_IGN);
  net::RouteGrpcLogs();

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParsedOptions parsed = ParseOptions(args);
  if (parsed.exitStatus >= 0) {
    log::WriteAll(2, parsed.output);
    finish(parsed.exitStatus);
  }
  const Options& opts = parsed.opts;

  if (opts.showVersion) {
    log::WriteAll(1, std::string(version) + "\n");
    finish(0);
  }
  if (opts.server.empty()) log::Fatal("Must specify a proxy server.");
  // A bad client certificate option ends the command here, before it
  // detaches; the session's process reads the files again.
  helper::TLSClientConfig tls;
  bool haveTLS = false;
  if (Err err = LoadClientTLS(opts, &tls, &haveTLS)) log::Fatal(err.Text());
  if (opts.detach) Launch(args);

  foreground(opts);
  finish(0);
}

int Main(int argc, char** argv) { Run(argc, argv, runSession); }

}  // namespace quovel::cmd
