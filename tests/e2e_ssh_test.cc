// End to end, the way users run it: the real `mosh` wrapper logs in over a
// real sshd on loopback, starts the built quovel in place of mosh-server
// (--server), quovel opens a session with quovel-proxy and the Mosh client
// talks to the proxy's public port. A command typed into the session must
// come back, and after `exit` quovel, mosh-server and the proxy's session
// must be gone.
//
// Needs root (sshd with privilege separation), /usr/sbin/sshd, mosh, tmux
// and ssh-keygen; scripts/deps installs them.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// Single-quotes a word for sh.
std::string shq(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (true) {
    if (cond()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// This program is a subreaper (see SetUpTestSuite): the processes it
// starts itself are in `owned` and waited for by their starter; every other
// child it gets is an orphan that the reaper thread reaps, so that a
// detached mosh-server that has ended does not linger as a zombie (quovel
// probes it with signal 0 and would wait for it for ever).
std::mutex ownedMu;
std::set<pid_t> owned;

void disown(pid_t pid) {
  std::lock_guard<std::mutex> lk(ownedMu);
  owned.erase(pid);
}

// Starts argv with stdin on /dev/null and stdout/stderr appended to the
// given files. Returns the pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::string& outPath,
            const std::string& errPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  std::lock_guard<std::mutex> lk(ownedMu);
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  owned.insert(pid);
  return pid;
}

// Runs argv to its end (at most `limit`), with stdout and stderr together
// in *output. Returns the exit status, or -1 (killed, timed out, no start).
int run(const std::vector<std::string>& argv, const std::string& scratch, std::string* output,
        std::chrono::milliseconds limit = 20000ms) {
  std::string log = scratch + "/run.out";
  ::unlink(log.c_str());
  pid_t pid = spawn(argv, log, log);
  if (pid < 0) return -1;
  int status = 0;
  bool done = waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!done) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  disown(pid);
  if (output) *output = readFile(log);
  return done && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> cmdline(pid_t pid) {
  std::string raw = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  std::string cur;
  for (char c : raw) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::vector<pid_t> allPids() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string n = e.path().filename();
    if (!n.empty() && n.find_first_not_of("0123456789") == std::string::npos) {
      out.push_back(std::stoi(n));
    }
  }
  return out;
}

// Parent pid and state letter from /proc/PID/stat.
bool procStat(pid_t pid, pid_t* ppid, char* state) {
  std::string s = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t r = s.rfind(')');
  if (r == std::string::npos || r + 4 >= s.size()) return false;
  std::istringstream in(s.substr(r + 2));
  in >> *state >> *ppid;
  return !in.fail();
}

// Live processes whose command line holds every one of the words.
std::vector<pid_t> findProcs(const std::vector<std::string>& words) {
  std::vector<pid_t> out;
  for (pid_t p : allPids()) {
    auto args = cmdline(p);
    bool all = !args.empty();
    for (const auto& w : words) {
      bool found = false;
      for (const auto& a : args) found = found || a.find(w) != std::string::npos;
      all = all && found;
    }
    if (all) out.push_back(p);
  }
  return out;
}

// Reaps the orphans that have ended. With `end`, ends the live ones first
// (SIGTERM, later SIGKILL). Returns whether any orphan was seen.
bool reapOrphans(bool end, bool hard) {
  const pid_t me = ::getpid();
  std::lock_guard<std::mutex> lk(ownedMu);
  bool any = false;
  for (pid_t p : allPids()) {
    pid_t ppid = 0;
    char state = '?';
    if (!procStat(p, &ppid, &state) || ppid != me || owned.count(p)) continue;
    any = true;
    if (state == 'Z') {
      ::waitpid(p, nullptr, WNOHANG);
    } else if (end) {
      ::kill(p, hard ? SIGKILL : SIGTERM);
    }
  }
  return any;
}

int freeTCPPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

void stopChild(pid_t* pid) {
  if (*pid <= 0) return;
  ::kill(*pid, SIGTERM);
  int status;
  if (!waitUntil([&] { return ::waitpid(*pid, &status, WNOHANG) == *pid; }, 5000ms)) {
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, &status, 0);
  }
  disown(*pid);
  *pid = -1;
}

class SshE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_.clear();
    error_.clear();
    if (::geteuid() != 0) {
      skip_ = "needs root: sshd with privilege separation logs in as root here";
      return;
    }
    for (const char* tool : {"mosh", "mosh-server", "mosh-client", "tmux", "ssh", "ssh-keygen"}) {
      if (!onPath(tool)) {
        skip_ = std::string(tool) + " is not installed (scripts/deps installs it)";
        return;
      }
    }
    if (::access("/usr/sbin/sshd", X_OK) != 0) {
      skip_ = "/usr/sbin/sshd is not installed (openssh-server; scripts/deps installs it)";
      return;
    }
    // Orphaned descendants (the detached quovel child, the detached
    // mosh-server, the tmux server) become our children, so the tests can
    // see and end exactly the processes they caused.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    stopReaper_ = false;
    reaper_ = std::thread([] {
      while (!stopReaper_) {
        reapOrphans(false, false);
        std::this_thread::sleep_for(50ms);
      }
    });

    char tmpl[] = "/tmp/quovel-e2e-ssh-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    std::string out;
    for (const char* key : {"host_key", "user_key"}) {
      if (run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_ + "/" + key}, dir_,
              &out) != 0) {
        error_ = "ssh-keygen failed: " + out;
        return;
      }
    }
    fs::copy_file(dir_ + "/user_key.pub", dir_ + "/authorized_keys");
    ::mkdir("/run/sshd", 0755);  // privilege separation directory
    writeFile(dir_ + "/sshd_config",
              "ListenAddress 127.0.0.1\n"
              "HostKey " + dir_ + "/host_key\n"
              "AuthorizedKeysFile " + dir_ + "/authorized_keys\n"
              "PermitRootLogin prohibit-password\n"
              "PasswordAuthentication no\n"
              "KbdInteractiveAuthentication no\n"
              "UsePAM no\n"
              "StrictModes no\n"
              "PidFile " + dir_ + "/sshd.pid\n"
              "AcceptEnv LANG LC_*\n"
              "LogLevel VERBOSE\n");
    for (int attempt = 0; attempt < 3 && sshd_ < 0; ++attempt) {
      sshPort_ = freeTCPPort();
      std::string log = dir_ + "/sshd.log";
      ::unlink(log.c_str());
      pid_t pid = spawn({"/usr/sbin/sshd", "-D", "-e", "-f", dir_ + "/sshd_config", "-p",
                         std::to_string(sshPort_)},
                        log, log);
      if (pid < 0) break;
      int status;
      bool up = waitUntil(
          [&] {
            return readFile(log).find("Server listening on 127.0.0.1 port") != std::string::npos ||
                   ::waitpid(pid, &status, WNOHANG) == pid;
          },
          10000ms);
      if (up && ::kill(pid, 0) == 0 &&
          readFile(log).find("Server listening") != std::string::npos) {
        sshd_ = pid;
      } else {
        stopChild(&pid);
        error_ = "sshd did not start: " + readFile(log);
      }
    }
    if (sshd_ < 0) return;
    error_.clear();

    proxyLog_ = dir_ + "/proxy.log";
    proxy_ = spawn({QUOVEL_PROXY_BIN, "--listen", "127.0.0.1:0", "--grpc-listen", "127.0.0.1:0",
                    "--public-host", "127.0.0.1"},
                   proxyLog_, proxyLog_);
    std::smatch m;
    bool up = waitUntil(
        [&] { return readFile(proxyLog_).find("public host") != std::string::npos; }, 10000ms);
    std::string plog = readFile(proxyLog_);
    if (!up || proxy_ < 0) {
      error_ = "quovel-proxy did not start: " + plog;
      return;
    }
    if (std::regex_search(plog, m, std::regex("listening udp 127\\.0\\.0\\.1:(\\d+)"))) {
      udpPort_ = std::stoi(m[1]);
    }
    if (std::regex_search(plog, m, std::regex("listening grpc 127\\.0\\.0\\.1:(\\d+)"))) {
      grpcPort_ = std::stoi(m[1]);
    }
    if (udpPort_ <= 0 || grpcPort_ <= 0) error_ = "no listening ports in the proxy log: " + plog;
  }

  static void TearDownTestSuite() {
    stopChild(&proxy_);
    stopChild(&sshd_);
    // Sessions that sshd still had open end with it; reap what is left.
    if (reaper_.joinable()) {
      stopReaper_ = true;
      reaper_.join();
    }
    endOrphans();
    if (!dir_.empty() && !::getenv("QUOVEL_KEEP_TEST_DIR")) fs::remove_all(dir_);
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(error_.empty()) << error_;
    tmuxSocket_ = "quovel-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++runs_);
  }

  void TearDown() override {
    if (!tmuxSocket_.empty()) {
      std::string out;
      run({"tmux", "-L", tmuxSocket_, "kill-server"}, dir_, &out, 5000ms);
    }
    endOrphans();
  }

  // Ends and reaps every process that was handed to us as an orphan: the
  // quovel children, mosh-servers, ssh clients and tmux servers that the
  // tests caused.
  static void endOrphans() {
    for (int round = 0; round < 50; ++round) {
      if (!reapOrphans(true, round >= 20)) return;
      std::this_thread::sleep_for(100ms);
    }
  }

  // Proxy log lines written since `from` (a byte offset).
  static std::string proxyLogSince(size_t from) {
    std::string s = readFile(proxyLog_);
    return from < s.size() ? s.substr(from) : "";
  }

  std::string tmux(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"tmux", "-L", tmuxSocket_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    run(argv, dir_, &out, 5000ms);
    return out;
  }

  std::string pane() { return tmux({"capture-pane", "-p", "-J", "-S", "-100", "-t", "main"}); }

  // Starts the mosh wrapper under tmux. Its stderr goes to <name>.err and
  // its exit status to <name>.status.
  void startMosh(const std::string& name, const std::string& mode, const std::string& target) {
    std::string ssh = "ssh -p " + std::to_string(sshPort_) + " -i " + dir_ +
                      "/user_key -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                      " -o LogLevel=ERROR -o BatchMode=yes -o SendEnv=LANG";
    std::string server = std::string(QUOVEL_BIN) + " -server=" + target;
    std::string script = "#!/bin/sh\n"
                         "export LANG=C.UTF-8\n"
                         "mosh --experimental-remote-ip=" + mode + " --ssh=" + shq(ssh) +
                         " --server=" + shq(server) + " root@127.0.0.1 2>" +
                         shq(dir_ + "/" + name + ".err") + "\n"
                         "echo $? >" + shq(dir_ + "/" + name + ".status") + "\n";
    writeFile(dir_ + "/" + name + ".sh", script, 0755);
    std::string out;
    int rc = run({"tmux", "-L", tmuxSocket_, "-f", "/dev/null", "new-session", "-d", "-s", "main",
                  "-x", "100", "-y", "30", "sh " + shq(dir_ + "/" + name + ".sh")},
                 dir_, &out, 10000ms);
    ASSERT_EQ(rc, 0) << "tmux new-session failed: " << out;
  }

  std::string status(const std::string& name) {
    std::string s = readFile(dir_ + "/" + name + ".status");
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  // One whole session through the proxy at `target`.
  void roundTrip(const std::string& name, const std::string& target) {
    const size_t logFrom = readFile(proxyLog_).size();
    startMosh(name, "remote", target);
    if (HasFatalFailure()) return;

    // The proxy opens the session for quovel, then sees the Mosh client
    // arrive on the public port it handed out.
    std::smatch m;
    std::string session;
    bool opened = waitUntil(
        [&] {
          std::string log = proxyLogSince(logFrom);
          if (!std::regex_search(log, m, std::regex("session (\\d+) opened for "))) return false;
          session = m[1];
          return log.find("session " + session + ": Mosh client at ") != std::string::npos;
        },
        25000ms);
    ASSERT_TRUE(opened) << "no Mosh client reached the proxy\nproxy log:\n"
                        << proxyLogSince(logFrom) << "\nmosh stderr:\n"
                        << readFile(dir_ + "/" + name + ".err") << "\npane:\n"
                        << pane();

    // quovel runs as the launcher's detached child.
    EXPECT_FALSE(findProcs({QUOVEL_BIN, "--detach=false", "-server=" + target}).empty());

    std::random_device rd;
    std::string tag = "quovel-" + std::to_string(rd() % 1000000);
    // The shell computes part of the marker, so it shows only as output.
    tmux({"send-keys", "-t", "main", "echo " + tag + "-$((6*7))-ok", "Enter"});
    const std::string marker = tag + "-42-ok";
    bool echoed = waitUntil([&] { return pane().find(marker) != std::string::npos; }, 20000ms);
    ASSERT_TRUE(echoed) << "the command's output did not come back\npane:\n"
                        << pane() << "\nproxy log:\n"
                        << proxyLogSince(logFrom);

    tmux({"send-keys", "-t", "main", "exit", "Enter"});
    bool ended = waitUntil([&] { return !status(name).empty(); }, 20000ms);
    ASSERT_TRUE(ended) << "the Mosh client did not end after exit\npane:\n" << pane();
    EXPECT_EQ(status(name), "0") << readFile(dir_ + "/" + name + ".err");

    // mosh-server ends with the shell; quovel notices, closes the session
    // with the proxy and exits.
    bool closed = waitUntil(
        [&] {
          return proxyLogSince(logFrom).find("session " + session + " closed (") !=
                 std::string::npos;
        },
        15000ms);
    EXPECT_TRUE(closed) << "the proxy did not log the session's close\n" << proxyLogSince(logFrom);
    bool gone = waitUntil(
        [&] { return findProcs({QUOVEL_BIN, "--detach=false", "-server=" + target}).empty(); },
        10000ms);
    EXPECT_TRUE(gone) << "quovel is still running after the session ended";
  }

  static std::string skip_, error_, dir_, proxyLog_;
  static pid_t sshd_, proxy_;
  static std::thread reaper_;
  static std::atomic<bool> stopReaper_;
  static int sshPort_, udpPort_, grpcPort_, runs_;
  std::string tmuxSocket_;
};

std::string SshE2E::skip_, SshE2E::error_, SshE2E::dir_, SshE2E::proxyLog_;
pid_t SshE2E::sshd_ = -1, SshE2E::proxy_ = -1;
std::thread SshE2E::reaper_;
std::atomic<bool> SshE2E::stopReaper_{false};
int SshE2E::sshPort_ = -1, SshE2E::udpPort_ = -1, SshE2E::grpcPort_ = -1, SshE2E::runs_ = 0;

TEST_F(SshE2E, MoshOverSshThroughDatagramProxy) {
  roundTrip("udp", "udp://127.0.0.1:" + std::to_string(udpPort_));
}

TEST_F(SshE2E, MoshOverSshThroughGrpcProxy) {
  roundTrip("grpc", "grpc://127.0.0.1:" + std::to_string(grpcPort_));
}

// The wrapper takes a "MOSH IP" line from the server only in the "remote"
// mode; "proxy" (its default) and "local" learn the address themselves and
// give up on a second one. Users must pass --experimental-remote-ip=remote.
TEST_F(SshE2E, OtherRemoteIpModesRefuseTheMoshIpLine) {
  for (const std::string mode : {"proxy", "local"}) {
    SCOPED_TRACE("--experimental-remote-ip=" + mode);
    const std::string name = "mode-" + mode;
    if (mode != "proxy") {
      tmux({"kill-server"});
      tmuxSocket_ += "-" + mode;
    }
    startMosh(name, mode, "udp://127.0.0.1:" + std::to_string(udpPort_));
    if (HasFatalFailure()) return;
    bool ended = waitUntil([&] { return !status(name).empty(); }, 20000ms);
    ASSERT_TRUE(ended) << "the wrapper did not give up\npane:\n" << pane();
    EXPECT_NE(status(name), "0");
    EXPECT_NE(readFile(dir_ + "/" + name + ".err").find("detected attempt to redefine MOSH IP"),
              std::string::npos)
        << readFile(dir_ + "/" + name + ".err");
  }
}

}  // namespace
