/*
 * Runs etcd as a child process and watches it over its plain HTTP metrics port, which works the
 * same with or without TLS on the client port. Start only spawns the process; WaitReady then polls
 * until it is healthy or has ended. A positive pid_ means a child that has not been reaped here:
 * Stop, Kill and a WaitReady that sees the child end set it to -1, after which Start may be called
 * again with the same configuration.
 */
#include "tests/support/etcd_process.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "tests/support/child_exit.h"
#include "tests/support/file_io.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/spawn_to_files.h"
#include "tests/support/wait_until.h"

namespace quovel::test {
namespace {

// GET `path` from 127.0.0.1:port over plain HTTP; the whole answer, empty
// when there was none within a second.
std::string httpGet(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a = Loopback(port);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // HTTP/1.0 without keep-alive makes the server close the connection after its answer, which is
    // what ends the recv loop below. With a connection kept open, each call would last until the
    // receive timeout.
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the other end into an error instead of a SIGPIPE
    // that would end the test.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

std::string tail(const std::string& text, size_t n = 2000) {
  // A text of 2500 characters becomes "..." and its last 2000; one of 2000 or fewer is returned
  // whole.
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

}  // namespace

EtcdProcess::~EtcdProcess() {
  if (pid_ > 0) Kill();
}

// The same flags serve a first start and a restart: etcd ignores the --initial-* settings once its
// data directory holds a member. setpriv replaces itself with etcd, so the process id stays the
// same and signals sent to it reach etcd.
std::string EtcdProcess::Start() {
  if (pid_ > 0) return "etcd member " + cfg_.name + " is running already";
  const bool tls = !cfg_.certFile.empty();
  const std::string clientURL =
      std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(cfg_.clientPort);
  const std::string peerURL = "http://127.0.0.1:" + std::to_string(cfg_.peerPort);
  // Through setpriv(1) (util-linux), which has the kernel kill etcd when
  // the thread that started it ends: a test that crashes or is killed
  // leaves no etcd behind.
  std::vector<std::string> argv = {
      "setpriv",
      "--pdeathsig=KILL",
      "--",
      "etcd",
      "--name=" + cfg_.name,
      "--data-dir=" + cfg_.dataDir,
      "--listen-client-urls=" + clientURL,
      "--advertise-client-urls=" + clientURL,
      "--listen-peer-urls=" + peerURL,
      "--initial-advertise-peer-urls=" + peerURL,
      "--listen-metrics-urls=http://127.0.0.1:" + std::to_string(cfg_.metricsPort),
      "--initial-cluster=" + cfg_.initialCluster,
      "--initial-cluster-state=new",
      "--initial-cluster-token=" + cfg_.clusterToken,
      "--logger=zap",
      "--log-level=error",
  };
  if (tls) {
    argv.push_back("--cert-file=" + cfg_.certFile);
    argv.push_back("--key-file=" + cfg_.keyFile);
    if (!cfg_.clientCA.empty()) {
      argv.push_back("--client-cert-auth");
      argv.push_back("--trusted-ca-file=" + cfg_.clientCA);
    }
  }
  // Appending keeps the output of earlier runs, so Log() after a restart covers those too.
  pid_ = SpawnToFiles(argv, cfg_.logFile, "", FileMode::kAppend);
  paused_ = false;
  if (pid_ <= 0) return "could not start etcd (is the package etcd-server installed?)";
  return "";
}

bool EtcdProcess::Healthy() const {
  std::string answer = httpGet(cfg_.metricsPort, "/health");
  return answer.find("\"health\":\"true\"") != std::string::npos;
}

std::string EtcdProcess::Metrics() const {
  std::string answer = httpGet(cfg_.metricsPort, "/metrics");
  size_t body = answer.find("\r\n\r\n");
  // The 4 skips the blank line between the headers and the body.
  return body == std::string::npos ? "" : answer.substr(body + 4);
}

bool EtcdProcess::IsLeader() const {
  // The newline in front ties the match to the start of a line, which passes over the "# HELP" and
  // "# TYPE" lines that carry the same name.
  return Metrics().find("\netcd_server_is_leader 1\n") != std::string::npos;
}

std::string EtcdProcess::WaitReady(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return "etcd member " + cfg_.name + " is not running";
  bool ended = false;
  bool ok = WaitUntil(
      [&] {
        int st;
        // Checked before the health request, so a member that dies at start is reported at once
        // rather than after the whole limit. Both outcomes stop the polling with true; `ended`
        // tells them apart.
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
          ended = true;
          return true;
        }
        return Healthy();
      },
      limit, std::chrono::milliseconds(20));
  if (ended) {
    // The child is reaped by now and its number may be used again, so the destructor must not
    // signal it.
    pid_ = -1;
    return "etcd member " + cfg_.name + " ended at start:\n" + tail(Log());
  }
  if (!ok) {
    return "etcd member " + cfg_.name + " was not healthy within " +
           std::to_string(limit.count()) + " ms:\n" + tail(Log());
  }
  return "";
}

bool EtcdProcess::Stop(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return true;
  ::kill(pid_, SIGTERM);
  // A stopped process keeps SIGTERM pending until it continues. Without SIGCONT a paused member
  // would sit out the limit and be killed.
  if (paused_) ::kill(pid_, SIGCONT);
  bool byItself = WaitOrKill(pid_, limit);
  pid_ = -1;
  paused_ = false;
  return byItself;
}

void EtcdProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  paused_ = false;
}

void EtcdProcess::Pause() {
  // Set only when the signal could be sent, since Stop relies on this flag to decide whether to
  // continue the member.
  if (pid_ > 0 && ::kill(pid_, SIGSTOP) == 0) paused_ = true;
}

void EtcdProcess::Resume() {
  if (pid_ > 0 && ::kill(pid_, SIGCONT) == 0) paused_ = false;
}

std::string EtcdProcess::Endpoint() const {
  return std::string(cfg_.certFile.empty() ? "http" : "https") +
         "://127.0.0.1:" + std::to_string(cfg_.clientPort);
}

std::string EtcdProcess::Log() const { return ReadFile(cfg_.logFile); }

}  // namespace quovel::test
