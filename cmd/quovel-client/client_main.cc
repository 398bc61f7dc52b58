#include "cmd/quovel-client/client_main.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/log.h"
#include "cmd/quovel-client/client_args.h"
#include "cmd/quovel-client/client_config.h"
#include "cmd/quovel-client/mosh_client_process.h"
#include "cmd/quovel-client/relay.h"
#include "helper/grpc_channel.h"
#include "net/grpc_log.h"

#ifndef QUOVEL_VERSION
#define QUOVEL_VERSION "unknown"
#endif

namespace quovel::client {
namespace {

// One line for the user, and the end (status 1).
[[noreturn]] void fail(const std::string& line) {
  log::Notice("quovel-client: " + line + "\n");
  std::fflush(stderr);
  _exit(1);
}

// Diagnostics go to QUOVEL_CLIENT_LOG (appended) when set, else nowhere:
// mosh-client owns the terminal.
void pointLog(const EnvLookup& env) {
  int fd = -1;
  if (auto p = env("QUOVEL_CLIENT_LOG"); p && !p->empty()) {
    fd = ::open(p->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }
  if (fd < 0) fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) log::SetOutput(fd);
  net::RouteGrpcLogs();
}

std::shared_ptr<grpc::Channel> makeChannel(const ClientConfig& cfg) {
  helper::TLSClientConfig tls;
  if (cfg.target.useTLS) {
    if (Err e = LoadTLS(cfg, &tls)) fail(e.Text());
  }
  helper::ChannelSettings settings;
  if (Err e = helper::buildChannelSettings(cfg.target.useTLS, false, &tls, &settings)) {
    fail(e.Text());
  }
  return grpc::CreateCustomChannel(helper::grpcTarget(cfg.target.addr), settings.creds,
                                   settings.args);
}

}  // namespace

int Main(int argc, char** argv) {
  // Before any thread starts: every thread inherits the mask, and the
  // forwarding thread alone takes these signals.
  BlockForwardedSignals();
  ::signal(SIGPIPE, SIG_IGN);

  ParsedClientArgs parsed = ParseClientArgs(std::vector<std::string>(argv + 1, argv + argc));
  const ClientArgs& args = parsed.args;
  if (args.mode == ClientArgs::Mode::kVersion) {
    std::printf("quovel-client %s\n", QUOVEL_VERSION);
    return 0;
  }
  if (parsed.exitStatus >= 0) {
    std::FILE* out = parsed.exitStatus == 0 ? stdout : stderr;
    std::fputs(parsed.output.c_str(), out);
    return parsed.exitStatus;
  }

  const EnvLookup env = ProcessEnv();
  if (args.mode == ClientArgs::Mode::kSettings) {
    ClientConfig cfg;
    if (Err e = LoadClientConfig(env, &cfg)) fail(e.Text());
    // For quovel-mosh: what it needs to run the wrapper, one per line.
    std::printf("transport=%s\nproxy=%s\nserver=%s\n", TransportName(cfg.transport),
                cfg.proxy.c_str(), cfg.server.c_str());
    return 0;
  }
  std::string moshClient;
  if (Err e = FindMoshClient(env, &moshClient)) fail(e.Text());

  pid_t pid = -1;
  if (args.mode == ClientArgs::Mode::kColors) {
    if (Err e = StartMoshClient(moshClient, {moshClient, "-c"}, &pid)) fail(e.Text());
    ForwardSignalsTo(pid);
    ExitLike(WaitChild(pid));
  }

  ClientConfig cfg;
  if (Err e = LoadClientConfig(env, &cfg)) fail(e.Text());
  if (auto key = env("MOSH_KEY"); !key || key->empty()) {
    fail("MOSH_KEY is not set (quovel-client is run by mosh --client=quovel-client)");
  }
  pointLog(env);

  RelayOptions ro;
  ro.transport = cfg.transport;
  ro.host = args.host;
  ro.port = args.port;
  ro.proxy = cfg.proxy;
  if (cfg.transport != Transport::kUdp) ro.channel = makeChannel(cfg);
  Relay relay(ro);
  if (Err e = relay.Start()) fail(e.Text());

  std::vector<std::string> childArgs = {moshClient};
  childArgs.insert(childArgs.end(), args.passThrough.begin(), args.passThrough.end());
  childArgs.push_back("127.0.0.1");
  childArgs.push_back(std::to_string(relay.LocalPort()));
  if (Err e = StartMoshClient(moshClient, childArgs, &pid)) fail(e.Text());
  ForwardSignalsTo(pid);

  // The proxy keeps refusing (the session has ended): mosh-client is asked
  // to end (it restores the terminal), and made to after 20 s.
  std::thread([&relay, pid] {
    relay.GaveUp().WaitForNotification();
    ::kill(pid, SIGTERM);
    std::this_thread::sleep_for(std::chrono::seconds(20));
    ::kill(pid, SIGKILL);
  }).detach();

  const int status = WaitChild(pid);
  if (relay.GaveUp().HasBeenNotified()) fail(relay.GaveUpText());
  ExitLike(status);
}

}  // namespace quovel::client
