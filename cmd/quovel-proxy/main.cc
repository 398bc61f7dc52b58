// quovel-proxy: the proxy server that quovel sessions talk to.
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
