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
#include "tests/support/ssh_login.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace quovel::test;
using namespace std::chrono_literals;
const auto& shq = ShellQuote;

class SshE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_.SetUp("/tmp/quovel-e2e-ssh-XXXXXX");
    if (!suite_.skip.empty() || !suite_.error.empty()) return;

    proxyLog_ = dir_ + "/proxy.log";
    proxy_ = suite_.reaper->Spawn({QUOVEL_PROXY_BIN, "--listen", "127.0.0.1:0", "--grpc-listen",
                             "127.0.0.1:0", "--public-host", "127.0.0.1"},
                            proxyLog_);
    std::smatch m;
    bool up = WaitUntil(
        [&] { return ReadFile(proxyLog_).find("public host") != std::string::npos; }, 10000ms, 50ms);
    std::string plog = ReadFile(proxyLog_);
    if (!up || proxy_ < 0) {
      suite_.error = "quovel-proxy did not start: " + plog;
      return;
    }
    if (std::regex_search(plog, m, std::regex("listening udp 127\\.0\\.0\\.1:(\\d+)"))) {
      udpPort_ = std::stoi(m[1]);
    }
    if (std::regex_search(plog, m, std::regex("listening grpc 127\\.0\\.0\\.1:(\\d+)"))) {
      grpcPort_ = std::stoi(m[1]);
    }
    if (udpPort_ <= 0 || grpcPort_ <= 0) suite_.error = "no listening ports in the proxy log: " + plog;
  }

  static void TearDownTestSuite() {
    if (suite_.reaper) stopChild(&proxy_);
    suite_.TearDown();
  }

  void SetUp() override {
    if (!suite_.skip.empty()) GTEST_SKIP() << suite_.skip;
    ASSERT_TRUE(suite_.error.empty()) << suite_.error;
    screen_ = std::make_unique<TmuxScreen>(
        suite_.reaper.get(), dir_, "quovel-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++runs_));
  }

  void TearDown() override {
    if (screen_) screen_->Kill();
    // Ends and reaps every process that was handed to us as an orphan: the
    // quovel children, mosh-servers, ssh clients and tmux servers that the
    // tests caused.
    if (suite_.reaper) suite_.reaper->EndOrphans();
  }

  // Ends an owned child (SIGTERM, SIGKILL after 5 s).
  static void stopChild(pid_t* pid) {
    if (*pid <= 0) return;
    suite_.reaper->Stop(*pid, SIGTERM, 5000ms);
    *pid = -1;
  }

  // Proxy log lines written since `from` (a byte offset).
  static std::string proxyLogSince(size_t from) {
    std::string s = ReadFile(proxyLog_);
    return from < s.size() ? s.substr(from) : "";
  }

  std::string pane() { return screen_->Pane(); }

  // Starts the mosh wrapper under tmux. Its stderr goes to <name>.err and
  // its exit status to <name>.status.
  void startMosh(const std::string& name, const std::string& mode, const std::string& target) {
    const std::string ssh = ssh_.SshCommand();
    std::string server = std::string(QUOVEL_BIN) + " -server=" + target;
    std::string script = "#!/bin/sh\n"
                         "export LANG=C.UTF-8\n"
                         "mosh --experimental-remote-ip=" + mode + " --ssh=" + shq(ssh) +
                         " --server=" + shq(server) + " root@127.0.0.1 2>" +
                         shq(dir_ + "/" + name + ".err") + "\n"
                         "echo $? >" + shq(dir_ + "/" + name + ".status") + "\n";
    WriteFile(dir_ + "/" + name + ".sh", script, 0755);
    std::string err = screen_->Start("sh " + shq(dir_ + "/" + name + ".sh"));
    ASSERT_EQ(err, "");
  }

  std::string status(const std::string& name) { return ReadStatus(dir_ + "/" + name + ".status"); }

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
    screen_->Type("echo " + tag + "-$((6*7))-ok");
    const std::string marker = tag + "-42-ok";
    bool echoed = WaitUntil([&] { return pane().find(marker) != std::string::npos; }, 20000ms, 50ms);
    ASSERT_TRUE(echoed) << "the command's output did not come back\npane:\n"
                        << pane() << "\nproxy log:\n"
                        << proxyLogSince(logFrom);

    screen_->Type("exit");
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

  static SshSuite suite_;
  static inline const std::string& dir_ = suite_.dir;
  static inline const SshLogin& ssh_ = suite_.ssh;
  static std::string proxyLog_;
  static pid_t proxy_;
  static int udpPort_, grpcPort_, runs_;
  std::unique_ptr<TmuxScreen> screen_;
};

SshSuite SshE2E::suite_;
std::string SshE2E::proxyLog_;
pid_t SshE2E::proxy_ = -1;
int SshE2E::udpPort_ = -1, SshE2E::grpcPort_ = -1, SshE2E::runs_ = 0;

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
      screen_->Kill();
      screen_ = std::make_unique<TmuxScreen>(suite_.reaper.get(), dir_,
                                             "quovel-e2e-" + std::to_string(::getpid()) + "-" +
                                                 std::to_string(++runs_) + "-" + mode);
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
