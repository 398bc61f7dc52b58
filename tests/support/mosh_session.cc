/*
 * Drives one end-to-end session: proxies are spawned and their ports read back from their logs,
 * the launcher runs to its end, and clients live in a private tmux server whose screen is polled.
 * Programs spawned through the reaper member are owned by it, while detached ones are found again
 * through /proc. Logs, certificates and captured output share one scratch directory, so StartProxy
 * refuses to run without it. Cleanup takes all this down in a fixed order, and a second call does
 * nothing.
 */
#include "tests/support/mosh_session.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/file_io.h"
#include "tests/support/process_table.h"
#include "tests/support/run_program.h"
#include "tests/support/subreaper.h"
#include "tests/support/wait_until.h"

namespace quovel::test {

using namespace std::chrono_literals;

MoshSession::MoshSession(std::string quovelBin, std::string proxyBin)
    : quovelBin_(std::move(quovelBin)), proxyBin_(std::move(proxyBin)) {
  char tmpl[] = "/tmp/quovel-e2e-session-XXXXXX";
  if (::mkdtemp(tmpl)) dir_ = tmpl;
  // The pid separates test processes and the counter separates sessions within one: the second
  // session of process 4321 uses the socket quovel-e2e-4321-2.
  static std::atomic<int> runs{0};
  tmuxSocket_ = "quovel-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++runs);
}

MoshSession::~MoshSession() { Cleanup(); }

// Calls share the one file short.out, so they must not overlap. The result is -1 when the command
// cannot start or exceeds 10 s.
int MoshSession::runShort(const std::vector<std::string>& argv, std::string* out) {
  return reaper_.Run(argv, dir_ + "/short.out", 10s, out);
}

std::string MoshSession::StartProxy(const ProxyOptions& opts) {
  if (proxyBin_.empty()) return "quovel-proxy is not built";
  if (dir_.empty()) return "no scratch directory";
  const std::string& host = opts.host;
  std::vector<std::string> argv = {proxyBin_, "--public-host", host,
                                   "--session-rate", "0", "--log-level", "debug"};
  if (opts.udp) argv.insert(argv.end(), {"--listen", host + ":" + std::to_string(opts.udpPort)});
  if (opts.grpc) {
    argv.insert(argv.end(), {"--grpc-listen", host + ":" + std::to_string(opts.grpcPort)});
  }
  if (!opts.tlsCert.empty()) {
    std::ofstream(dir_ + "/cert.pem") << opts.tlsCert;
    std::ofstream(dir_ + "/key.pem") << opts.tlsKey;
    argv.insert(argv.end(), {"--tls-cert", dir_ + "/cert.pem", "--tls-key", dir_ + "/key.pem"});
  }
  argv.insert(argv.end(), opts.extra.begin(), opts.extra.end());
  RunningProxy& p = proxies_[opts.name];
  // A restart under the same name begins with a fresh entry, so a failure below cannot leave the
  // previous run's ports in place.
  p = RunningProxy{};
  p.pid = reaper_.Spawn(argv, dir_ + "/" + opts.name + ".log");
  if (p.pid < 0) return "cannot start " + proxyBin_;
  // Also stops waiting when the process dies, so a rejected flag does not cost the full 20 s. The
  // log is therefore checked again afterwards. The listening lines must already be in the log when
  // "public host" appears, as that one copy is searched for them.
  bool up = WaitUntil(
      [&] {
        return ProxyLog(opts.name).find("public host") != std::string::npos || !Running(p.pid);
      },
      20s, 50ms);
  std::string log = ProxyLog(opts.name);
  if (!up || log.find("public host") == std::string::npos) {
    // The entry keeps its pid on this and the later failures, so Cleanup still stops the proxy.
    return "quovel-proxy did not start:\n" + log;
  }
  const std::string hostRe = std::regex_replace(host, std::regex(R"(\.)"), R"(\.)");
  std::smatch m;
  if (opts.udp) {
    if (!std::regex_search(log, m, std::regex("listening udp " + hostRe + ":(\\d+)"))) {
      return "no udp listening line:\n" + log;
    }
    p.udpPort = std::stoi(m[1]);
  }
  if (opts.grpc) {
    // The optional "s" accepts the plain and the TLS form of the line.
    if (!std::regex_search(log, m, std::regex("listening grpcs? " + hostRe + ":(\\d+)"))) {
      return "no grpc listening line:\n" + log;
    }
    p.grpcPort = std::stoi(m[1]);
  }
  return "";
}

// Gives 0 for an unknown name, and also for a front end that was switched off or whose line was
// not found.
int MoshSession::ProxyUDPPort(const std::string& name) const {
  auto it = proxies_.find(name);
  return it == proxies_.end() ? 0 : it->second.udpPort;
}

int MoshSession::ProxyGRPCPort(const std::string& name) const {
  auto it = proxies_.find(name);
  return it == proxies_.end() ? 0 : it->second.grpcPort;
}

pid_t MoshSession::ProxyPid(const std::string& name) const {
  auto it = proxies_.find(name);
  return it == proxies_.end() ? -1 : it->second.pid;
}

std::string MoshSession::ProxyLog(const std::string& name) const {
  return ReadFile(dir_ + "/" + name + ".log");
}

bool MoshSession::StopProxy(int sig, const std::string& name) {
  auto it = proxies_.find(name);
  if (it == proxies_.end() || it->second.pid <= 0) return false;
  int st = 0;
  bool done = reaper_.Stop(it->second.pid, sig, 10s, &st);
  // The entry stays, so the ports can still be read and passed to a restart, while a second stop
  // returns false.
  it->second.pid = -1;
  return done && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

LauncherRun MoshSession::RunQuovel(const std::vector<std::string>& args,
                                   const std::vector<std::string>& env) {
  LauncherRun r;
  // The descendant limit only guards against a launcher that re-runs
  // itself without end; a session legitimately leaves a few processes.
  // Run through env(1), which execs quovel in the same process: the locale
  // of a login on this machine. mosh-server needs a UTF-8 native locale
  // when the one it is asked for (LANG=en_US.UTF-8) does not exist, and
  // C.UTF-8 is the only one here.
  std::vector<std::string> argv = {"-u", "LC_ALL", "-u", "LC_CTYPE", "LANG=C.UTF-8"};
  // env(1) wants its options first, then assignments, then the program, so this order matters. A
  // LANG in `env` follows the default one and replaces it.
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(quovelBin_);
  argv.insert(argv.end(), args.begin(), args.end());
  ProgramResult p = RunProgram("/usr/bin/env", argv, 60, 64);
  r.exited = p.exited;
  r.status = p.status;
  r.out = p.out;
  r.err = p.err;
  r.lines = ParseConnectLines(p.out);
  return r;
}

pid_t MoshSession::FindQuovelChild(const std::string& word) const {
  for (pid_t p : ProcessesWith({"--detach=false", word})) {
    // Skips processes that merely carry the same words without leading a session. One that
    // vanishes meanwhile gives -1, which equals no listed pid.
    if (SessionOf(p) == p) return p;
  }
  return -1;
}

std::string MoshSession::StartClient(const ConnectLines& lines, const std::string& name) {
  const std::string err = name == "main" ? "/client.err" : "/client-" + name + ".err";
  // tmux hands this single string to a shell, which makes the redirection work and keeps the
  // client's error output off the pane.
  std::string cmd = "env -u LC_ALL -u LC_CTYPE LANG=C.UTF-8 MOSH_KEY=" + lines.key + " mosh-client " + lines.ip + " " +
                    std::to_string(lines.port) + " 2>" + dir_ + err;
  std::string out;
  // Set before the command runs, because a failed or timed-out new-session may still have left a
  // server for Cleanup to kill.
  tmuxStarted_ = true;
  // The private socket and the empty configuration keep the user's own tmux server and settings
  // out of the test.
  int rc = runShort({"tmux", "-L", tmuxSocket_, "-f", "/dev/null", "new-session", "-d", "-x",
                     "100", "-y", "30", "-s", name, cmd},
                    &out);
  if (rc != 0) return "tmux new-session failed (" + std::to_string(rc) + "): " + out;
  return "";
}

void MoshSession::SendKeys(const std::vector<std::string>& keys, const std::string& name) {
  std::vector<std::string> argv = {"tmux", "-L", tmuxSocket_, "send-keys", "-t", name};
  argv.insert(argv.end(), keys.begin(), keys.end());
  runShort(argv, nullptr);
}

std::string MoshSession::Pane(const std::string& name) {
  std::string out;
  // -J joins wrapped lines, so output wider than the 100 columns comes back as one line.
  runShort({"tmux", "-L", tmuxSocket_, "capture-pane", "-p", "-J", "-t", name}, &out);
  return out;
}

bool MoshSession::ClientRunning(const std::string& name) {
  return runShort({"tmux", "-L", tmuxSocket_, "has-session", "-t", name}, nullptr) == 0;
}

bool MoshSession::EchoRoundTrip(const std::string& tag, std::chrono::milliseconds limit,
                                const std::string& name) {
  SendKeys({"echo " + tag + "-$((6*7))-ok", "Enter"}, name);
  // The whole line must match, so the typed command, which still shows $((6*7)), does not count.
  // Use a new tag for each call: an older answer still on the screen would match at once.
  const std::string want = tag + "-42-ok";
  return WaitUntil(
      [&] {
        std::istringstream screen(Pane(name));
        for (std::string line; std::getline(screen, line);) {
          if (line == want) return true;
        }
        return false;
      },
      limit, 50ms);
}

double MoshSession::EchoSeconds(const std::string& tag, std::chrono::milliseconds limit,
                                const std::string& name, std::chrono::milliseconds every) {
  // The clock starts before tmux is run to type, so the figure includes the tmux calls and is only
  // as fine as `every`.
  const auto start = std::chrono::steady_clock::now();
  SendKeys({"echo " + tag + "-$((6*7))-ok", "Enter"}, name);
  const std::string want = tag + "-42-ok";
  bool back = WaitUntil(
      [&] {
        std::istringstream screen(Pane(name));
        for (std::string line; std::getline(screen, line);) {
          if (line == want) return true;
        }
        return false;
      },
      limit, every);
  if (!back) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void MoshSession::Cleanup() {
  if (cleaned_) return;
  cleaned_ = true;
  if (tmuxStarted_) runShort({"tmux", "-L", tmuxSocket_, "kill-server"}, nullptr);
  // mosh-server first: its quovel then closes the session and exits.
  for (const ProcInfo& p : Descendants()) {
    if (p.comm == "mosh-server") ::kill(p.pid, SIGTERM);
  }
  // Zombies count as ended, since the reaper spares processes named quovel and may leave one
  // unreaped. A timeout is ignored because the steps below signal what remains.
  WaitUntil(
      [] {
        for (const ProcInfo& p : Descendants()) {
          if (p.comm == "quovel" && p.state != 'Z') return false;
        }
        return true;
      },
      5s, 50ms);
  // StopProxy changes the entry but does not erase it, so the loop stays valid.
  for (auto& [name, p] : proxies_) {
    if (p.pid > 0) StopProxy(SIGTERM, name);
  }
  // The thread must be gone before the final reaping, or both would wait for the same children.
  reaper_.StopThread();
  for (const ProcInfo& p : Descendants()) {
    if (p.state != 'Z') ::kill(p.pid, SIGTERM);
  }
  // Reaps every child, orphans included; kills what is left after 3 s.
  ReapChildren(3);
  if (!dir_.empty() && !std::getenv("QUOVEL_KEEP_TEST_DIR")) {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which matters as this
    // also runs in the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace quovel::test
