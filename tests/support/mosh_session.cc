#include "tests/support/mosh_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/run_program.h"

extern char** environ;

namespace quovel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct ProcInfo {
  pid_t pid = 0, ppid = 0, sid = 0;
  char state = '?';
  std::string comm;
};

bool readStat(pid_t pid, ProcInfo* out) {
  std::string s = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  size_t l = s.find('('), r = s.rfind(')');
  if (l == std::string::npos || r == std::string::npos || r + 2 >= s.size()) return false;
  out->pid = pid;
  out->comm = s.substr(l + 1, r - l - 1);
  std::istringstream in(s.substr(r + 2));
  pid_t pgrp = 0;
  in >> out->state >> out->ppid >> pgrp >> out->sid;
  return !in.fail();
}

std::vector<ProcInfo> allProcs() {
  std::vector<ProcInfo> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end != '\0' || pid <= 0) continue;
    ProcInfo p;
    if (readStat(static_cast<pid_t>(pid), &p)) out.push_back(p);
  }
  ::closedir(d);
  return out;
}

std::vector<std::string> cmdline(pid_t pid) {
  std::string raw = ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  std::string cur;
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) args.push_back(cur);
  return args;
}

// The live processes descended from this one.
std::vector<ProcInfo> descendants() {
  std::vector<ProcInfo> all = allProcs(), out;
  std::vector<pid_t> frontier{::getpid()};
  while (!frontier.empty()) {
    pid_t parent = frontier.back();
    frontier.pop_back();
    for (const ProcInfo& p : all) {
      if (p.ppid == parent) {
        out.push_back(p);
        frontier.push_back(p.pid);
      }
    }
  }
  return out;
}

}  // namespace

bool PollUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool ToolsPresent(const std::vector<std::string>& names, std::string* missing) {
  const char* path = std::getenv("PATH");
  for (const std::string& name : names) {
    std::stringstream ss(path ? path : "/usr/bin:/bin");
    bool found = false;
    for (std::string dir; !found && std::getline(ss, dir, ':');) {
      found = !dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0;
    }
    if (!found) {
      if (missing) *missing = name;
      return false;
    }
  }
  return true;
}

std::vector<pid_t> ProcessesWith(const std::vector<std::string>& words) {
  std::vector<pid_t> out;
  for (const ProcInfo& p : allProcs()) {
    if (p.state == 'Z') continue;
    std::vector<std::string> args = cmdline(p.pid);
    bool all = !args.empty();
    for (const std::string& w : words) {
      bool found = false;
      for (const std::string& a : args) found = found || a.find(w) != std::string::npos;
      all = all && found;
    }
    if (all) out.push_back(p.pid);
  }
  return out;
}

pid_t SessionOf(pid_t pid) {
  ProcInfo p;
  return readStat(pid, &p) ? p.sid : -1;
}

bool Running(pid_t pid) {
  ProcInfo p;
  return pid > 0 && readStat(pid, &p) && p.state != 'Z' && p.state != 'X';
}

ConnectLines ParseConnectLines(const std::string& out) {
  ConnectLines c;
  static const std::regex re(
      "MOSH IP ([^\\n]*)\\nMOSH CONNECT ([0-9]+) ([A-Za-z0-9/+]{22})\\n");
  std::smatch m;
  if (std::regex_match(out, m, re)) {
    c.ok = true;
    c.ip = m[1];
    c.port = std::stoi(m[2]);
    c.key = m[3];
  }
  return c;
}

MoshSession::MoshSession(std::string quovelBin, std::string proxyBin)
    : quovelBin_(std::move(quovelBin)), proxyBin_(std::move(proxyBin)) {
  char tmpl[] = "/tmp/quovel-e2e-session-XXXXXX";
  if (::mkdtemp(tmpl)) dir_ = tmpl;
  static std::atomic<int> runs{0};
  tmuxSocket_ = "quovel-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++runs);
  // Orphans (the detached quovel child, mosh-server, the tmux server) come
  // to this process, so that they can be reaped and cleaned up here.
  BecomeSubreaper();
  reaper_ = std::thread([this] { reaperLoop(); });
}

MoshSession::~MoshSession() { Cleanup(); }

void MoshSession::reaperLoop() {
  const pid_t me = ::getpid();
  while (!stopReaper_) {
    {
      std::lock_guard<std::mutex> lk(ownedMu_);
      for (const ProcInfo& p : allProcs()) {
        if (p.ppid != me || p.state != 'Z' || owned_.count(p.pid) || p.comm == "quovel") continue;
        ::waitpid(p.pid, nullptr, WNOHANG);
      }
    }
    std::this_thread::sleep_for(50ms);
  }
}

pid_t MoshSession::spawnLogged(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  std::lock_guard<std::mutex> lk(ownedMu_);
  if (::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (pid > 0) owned_.insert(pid);
  return pid;
}

// Waits for an owned child (SIGKILL after `limit`) and forgets it.
void MoshSession::waitOwned(pid_t pid, std::chrono::milliseconds limit) {
  int st = 0;
  if (!PollUntil([&] { return ::waitpid(pid, &st, WNOHANG) != 0; }, limit)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
  std::lock_guard<std::mutex> lk(ownedMu_);
  owned_.erase(pid);
}

int MoshSession::runShort(const std::vector<std::string>& argv, std::string* out) {
  std::string log = dir_ + "/short.out";
  pid_t pid = spawnLogged(argv, log);
  if (pid < 0) return -1;
  int st = 0;
  bool done = PollUntil([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, 10s);
  if (!done) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
  {
    std::lock_guard<std::mutex> lk(ownedMu_);
    owned_.erase(pid);
  }
  if (out) *out = ReadWholeFile(log);
  return done && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string MoshSession::StartProxy(const ProxyOptions& opts) {
  if (proxyBin_.empty()) return "quovel-proxy is not built";
  if (dir_.empty()) return "no scratch directory";
  std::vector<std::string> argv = {proxyBin_, "--public-host", "127.0.0.1",
                                   "--session-rate", "0", "--log-level", "debug"};
  if (opts.udp) argv.insert(argv.end(), {"--listen", "127.0.0.1:" + std::to_string(opts.udpPort)});
  if (opts.grpc) {
    argv.insert(argv.end(), {"--grpc-listen", "127.0.0.1:" + std::to_string(opts.grpcPort)});
  }
  if (!opts.tlsCert.empty()) {
    std::ofstream(dir_ + "/cert.pem") << opts.tlsCert;
    std::ofstream(dir_ + "/key.pem") << opts.tlsKey;
    argv.insert(argv.end(), {"--tls-cert", dir_ + "/cert.pem", "--tls-key", dir_ + "/key.pem"});
  }
  argv.insert(argv.end(), opts.extra.begin(), opts.extra.end());
  proxyPid_ = spawnLogged(argv, dir_ + "/proxy.log");
  if (proxyPid_ < 0) return "cannot start " + proxyBin_;
  bool up = PollUntil(
      [&] { return ProxyLog().find("public host") != std::string::npos || !Running(proxyPid_); },
      20s);
  std::string log = ProxyLog();
  if (!up || log.find("public host") == std::string::npos) {
    return "quovel-proxy did not start:\n" + log;
  }
  std::smatch m;
  if (opts.udp) {
    if (!std::regex_search(log, m, std::regex("listening udp 127\\.0\\.0\\.1:(\\d+)"))) {
      return "no udp listening line:\n" + log;
    }
    udpPort_ = std::stoi(m[1]);
  }
  if (opts.grpc) {
    if (!std::regex_search(log, m, std::regex("listening grpcs? 127\\.0\\.0\\.1:(\\d+)"))) {
      return "no grpc listening line:\n" + log;
    }
    grpcPort_ = std::stoi(m[1]);
  }
  return "";
}

std::string MoshSession::ProxyLog() const { return ReadWholeFile(dir_ + "/proxy.log"); }

bool MoshSession::StopProxy(int sig) {
  if (proxyPid_ <= 0) return false;
  ::kill(proxyPid_, sig);
  int st = 0;
  bool done = PollUntil([&] { return ::waitpid(proxyPid_, &st, WNOHANG) == proxyPid_; }, 10s);
  if (!done) {
    ::kill(proxyPid_, SIGKILL);
    ::waitpid(proxyPid_, &st, 0);
  }
  {
    std::lock_guard<std::mutex> lk(ownedMu_);
    owned_.erase(proxyPid_);
  }
  proxyPid_ = -1;
  return done && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

LauncherRun MoshSession::RunQuovel(const std::vector<std::string>& args) {
  LauncherRun r;
  // The descendant limit only guards against a launcher that re-runs
  // itself without end; a session legitimately leaves a few processes.
  // Run through env(1), which execs quovel in the same process: the locale
  // of a login on this machine. mosh-server needs a UTF-8 native locale
  // when the one it is asked for (LANG=en_US.UTF-8) does not exist, and
  // C.UTF-8 is the only one here.
  std::vector<std::string> argv = {"-u", "LC_ALL", "-u", "LC_CTYPE", "LANG=C.UTF-8", quovelBin_};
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
    if (SessionOf(p) == p) return p;
  }
  return -1;
}

std::string MoshSession::StartClient(const ConnectLines& lines, const std::string& name) {
  const std::string err = name == "main" ? "/client.err" : "/client-" + name + ".err";
  std::string cmd = "env -u LC_ALL -u LC_CTYPE LANG=C.UTF-8 MOSH_KEY=" + lines.key + " mosh-client " + lines.ip + " " +
                    std::to_string(lines.port) + " 2>" + dir_ + err;
  std::string out;
  tmuxStarted_ = true;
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
  runShort({"tmux", "-L", tmuxSocket_, "capture-pane", "-p", "-J", "-t", name}, &out);
  return out;
}

bool MoshSession::ClientRunning(const std::string& name) {
  return runShort({"tmux", "-L", tmuxSocket_, "has-session", "-t", name}, nullptr) == 0;
}

bool MoshSession::EchoRoundTrip(const std::string& tag, std::chrono::milliseconds limit,
                                const std::string& name) {
  SendKeys({"echo " + tag + "-$((6*7))-ok", "Enter"}, name);
  const std::string want = tag + "-42-ok";
  return PollUntil(
      [&] {
        std::istringstream screen(Pane(name));
        for (std::string line; std::getline(screen, line);) {
          if (line == want) return true;
        }
        return false;
      },
      limit);
}

void MoshSession::Cleanup() {
  if (cleaned_) return;
  cleaned_ = true;
  if (tmuxStarted_) runShort({"tmux", "-L", tmuxSocket_, "kill-server"}, nullptr);
  // mosh-server first: its quovel then closes the session and exits.
  for (const ProcInfo& p : descendants()) {
    if (p.comm == "mosh-server") ::kill(p.pid, SIGTERM);
  }
  PollUntil(
      [] {
        for (const ProcInfo& p : descendants()) {
          if (p.comm == "quovel" && p.state != 'Z') return false;
        }
        return true;
      },
      5s);
  if (proxyPid_ > 0) StopProxy();
  stopReaper_ = true;
  if (reaper_.joinable()) reaper_.join();
  for (const ProcInfo& p : descendants()) {
    if (p.state != 'Z') ::kill(p.pid, SIGTERM);
  }
  // Reaps every child, orphans included; kills what is left after 3 s.
  ReapChildren(3);
  if (!dir_.empty() && !std::getenv("QUOVEL_KEEP_TEST_DIR")) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace quovel::testing
