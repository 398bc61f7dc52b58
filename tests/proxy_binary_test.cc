// The quovel-proxy program itself: options, startup lines a script can read,
// serving, and a clean shutdown on SIGTERM/SIGINT with a summary.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "proto/readers.h"
#include "tests/support/quovel_socket.h"
#include "tests/support/request_envelopes.h"
#include "tests/support/run_program.h"

extern char** environ;

namespace {

using namespace quovel::test;
using namespace std::chrono_literals;
using quovel::proto::Response;

// quovel-proxy running in the background, its standard error collected.
class ProxyProcess {
 public:
  explicit ProxyProcess(const std::vector<std::string>& args) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> all = {QUOVEL_PROXY_BIN};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, QUOVEL_PROXY_BIN, &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    fd_ = p[0];
  }
  ~ProxyProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // Reads standard error until `re` matches it; returns the match and its
  // groups (empty when it never matched).
  std::vector<std::string> WaitFor(const std::string& re, std::chrono::milliseconds limit = 10s) {
    std::regex rx(re);
    auto end = std::chrono::steady_clock::now() + limit;
    std::smatch m;
    while (!std::regex_search(err_, m, rx)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(left)) return {};
    }
    return std::vector<std::string>(m.begin(), m.end());
  }
  // Sends `sig` and waits for the exit status (-1 on timeout or a signal).
  int Stop(int sig) {
    ::kill(pid_, sig);
    while (readSome(10s)) {
    }
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = 0;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  const std::string& err() const { return err_; }

 private:
  bool readSome(std::chrono::milliseconds limit) {
    pollfd pf{fd_, POLLIN, 0};
    if (::poll(&pf, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    err_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = 0;
  int fd_ = -1;
  std::string err_;
};

TEST(ProxyBinary, HelpAndBadOptions) {
  auto help = RunProgram(QUOVEL_PROXY_BIN, {"--help"});
  EXPECT_TRUE(help.exited);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--grpc-listen"), std::string::npos);

  auto bad = RunProgram(QUOVEL_PROXY_BIN, {"--listen=127.0.0.1:0", "--nope"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("unknown option --nope"), std::string::npos) << bad.err;

  // A public host that does not resolve is refused at start.
  auto unresolved = RunProgram(
      QUOVEL_PROXY_BIN, {"--listen=127.0.0.1:0", "--public-host=no-such-host.invalid"});
  EXPECT_EQ(unresolved.status, 1);
  EXPECT_NE(unresolved.err.find("cannot resolve public host"), std::string::npos)
      << unresolved.err;

  auto wildcard = RunProgram(QUOVEL_PROXY_BIN, {"--listen=0.0.0.0:0"});
  EXPECT_EQ(wildcard.status, 1);
  EXPECT_NE(wildcard.err.find("--public-host"), std::string::npos) << wildcard.err;
}

TEST(ProxyBinary, ServesAndShutsDownCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    ProxyProcess p({"--listen", "127.0.0.1:0", "--grpc-listen=127.0.0.1:0",
                    "--public-host=localhost"});
    auto udp = p.WaitFor(R"(listening udp (127\.0\.0\.1:\d+))");
    ASSERT_FALSE(udp.empty()) << p.err();
    auto grpcLine = p.WaitFor(R"(listening grpc 127\.0\.0\.1:\d+)");
    ASSERT_FALSE(grpcLine.empty()) << p.err();
    // localhost became a numeric address for mosh-client.
    ASSERT_FALSE(p.WaitFor(R"(public host 127\.0\.0\.1)").empty()) << p.err();

    QuovelSock q(udp[1]);
    q.Send(SessionRequest());
    Response r;
    ASSERT_TRUE(q.Recv(&r));
    quovel::proto::NewSessionResponse ns;
    ASSERT_TRUE(ns.ParseFromString(r.message()));
    EXPECT_EQ(ns.client_addr().host(), "127.0.0.1");
    auto opened = p.WaitFor(R"(session (\d+) opened for 127\.0\.0\.1:\d+ via udp)");
    ASSERT_FALSE(opened.empty()) << p.err();
    EXPECT_EQ(opened[1], std::to_string(ns.client_addr().port()));

    EXPECT_EQ(p.Stop(sig), 0) << p.err();
    // quovel hears that the session is over.
    ASSERT_TRUE(q.Recv(&r));
    EXPECT_EQ(quovel::proto::GetType(r), Response::CLOSE_SESSION);
    EXPECT_NE(p.err().find("closed (proxy shutting down)"), std::string::npos) << p.err();
    EXPECT_NE(p.err().find("stopped: opened=1 closed=1"), std::string::npos) << p.err();
    EXPECT_EQ(p.err().find(ns.session_token().substr(ns.session_token().find('.') + 1)),
              std::string::npos)
        << "token in the log";
  }
}

}  // namespace
