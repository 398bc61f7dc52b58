// End to end, the way users run it: the real `mosh` wrapper logs in over a
// real sshd on loopback, starts the built quovel in place of mosh-server
// (--server), quovel opens a session with quovel-proxy and the Mosh client
// talks to the proxy's public port. A command typed into the session must
// come back, and after `exit` quovel, mosh-server and the proxy's session
// must be gone.
//
// Needs root (sshd with privilege separation), /usr/sbin/sshd, mosh, tmux
// and ssh-keygen; scripts/deps installs them.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/file_io.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/orphan_reaper.h"
#include "tests/support/process_table.h"
#include "tests/support/search_path.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace quovel::test;
using namespace std::chrono_literals;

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

class SshE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_.clear();
    error_.clear();
    if (::geteuid() != 0) {
      skip_ = "needs root: sshd with privilege separation logs in as root here";
      return;
    }
    std::string missing =
        FirstMissing({"mosh", "mosh-server", "mosh-client", "tmux", "ssh", "ssh-keygen"});
    if (!missing.empty()) {
      skip_ = missing + " is not installed (scripts/deps installs it)";
      return;
    }
    if (::access("/usr/sbin/sshd", X_OK) != 0) {
      skip_ = "/usr/sbin/sshd is not installed (openssh-server; scripts/deps installs it)";
      return;
    }
    // Orphaned descendants (the detached quovel child, the detached
    // mosh-server, the tmux server) become our children, so the tests can
    // see and end exactly the processes they caused.
    reaper_ = std::make_unique<OrphanReaper>();

    char tmpl[] = "/tmp/quovel-e2e-ssh-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    std::string out;
    for (const char* key : {"host_key", "user_key"}) {
      if (run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_ + "/" + key}, &out) != 0) {
        error_ = "ssh-keygen failed: " + out;
        return;
      }
    }
    fs::copy_file(dir_ + "/user_key.pub", dir_ + "/authorized_keys");
    ::mkdir("/run/sshd", 0755);  // privilege separation directory
    WriteFile(dir_ + "/sshd_config",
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
      sshPort_ = FreePort(SOCK_STREAM);
      std::string log = dir_ + "/sshd.log";
      pid_t pid = reaper_->Spawn({"/usr/sbin/sshd", "-D", "-e", "-f", dir_ + "/sshd_config", "-p",
                                  std::to_string(sshPort_)},
                                 log);
      if (pid < 0) break;
      int status;
      bool up = WaitUntil(
          [&] {
            return ReadFile(log).find("Server listening on 127.0.0.1 port") != std::string::npos ||
                   ::waitpid(pid, &status, WNOHANG) == pid;
          },
          10000ms, 50ms);
      if (up && ::kill(pid, 0) == 0 &&
          ReadFile(log).find("Server listening") != std::string::npos) {
        sshd_ = pid;
      } else {
        stopChild(&pid);
        error_ = "sshd did not start: " + ReadFile(log);
      }
    }
    if (sshd_ < 0) return;
    error_.clear();

    proxyLog_ = dir_ + "/proxy.log";
    proxy_ = reaper_->Spawn({QUOVEL_PROXY_BIN, "--listen", "127.0.0.1:0", "--grpc-listen",
                             "127.0.0.1:0", "--public-host", "127.0.0.1"},
                            proxyLog_);
    std::smatch m;
    bool up = WaitUntil(
        [&] { return ReadFile(proxyLog_).find("public host") != std::string::npos; }, 10000ms, 50ms);
    std::string plog = ReadFile(proxyLog_);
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
    if (reaper_) {
      stopChild(&proxy_);
      stopChild(&sshd_);
      // Sessions that sshd still had open end with it; reap what is left.
      reaper_->StopThread();
      reaper_->EndOrphans();
      reaper_.reset();
    }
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
      run({"tmux", "-L", tmuxSocket_, "kill-server"}, &out, 5000ms);
    }
    // Ends and reaps every process that was handed to us as an orphan: the
    // quovel children, mosh-servers, ssh clients and tmux servers that the
    // tests caused.
    if (reaper_) reaper_->EndOrphans();
  }

  // Runs argv to its end (at most `limit`), with stdout and stderr together
  // in *output. Returns the exit status, or -1 (killed, timed out, no start).
  static int run(const std::vector<std::string>& argv, std::string* output,
                 std::chrono::milliseconds limit = 20000ms) {
    return reaper_->Run(argv, dir_ + "/run.out", limit, output);
  }

  // Ends an owned child (SIGTERM, SIGKILL after 5 s).
  static void stopChild(pid_t* pid) {
    if (*pid <= 0) return;
    reaper_->Stop(*pid, SIGTERM, 5000ms);
    *pid = -1;
  }

  // Proxy log lines written since `from` (a byte offset).
  static std::string proxyLogSince(size_t from) {
    std::string s = ReadFile(proxyLog_);
    return from < s.size() ? s.substr(from) : "";
  }

  std::string tmux(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"tmux", "-L", tmuxSocket_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    run(argv, &out, 5000ms);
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
    WriteFile(dir_ + "/" + name + ".sh", script, 0755);
    std::string out;
    int rc = run({"tmux", "-L", tmuxSocket_, "-f", "/dev/null", "new-session", "-d", "-s", "main",
                  "-x", "100", "-y", "30", "sh " + shq(dir_ + "/" + name + ".sh")},
                 &out, 10000ms);
    ASSERT_EQ(rc, 0) << "tmux new-session failed: " << out;
  }

  std::string status(const std::string& name) {
    std::string s = ReadFile(dir_ + "/" + name + ".status");
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  // One whole session through the proxy at `target`.
  void roundTrip(const std::string& name, const std::string& target) {
    const size_t logFrom = ReadFile(proxyLog_).size();
    startMosh(name, "remote", target);
    if (HasFatalFailure()) return;

    // The proxy opens the session for quovel, then sees the Mosh client
    // arrive on the public port it handed out.
    std::smatch m;
    std::string session;
    bool opened = WaitUntil(
        [&] {
          std::string log = proxyLogSince(logFrom);
          if (!std::regex_search(log, m, std::regex("session (\\d+) opened for "))) return false;
          session = m[1];
          return log.find("session " + session + ": Mosh client at ") != std::string::npos;
        },
        25000ms, 50ms);
    ASSERT_TRUE(opened) << "no Mosh client reached the proxy\nproxy log:\n"
                        << proxyLogSince(logFrom) << "\nmosh stderr:\n"
                        << ReadFile(dir_ + "/" + name + ".err") << "\npane:\n"
                        << pane();

    // quovel runs as the launcher's detached child.
    EXPECT_FALSE(ProcessesWith({QUOVEL_BIN, "--detach=false", "-server=" + target}).empty());

    std::random_device rd;
    std::string tag = "quovel-" + std::to_string(rd() % 1000000);
    // The shell computes part of the marker, so it shows only as output.
    tmux({"send-keys", "-t", "main", "echo " + tag + "-$((6*7))-ok", "Enter"});
    const std::string marker = tag + "-42-ok";
    bool echoed = WaitUntil([&] { return pane().find(marker) != std::string::npos; }, 20000ms, 50ms);
    ASSERT_TRUE(echoed) << "the command's output did not come back\npane:\n"
                        << pane() << "\nproxy log:\n"
                        << proxyLogSince(logFrom);

    tmux({"send-keys", "-t", "main", "exit", "Enter"});
    bool ended = WaitUntil([&] { return !status(name).empty(); }, 20000ms, 50ms);
    ASSERT_TRUE(ended) << "the Mosh client did not end after exit\npane:\n" << pane();
    EXPECT_EQ(status(name), "0") << ReadFile(dir_ + "/" + name + ".err");

    // mosh-server ends with the shell; quovel notices, closes the session
    // with the proxy and exits.
    bool closed = WaitUntil(
        [&] {
          return proxyLogSince(logFrom).find("session " + session + " closed (") !=
                 std::string::npos;
        },
        15000ms, 50ms);
    EXPECT_TRUE(closed) << "the proxy did not log the session's close\n" << proxyLogSince(logFrom);
    bool gone = WaitUntil(
        [&] { return ProcessesWith({QUOVEL_BIN, "--detach=false", "-server=" + target}).empty(); },
        10000ms, 50ms);
    EXPECT_TRUE(gone) << "quovel is still running after the session ended";
  }

  static std::string skip_, error_, dir_, proxyLog_;
  static pid_t sshd_, proxy_;
  static std::unique_ptr<OrphanReaper> reaper_;
  static int sshPort_, udpPort_, grpcPort_, runs_;
  std::string tmuxSocket_;
};

std::string SshE2E::skip_, SshE2E::error_, SshE2E::dir_, SshE2E::proxyLog_;
pid_t SshE2E::sshd_ = -1, SshE2E::proxy_ = -1;
std::unique_ptr<OrphanReaper> SshE2E::reaper_;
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
    bool ended = WaitUntil([&] { return !status(name).empty(); }, 20000ms, 50ms);
    ASSERT_TRUE(ended) << "the wrapper did not give up\npane:\n" << pane();
    EXPECT_NE(status(name), "0");
    EXPECT_NE(ReadFile(dir_ + "/" + name + ".err").find("detected attempt to redefine MOSH IP"),
              std::string::npos)
        << ReadFile(dir_ + "/" + name + ".err");
  }
}

}  // namespace
