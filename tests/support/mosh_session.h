// A real Mosh session through quovel for end-to-end tests: quovel-proxy on
// loopback, quovel run the way the mosh wrapper runs it (detaching, connect
// lines read from its standard output), and mosh-client under tmux.
//
// The test process becomes the reaper of its orphans (OrphanReaper): the
// detached quovel child and mosh-server end up as its children.
// MoshSession's destructor ends every process the session caused, also when
// a test stops at a failed assertion.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/support/connect_lines.h"
#include "tests/support/orphan_reaper.h"

namespace quovel::test {

struct LauncherRun {
  bool exited = false;  // exited by itself (not killed, not timed out)
  int status = -1;
  std::string out, err;
  ConnectLines lines;
};

class MoshSession {
 public:
  // The name of the one proxy of most sessions (its log is proxy.log).
  static constexpr char kProxy[] = "proxy";
  struct ProxyOptions {
    bool udp = true;
    bool grpc = true;
    std::string tlsCert, tlsKey;  // PEM text; both set: gRPC over TLS
    std::vector<std::string> extra;
    // Ports of the front ends on `host`; 0 lets the system pick. A
    // restart passes the ports of the previous run.
    int udpPort = 0, grpcPort = 0;
    // The address of the front ends and the public ports (a loopback
    // address, numeric).
    std::string host = "127.0.0.1";
    // Names one of several proxies of the session (a fleet); the methods
    // below that take a proxy's name default to this one.
    std::string name = kProxy;
  };

  // The built quovel and quovel-proxy (empty when the proxy is not built).
  MoshSession(std::string quovelBin, std::string proxyBin);
  ~MoshSession();
  MoshSession(const MoshSession&) = delete;
  MoshSession& operator=(const MoshSession&) = delete;

  const std::string& Dir() const { return dir_; }

  // Starts the quovel-proxy binary with its front ends on 127.0.0.1:0 (or
  // as the options say) and debug logging, and reads its listening lines.
  // Empty on success, else what went wrong (with the proxy's log).
  std::string StartProxy(const ProxyOptions& opts);
  int ProxyUDPPort(const std::string& name = kProxy) const;
  int ProxyGRPCPort(const std::string& name = kProxy) const;
  pid_t ProxyPid(const std::string& name = kProxy) const;
  // Its log, of the current run.
  std::string ProxyLog(const std::string& name = kProxy) const;
  // Ends the proxy with `sig` (SIGTERM: its log then holds the counters
  // line) and waits for it. Returns whether it exited with status 0.
  bool StopProxy(int sig = SIGTERM, const std::string& name = kProxy);

  // Runs `quovel <args...>` as the launcher, to its end (at most 60 s), with
  // LANG=C.UTF-8 (and no LC_ALL or LC_CTYPE) and every "NAME=value" of `env`
  // in its environment.
  LauncherRun RunQuovel(const std::vector<std::string>& args,
                        const std::vector<std::string>& env = {});

  // The detached quovel child: a process with "--detach=false" and `word`
  // in its command line that leads its own session. -1 when there is none.
  pid_t FindQuovelChild(const std::string& word) const;

  // Starts `env LANG=C.UTF-8 MOSH_KEY=<key> mosh-client <ip> <port>` (with
  // LC_ALL and LC_CTYPE removed) in a detached 100x30 tmux session. Empty on success, else the error.
  // A second client gets a tmux session of its own `name` (the others
  // below take the same name).
  std::string StartClient(const ConnectLines& lines, const std::string& name = "main");
  void SendKeys(const std::vector<std::string>& keys, const std::string& name = "main");
  std::string Pane(const std::string& name = "main");
  // Whether tmux still has the client's session (mosh-client runs).
  bool ClientRunning(const std::string& name = "main");
  // Types `echo <tag>-$((6*7))-ok` and waits for "<tag>-42-ok" on the
  // screen, which only the shell's output can show.
  bool EchoRoundTrip(const std::string& tag, std::chrono::milliseconds limit,
                     const std::string& name = "main");
  // The same, timed: seconds from the typing to the line on the screen
  // (looked for every `every`), or a negative number when it did not come
  // within `limit`.
  double EchoSeconds(const std::string& tag, std::chrono::milliseconds limit,
                     const std::string& name = "main",
                     std::chrono::milliseconds every = std::chrono::milliseconds(20));

  // Ends everything this session started; also run by the destructor.
  void Cleanup();

 private:
  // Runs a short command (tmux) to its end, output captured.
  int runShort(const std::vector<std::string>& argv, std::string* out);

  std::string quovelBin_, proxyBin_;
  std::string dir_;
  std::string tmuxSocket_;
  bool tmuxStarted_ = false;
  struct RunningProxy {
    pid_t pid = -1;
    int udpPort = 0, grpcPort = 0;
  };
  std::map<std::string, RunningProxy> proxies_;  // by name
  bool cleaned_ = false;

  // Leaves every "quovel" process alone: RunProgram waits for the launcher.
  OrphanReaper reaper_{std::vector<std::string>{"quovel"}};
};

}  // namespace quovel::test
