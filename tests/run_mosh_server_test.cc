// RunMoshServer releases the standard streams of its process, so it runs in
// a driver program (tests/drivers/run_mosh_server_driver.cc) with a stand-in
// mosh-server placed first on PATH. This test process makes itself the
// reaper of orphans, so the detached stand-in server becomes its child: the
// test can end it and reap it, and the driver's probe then sees it gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/spawn.h"
#include "base/unique_fd.h"
#include "helper/child_process.h"
#include "helper/helper.h"
#include "net/udp_conn.h"
#include "proto/quovel.pb.h"
#include "tests/support/child_exit.h"
#include "tests/support/file_io.h"
#include "tests/support/process_table.h"
#include "tests/support/response_envelopes.h"
#include "tests/support/search_path.h"
#include "tests/support/subreaper.h"
#include "tests/support/wait_until.h"

extern char** environ;

namespace quovel::helper {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using net::ResolveUDPAddr;
using net::UDPAddr;
using net::UDPConn;
using quovel::test::ChildrenNamed;
using quovel::test::ReadFile;
using quovel::test::WaitForExit;
using quovel::test::WaitUntil;
using quovel::test::WriteFile;

const std::string kDriver = std::string(QUOVEL_DRIVER_DIR) + "/run_mosh_server_driver";
const std::string kFdProbe = std::string(QUOVEL_DRIVER_DIR) + "/fd_probe";
const std::string kKey = "Zx9/+AbCdEfGhIjKlMnOpQ";  // 22 characters

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string l;
  while (std::getline(ss, l)) out.push_back(l);
  return out;
}

// Kills the child `pid` and reaps it.
void killAndReap(pid_t pid) {
  if (pid > 0) quovel::test::StopChild(pid, SIGKILL, 5000ms);
}

// A driver run: standard input from /dev/null, standard output and standard
// error collected until they end. With a `wrapper` (a program found on the
// search path and its arguments), that runs the driver, which must then
// keep the process (exec).
class DriverRun {
 public:
  DriverRun(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::vector<std::string>& wrapper = {}) {
    quovel::Pipe out, err;
    if (quovel::MakePipe(&out) || quovel::MakePipe(&err)) std::abort();
    std::vector<std::string> argv = wrapper;
    argv.push_back(kDriver);
    argv.insert(argv.end(), args.begin(), args.end());
    quovel::SpawnOptions opts;
    opts.stdinFromDevNull = true;
    opts.stdoutFd = out.writeEnd.get();
    opts.stderrFd = err.writeEnd.get();
    opts.env = env;
    opts.searchPath = !wrapper.empty();
    int rc = quovel::Spawn(argv[0], argv, opts, &pid_);
    out.writeEnd.reset();
    err.writeEnd.reset();
    if (rc != 0) {
      ADD_FAILURE() << "spawn driver: " << rc;
      pid_ = -1;
    }
    outReader_ = std::thread(&DriverRun::collect, this, out.readEnd.release(), &out_, &outEnded_);
    errReader_ = std::thread(&DriverRun::collect, this, err.readEnd.release(), &err_, &errEnded_);
  }

  ~DriverRun() {
    if (!reaped_) killAndReap(pid_);
    outReader_.join();
    errReader_.join();
  }

  // Waits until both streams have ended.
  bool WaitStreamsEnded(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return outEnded_ && errEnded_; });
  }

  bool Running() {
    if (reaped_) return false;
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = st;
      return false;
    }
    return true;
  }

  // Waits for the driver to end; its exit code, or -1 when it did not end.
  int Wait(std::chrono::milliseconds limit) {
    if (!reaped_ && WaitForExit(pid_, limit, &status_)) reaped_ = true;
    if (!reaped_) return -1;
    WaitStreamsEnded(5000ms);
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }

  std::string Out() {
    std::lock_guard<std::mutex> lk(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard<std::mutex> lk(mu_);
    return err_;
  }

 private:
  void collect(int fd, std::string* into, bool* ended) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> lk(mu_);
      into->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    std::lock_guard<std::mutex> lk(mu_);
    *ended = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool outEnded_ = false, errEnded_ = false;
  std::thread outReader_, errReader_;
};

class RunMoshServerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    quovel::test::BecomeSubreaper();
    ::signal(SIGPIPE, SIG_IGN);
  }

  void SetUp() override {
    char tmpl[] = "/tmp/quovel-mosh-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    bin_ = dir_ + "/bin";
    ASSERT_EQ(::mkdir(bin_.c_str(), 0755), 0);
    UDPAddr a;
    ASSERT_FALSE(ResolveUDPAddr("127.0.0.1:0", &a));
    ASSERT_FALSE(UDPConn::Listen(a, &proxy_));
  }

  void TearDown() override {
    run_.reset();
    std::string p = ReadFile(dir_ + "/detached.pid");
    if (!p.empty()) killAndReap(std::atoi(p.c_str()));
    for (pid_t pid : ChildrenNamed("mosh-server")) killAndReap(pid);
    // Reap whatever else was left to this process (stand-ins that the
    // driver did not wait for).
    int st;
    WaitUntil([&] { return ::waitpid(-1, &st, WNOHANG) == -1; }, 5s, 10ms);
    if (proxy_) proxy_->Close().Ignore();
    std::filesystem::remove_all(dir_);
  }

  // Writes a stand-in mosh-server: it records its arguments, runs `stdoutPart`
  // (shell commands that print on standard output), then, with `detach`,
  // leaves a sleep process behind and reports it on standard error the way
  // mosh-server does, prints `stderrPart`, and exits with `exitCode`.
  std::string StandIn(const std::string& stdoutPart, bool detach, int exitCode,
                      const std::string& stderrPart = "", const std::string& path = "") {
    std::string s = "#!/bin/sh\nprintf '%s\\n' \"$*\" > " + dir_ + "/args\n" + stdoutPart + "\n";
    s += "echo 'mosh-server (stand-in)' >&2\n";
    if (detach) {
      s += detached_ + " </dev/null >/dev/null 2>&1 &\n";
      s += "echo $! > " + dir_ + "/detached.pid\n";
      s += "printf '\\n[mosh-server detached, pid = %d]\\n' $! >&2\n";
    }
    s += stderrPart + "\nexit " + std::to_string(exitCode) + "\n";
    std::string file = path.empty() ? bin_ + "/mosh-server" : path;
    WriteFile(file, s, 0755);
    return file;
  }

  std::vector<std::string> Env(const std::string& path, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env{"PATH=" + path};
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "PATH=", 5) != 0) env.push_back(*e);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  std::string DefaultPath() {
    const char* p = std::getenv("PATH");
    return bin_ + ":" + (p ? p : "/usr/bin:/bin");
  }

  // Starts the driver for a session whose client address is 203.0.113.7:40123
  // (unless `withAddr` is false) with serverConn toward proxy_.
  void Start(bool withAddr = true, std::vector<std::string> env = {},
             std::vector<std::string> extraArgs = {}, std::vector<std::string> wrapper = {}) {
    std::vector<std::string> args{"--result", dir_ + "/result", "--log", dir_ + "/log",
                                  "--token", "40123.tok", "--server", proxy_->LocalAddr().String()};
    if (withAddr) args.insert(args.end(), {"--host", "203.0.113.7", "--port", "40123"});
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    run_ = std::make_unique<DriverRun>(args, env.empty() ? Env(DefaultPath()) : env, wrapper);
  }

  std::string Result() { return ReadFile(dir_ + "/result"); }

  pid_t DetachedPid() { return std::atoi(ReadFile(dir_ + "/detached.pid").c_str()); }

  // Ends the detached stand-in and reaps it, so that it no longer exists.
  void EndDetached() {
    pid_t pid = DetachedPid();
    ASSERT_GT(pid, 0);
    killAndReap(pid);
    ASSERT_NE(::kill(pid, 0), 0);
  }

  // Close envelopes with our token that reached the proxy socket.
  int CloseEnvelopes() {
    int n = 0;
    EXPECT_FALSE(proxy_->SetReadTimeout(300ms));
    char buf[2048];
    size_t got = 0;
    UDPAddr from;
    while (!proxy_->ReadFrom(buf, sizeof buf, &got, &from)) {
      quovel::proto::Request r;
      if (r.ParseFromArray(buf, static_cast<int>(got)) && r.type() == quovel::proto::Request::CLOSE_SESSION &&
          r.session_token() == "40123.tok")
        ++n;
    }
    return n;
  }

  // The session was closed: both close envelopes with the token reached the
  // proxy, and no close failure was logged.
  void ExpectSessionClosed() {
    EXPECT_EQ(CloseEnvelopes(), 2);
    EXPECT_EQ(ReadFile(dir_ + "/log").find("Failed to close session"), std::string::npos)
        << ReadFile(dir_ + "/log");
  }

  std::string ConnectLines(const std::string& host, int port) {
    return "MOSH IP " + host + "\nMOSH CONNECT " + std::to_string(port) + " " + kKey + "\n";
  }

  // The proxy server ends the session: a CLOSE_SESSION envelope from the
  // proxy's socket to the driver's serverConn (whose address the driver
  // wrote to the file given with --server-local).
  void SendCloseSession(const std::string& serverLocalFile) {
    std::string to;
    ASSERT_TRUE(WaitUntil([&] { return !(to = ReadFile(serverLocalFile)).empty(); }, 10s));
    UDPAddr addr;
    ASSERT_FALSE(ResolveUDPAddr(to, &addr)) << to;
    const std::string close = quovel::test::RawResponse(4242, 3, std::nullopt);
    ASSERT_EQ(close, std::string("\x08\x92\x21\x10\x03", 5));
    ASSERT_FALSE(proxy_->WriteTo(close.data(), close.size(), addr));
  }

  // Waits for the detached stand-in to end (it is this process's child
  // once the started stand-in has exited) and returns the signal that
  // ended it, or 0.
  int DetachedEndSignal(std::chrono::milliseconds limit) {
    int st = 0;
    if (!WaitForExit(DetachedPid(), limit, &st)) return 0;
    return WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  }

  // What the detached stand-in runs, in the background.
  std::string detached_ = "sleep 60";
  std::string dir_, bin_;
  std::shared_ptr<UDPConn> proxy_;
  std::unique_ptr<DriverRun> run_;
};

TEST_F(RunMoshServerTest, GoodRunPrintsProxyAddressReleasesStreamsAndWaitsForDetachedServer) {
  StandIn("printf 'banner line\\nMOSH CONNECT 7\\n\\n'\n"
          "printf 'MOSH CONNECT 60001 " + kKey + " \\t \\r\\n'\n"
          "printf 'MOSH CONNECT 60002 BBBBBBBBBBBBBBBBBBBBBB\\n'",
          /*detach=*/true, 0);
  Start();
  ASSERT_TRUE(run_->WaitStreamsEnded(30000ms)) << "out: " << run_->Out() << "\nerr: " << run_->Err();
  // Only the rewritten lines, with the proxy's address, not mosh-server's
  // port; nothing else of mosh-server's output and no diagnostics.
  EXPECT_EQ(run_->Out(), ConnectLines("203.0.113.7", 40123));
  EXPECT_EQ(run_->Err(), "");

  // The streams ended while the driver still runs: it waits for the detached
  // server.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(run_->Running());
  EXPECT_EQ(Result(), "");

  std::smatch m;
  std::string args = ReadFile(dir_ + "/args");
  ASSERT_TRUE(std::regex_match(args, m, std::regex("new -c 256 -p ([0-9]+) -l LANG=en_US\\.UTF-8\n")))
      << args;
  int port = std::stoi(m[1]);
  EXPECT_GT(port, 0);
  EXPECT_LT(port, 65536);

  EndDetached();
  EXPECT_EQ(run_->Wait(30000ms), 0);
  EXPECT_EQ(Result(), "OK\n");
  ExpectSessionClosed();
}

TEST_F(RunMoshServerTest, NoDetachedLineClosesRightAfterRelease) {
  // A session answer without a client address: empty host, port 0.
  StandIn("echo 'MOSH CONNECT 60001 " + kKey + "'", /*detach=*/false, 0);
  Start(/*withAddr=*/false);
  EXPECT_EQ(run_->Wait(30000ms), 0) << run_->Err();
  EXPECT_EQ(run_->Out(), ConnectLines("", 0));
  EXPECT_EQ(Result(), "OK\n");
  ExpectSessionClosed();
}

TEST_F(RunMoshServerTest, NoConnectLineLogsStderrInOrder) {
  StandIn("printf 'hello\\nMOSH CONNECT 60001 tooShortKey\\n MOSH CONNECT 60001 " + kKey + "\\n'",
          /*detach=*/true, 0, "printf 'first\\r\\nsecond\\n\\nlast without end' >&2");
  Start();
  EXPECT_EQ(run_->Wait(30000ms), 1);
  EXPECT_EQ(Result(), "ERR could not parse stdout of mosh-server\n");
  EXPECT_EQ(run_->Out(), "");

  std::vector<std::string> want{"mosh-server (stand-in)", "",     "[mosh-server detached, pid = " + std::to_string(DetachedPid()) + "]",
                                "first",                  "second", "",
                                "last without end"};
  std::vector<std::string> got;
  std::regex line("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} stderr: (.*)");
  for (const std::string& l : splitLines(run_->Err())) {
    std::smatch m;
    if (std::regex_match(l, m, line)) got.push_back(m[1]);
  }
  EXPECT_EQ(got, want);
  // The started process is neither waited for nor stopped: the detached one
  // is still there.
  EXPECT_EQ(::kill(DetachedPid(), 0), 0);
}

TEST_F(RunMoshServerTest, OverlongStdoutLineIsLikeNoConnectLine) {
  // A megabyte without a line end, then a good connect line that must not
  // count. mosh-server must not block on the unread rest either.
  StandIn("head -c 1048576 /dev/zero | tr '\\000' A\n"
          "printf '\\nMOSH CONNECT 60001 " + kKey + "\\n'",
          /*detach=*/true, 0, "echo 'after' >&2");
  Start();
  EXPECT_EQ(run_->Wait(30000ms), 1) << run_->Err();
  EXPECT_EQ(Result(), "ERR could not parse stdout of mosh-server\n");
  EXPECT_EQ(run_->Out(), "");
  EXPECT_NE(run_->Err().find("stderr: after\n"), std::string::npos) << run_->Err();
}

TEST_F(RunMoshServerTest, OverlongStderrLineDoesNotBlockMoshServer) {
  // After the detached line, a megabyte on standard error: the reading of
  // standard error ends there, and mosh-server must still be able to finish
  // writing and exit.
  StandIn("echo 'MOSH CONNECT 60001 " + kKey + "'", /*detach=*/true, 0,
          "head -c 1048576 /dev/zero | tr '\\000' B >&2");
  Start();
  ASSERT_TRUE(run_->WaitStreamsEnded(30000ms)) << run_->Err();
  EXPECT_EQ(run_->Out(), ConnectLines("203.0.113.7", 40123));
  EXPECT_TRUE(run_->Running()) << Result();
  EndDetached();
  EXPECT_EQ(run_->Wait(30000ms), 0);
  EXPECT_EQ(Result(), "OK\n");
}

TEST_F(RunMoshServerTest, FailingExitAfterConnectLine) {
  StandIn("echo 'MOSH CONNECT 60001 " + kKey + "'", /*detach=*/true, 1);
  Start();
  EXPECT_EQ(run_->Wait(30000ms), 1);
  EXPECT_EQ(Result(), "ERR mosh-server failed: exit status 1\n");
  EXPECT_EQ(run_->Out(), ConnectLines("203.0.113.7", 40123));
}

TEST_F(RunMoshServerTest, KilledAfterConnectLine) {
  StandIn("echo 'MOSH CONNECT 60001 " + kKey + "'\nexec 2>&-\nkill -9 $$", /*detach=*/false, 0);
  Start();
  EXPECT_EQ(run_->Wait(30000ms), 1);
  EXPECT_EQ(Result(), "ERR mosh-server failed: signal: killed\n");
}

TEST_F(RunMoshServerTest, MissingFromPathIsAStartError) {
  std::string empty = dir_ + "/empty";
  ASSERT_EQ(::mkdir(empty.c_str(), 0755), 0);
  // A file of that name that may not be run does not count either.
  WriteFile(empty + "/mosh-server", "#!/bin/sh\necho 'MOSH CONNECT 60001 " + kKey + "'\n", 0644);
  Start(true, Env(empty));
  EXPECT_EQ(run_->Wait(30000ms), 1);
  EXPECT_EQ(Result(), "ERR exec: \"mosh-server\": executable file not found in $PATH\n");
  EXPECT_EQ(run_->Out(), "");
  EXPECT_EQ(ReadFile(dir_ + "/args"), "");
}

TEST_F(RunMoshServerTest, StartedProgramInheritsOnlyStandardStreams) {
  std::string next = StandIn("echo 'MOSH CONNECT 60001 " + kKey + "'", /*detach=*/true, 0, "",
                             dir_ + "/standin.sh");
  ASSERT_EQ(::symlink(kFdProbe.c_str(), (bin_ + "/mosh-server").c_str()), 0);
  Start(true, Env(DefaultPath(), {"QUOVEL_FD_LIST=" + dir_ + "/fds", "QUOVEL_FD_NEXT=" + next}),
        {"--leak-fd"});
  ASSERT_TRUE(run_->WaitStreamsEnded(30000ms)) << run_->Err();
  EXPECT_EQ(run_->Out(), ConnectLines("203.0.113.7", 40123));

  std::vector<std::string> fds = splitLines(ReadFile(dir_ + "/fds"));
  std::sort(fds.begin(), fds.end());
  ASSERT_EQ(fds.size(), 3u) << ReadFile(dir_ + "/fds");
  EXPECT_EQ(fds[0], "0 /dev/null");
  EXPECT_EQ(fds[1].rfind("1 pipe:[", 0), 0u) << fds[1];
  EXPECT_EQ(fds[2].rfind("2 pipe:[", 0), 0u) << fds[2];
  EXPECT_NE(fds[1].substr(2), fds[2].substr(2));

  EndDetached();
  EXPECT_EQ(run_->Wait(30000ms), 0);
  EXPECT_EQ(Result(), "OK\n");
}

TEST_F(RunMoshServerTest, RealMoshServerOutputIsParsed) {
  std::string real;
  if (lookPath("mosh-server", &real)) GTEST_SKIP() << "mosh-server is not installed";
  const char* p = std::getenv("PATH");
  Start(true, Env(p ? p : "/usr/bin:/bin"));
  ASSERT_TRUE(run_->WaitStreamsEnded(30000ms)) << run_->Err();
  EXPECT_TRUE(std::regex_match(run_->Out(),
                               std::regex("MOSH IP 203\\.0\\.113\\.7\nMOSH CONNECT 40123 [A-Za-z0-9/+]{22}\n")))
      << run_->Out() << run_->Err();
  EXPECT_TRUE(run_->Running()) << Result();

  // The detached server has become this process's child; end it.
  std::vector<pid_t> servers;
  WaitUntil([&] { return !(servers = ChildrenNamed("mosh-server")).empty(); }, 5s);
  ASSERT_EQ(servers.size(), 1u);
  killAndReap(servers[0]);
  EXPECT_EQ(run_->Wait(30000ms), 0);
  EXPECT_EQ(Result(), "OK\n");
}

// The proxy server ends the session after the connect lines: the detached
// mosh-server is ended (SIGTERM; SIGKILL when it ignores that past the
// grace period), RunMoshServer returns success, one line says why, and no
// close envelope follows (the proxy has already forgotten the session).
struct ProxyEndCase {
  const char* name;
  bool ignoresTerm;     // the detached stand-in ignores SIGTERM
  int graceMs;          // --grace-ms
  int wantSignal;       // what ends it
};

class RunMoshServerProxyEnd : public RunMoshServerTest,
                              public testing::WithParamInterface<ProxyEndCase> {};

TEST_P(RunMoshServerProxyEnd, CloseSessionEndsTheDetachedServer) {
  const ProxyEndCase& c = GetParam();
  const std::string ignoring = dir_ + "/ignoring";
  if (c.ignoresTerm) detached_ = "sh -c 'trap \"\" TERM; : > " + ignoring + "; exec sleep 60'";
  StandIn("echo 'MOSH CONNECT 60001 " + kKey + "'", /*detach=*/true, 0);
  const std::string local = dir_ + "/server-local";
  Start(true, {}, {"--server-local", local, "--grace-ms", std::to_string(c.graceMs)});
  ASSERT_TRUE(run_->WaitStreamsEnded(30000ms)) << run_->Err();
  EXPECT_EQ(run_->Out(), ConnectLines("203.0.113.7", 40123));
  EXPECT_TRUE(run_->Running()) << Result();

  // (Not before the stand-in has set SIGTERM aside.)
  if (c.ignoresTerm) {
    ASSERT_TRUE(WaitUntil([&] { return ::access(ignoring.c_str(), F_OK) == 0; }, 10s));
  }
  const auto sent = Clock::now();
  SendCloseSession(local);
  EXPECT_EQ(DetachedEndSignal(10000ms), c.wantSignal);
  const auto took = Clock::now() - sent;
  if (c.ignoresTerm) {
    EXPECT_GE(took, std::chrono::milliseconds(c.graceMs)) << "killed before the grace period";
  }
  EXPECT_EQ(run_->Wait(10000ms), 0) << run_->Err();
  EXPECT_EQ(Result(), "OK\n");
  EXPECT_EQ(CloseEnvelopes(), 0) << "a close envelope for a session the proxy has ended";
  const std::string log = ReadFile(dir_ + "/log");
  EXPECT_NE(log.find(" proxy server ended the session; ending mosh-server (pid " +
                     std::to_string(DetachedPid()) + ")\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Failed to close session"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunMoshServerProxyEnd,
    testing::Values(ProxyEndCase{"Sigterm", false, 15000, SIGTERM},
                    ProxyEndCase{"SigkillAfterTheGracePeriod", true, 300, SIGKILL}),
    [](const testing::TestParamInfo<ProxyEndCase>& i) { return std::string(i.param.name); });

// The one line about the proxy server's end of the session also goes to
// the system log, where an operator finds it once quovel's own output goes
// to /dev/null. The driver runs in a mount namespace of its own whose
// /dev/log is a datagram socket of this test (root only).
TEST_F(RunMoshServerTest, TheProxysEndOfTheSessionIsInTheSystemLog) {
  if (::geteuid() != 0 || !quovel::test::OnPath("unshare")) {
    GTEST_SKIP() << "needs root and unshare(1) for a /dev/log of its own";
  }
  if (std::system("unshare -m --propagation private true 2>/dev/null") != 0) {
    GTEST_SKIP() << "no mount namespaces here";
  }
  const std::string sock = dir_ + "/log.sock";
  quovel::UniqueFd logd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(logd);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof sa.sun_path);
  std::memcpy(sa.sun_path, sock.c_str(), sock.size());
  ASSERT_EQ(::bind(logd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << errno;
  timeval tv{10, 0};
  ::setsockopt(logd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // /dev as a tmpfs with the devices the run needs and the socket as
  // /dev/log; then the driver, in the same process.
  const std::string old = dir_ + "/dev";
  ASSERT_EQ(::mkdir(old.c_str(), 0755), 0);
  const std::string setup =
      "set -e; mount --bind /dev " + old + "; mount -t tmpfs none /dev; "
      "for n in null zero urandom; do touch /dev/$n; mount --bind " + old + "/$n /dev/$n; done; "
      "touch /dev/log; mount --bind " + sock + " /dev/log; exec \"$@\"";
  StandIn("echo 'MOSH CONNECT 60001 " + kKey + "'", /*detach=*/true, 0);
  const std::string local = dir_ + "/server-local";
  Start(true, {}, {"--server-local", local},
        {"unshare", "-m", "--propagation", "private", "sh", "-c", setup, "sh"});
  ASSERT_TRUE(run_->WaitStreamsEnded(30000ms)) << run_->Err();
  SendCloseSession(local);
  EXPECT_EQ(DetachedEndSignal(10000ms), SIGTERM);
  EXPECT_EQ(run_->Wait(10000ms), 0) << run_->Err();

  char buf[1024];
  ssize_t n = ::recv(logd.get(), buf, sizeof buf, 0);
  ASSERT_GT(n, 0) << "nothing reached the system log";
  const std::string line(buf, static_cast<size_t>(n));
  // <13>: the user facility, a notice.
  EXPECT_TRUE(std::regex_match(
      line, std::regex("<13>.* quovel\\[[0-9]+\\]: proxy server ended the session; ending "
                       "mosh-server \\(pid " + std::to_string(DetachedPid()) + "\\)\n?")))
      << line;
}

// The proxy server ends the session before mosh-server has printed its
// connect line: no connect lines go to the Mosh client, mosh-server is
// ended once it has detached, and the run fails with the reason.
TEST_F(RunMoshServerTest, CloseSessionBeforeTheConnectLineFailsTheRun) {
  const std::string go = dir_ + "/go";
  StandIn("while [ ! -e " + go + " ]; do sleep 0.02; done\necho 'MOSH CONNECT 60001 " + kKey + "'",
          /*detach=*/true, 0);
  const std::string local = dir_ + "/server-local";
  Start(true, {}, {"--server-local", local});
  SendCloseSession(local);
  // The relay reads the envelope at once; give it time before mosh-server
  // goes on.
  std::this_thread::sleep_for(500ms);
  WriteFile(go, "", 0644);

  EXPECT_EQ(run_->Wait(30000ms), 1) << run_->Err();
  EXPECT_EQ(run_->Out(), "") << "connect lines for a session that is gone";
  EXPECT_EQ(DetachedEndSignal(10000ms), SIGTERM);
  EXPECT_EQ(Result(), "ERR proxy server ended the session before mosh-server was ready; ending "
                      "mosh-server (pid " + std::to_string(DetachedPid()) + ")\n");
  EXPECT_EQ(CloseEnvelopes(), 0);
}

// ---- the small functions, in this process ----

TEST(GetFreeUDPPort, GivesABindablePort) {
  int port = 0;
  ASSERT_FALSE(getFreeUDPPort(&port));
  ASSERT_GT(port, 0);
  ASSERT_LT(port, 65536);
  UDPAddr a;
  ASSERT_FALSE(ResolveUDPAddr("127.0.0.1:" + std::to_string(port), &a));
  std::shared_ptr<UDPConn> c;
  Err e = UDPConn::Listen(a, &c);
  ASSERT_FALSE(e) << e.Text();
  c->Close().Ignore();
}

pid_t spawnShell(const std::string& script) {
  pid_t pid = -1;
  EXPECT_EQ(quovel::Spawn("/bin/sh", {"/bin/sh", "-c", script}, {}, &pid), 0);
  return pid;
}

TEST(WaitForProcessExit, GoneProcessTakesOneProbe) {
  pid_t pid = spawnShell("exit 0");
  int st;
  ASSERT_TRUE(WaitForExit(pid, 5000ms, &st));
  auto t0 = Clock::now();
  waitForProcessExit(pid);
  auto took = Clock::now() - t0;
  EXPECT_GE(took, 95ms);
  EXPECT_LT(took, 2000ms);
}

TEST(WaitForProcessExit, NoProcessIdReturnsAtOnce) {
  for (int64_t pid : {int64_t{0}, int64_t{-1}, int64_t{-12345}}) {
    auto t0 = Clock::now();
    waitForProcessExit(pid);
    EXPECT_LT(Clock::now() - t0, 95ms) << pid;  // no 100 ms sleep
  }
}

struct ExitWait {
  Clock::duration took{};
  long wakeups = 0;  // voluntary context switches of the waiting thread
};

// What one waitForProcessExit on a child running `script` took, while
// another thread reaps the child, `reapAfter` after the start or as soon as it
// ends (without a reaper the probe would go on finding its zombie).
ExitWait waitWhileReaping(const std::string& script, std::chrono::milliseconds reapAfter = 0ms) {
  ExitWait w;
  pid_t pid = spawnShell(script);
  EXPECT_GT(pid, 0);
  if (pid <= 0) return w;
  std::thread reaper([pid, reapAfter] {
    std::this_thread::sleep_for(reapAfter);
    int st;
    WaitForExit(pid, 10000ms, &st);
  });
  rusage before{}, after{};
  ::getrusage(RUSAGE_THREAD, &before);
  auto t0 = Clock::now();
  waitForProcessExit(pid);
  w.took = Clock::now() - t0;
  ::getrusage(RUSAGE_THREAD, &after);
  w.wakeups = after.ru_nvcsw - before.ru_nvcsw;
  reaper.join();
  return w;
}

TEST(WaitForProcessExit, WaitsWhileTheProcessLives) {
  ExitWait w = waitWhileReaping("sleep 0.5");
  EXPECT_GE(w.took, 450ms);
  EXPECT_LT(w.took, 5000ms);
}

TEST(WaitForProcessExit, SleepsWhileTheProcessLives) {
  // A detached mosh-server lives for days: waiting for it must not wake the
  // thread every 100 ms (that would be 15 wake-ups here).
  ExitWait w = waitWhileReaping("sleep 1.5");
  EXPECT_GE(w.took, 1400ms);
  EXPECT_LT(w.took, 5000ms);
  EXPECT_LE(w.wakeups, 6);
}

TEST(WaitForProcessExit, AnUnreapedProcessStillCounts) {
  // The wait ends when the probe no longer finds the process; a process that
  // has ended but is not yet reaped is still found.
  ExitWait w = waitWhileReaping("exit 0", 800ms);
  EXPECT_GE(w.took, 750ms);
  EXPECT_LT(w.took, 5000ms);
}

TEST(WaitProcess, ExitStatusText) {
  struct Case {
    std::string script;
    std::string want;
  };
  const Case cases[] = {
      {"exit 0", ""},
      {"exit 1", "exit status 1"},
      {"exit 255", "exit status 255"},
      {"kill -9 $$", "signal: killed"},
      {"kill -15 $$", "signal: terminated"},
  };
  for (const auto& c : cases) {
    pid_t pid = spawnShell(c.script);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(waitProcess(pid).Text(), c.want) << c.script;
  }
  EXPECT_EQ(waitProcess(::getpid()).Text(), "wait: no child processes");
}

}  // namespace
}  // namespace quovel::helper
