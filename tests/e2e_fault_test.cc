// Fault injection, end to end: real quovel (launcher, detached child,
// mosh-server) and a real mosh-client under tmux, with the proxy killed and
// restarted, a lossy and reordering path, floods and bad envelopes. Each
// test ends with keystrokes that must still arrive, and the descriptor,
// thread and memory counts of quovel and quovel-proxy before and after.
//
// Needs mosh-server, mosh-client and tmux on the search path; skips without
// them.
#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <absl/synchronization/mutex.h>

#include "proto/quovel.pb.h"
#include "tests/support/child_exit.h"
#include "tests/support/datagram_flood.h"
#include "tests/support/fake_quovel_server.h"
#include "tests/support/file_io.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/process_table.h"
#include "tests/support/process_usage.h"
#include "tests/support/run_program.h"
#include "tests/support/search_path.h"
#include "tests/support/spawn_to_files.h"
#include "tests/support/subreaper.h"
#include "tests/support/wait_until.h"

namespace {

using namespace quovel::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- process statistics from /proc ----

std::string show(const ProcessUsage& s) {
  return "fds=" + std::to_string(s.fds) + " threads=" + std::to_string(s.threads) +
         " rss=" + std::to_string(s.rssKB) + "kB";
}

// Counts stay flat: descriptors and threads within a small margin (gRPC may
// keep a spare connection or worker), memory within `rssSlackKB`.
void expectFlat(const char* who, const ProcessUsage& before, const ProcessUsage& after,
                long rssSlackKB) {
  std::printf("%s: before %s, after %s\n", who, show(before).c_str(), show(after).c_str());
  SCOPED_TRACE(std::string(who) + ": before " + show(before) + ", after " + show(after));
  ASSERT_GE(after.fds, 0) << "process gone";
  EXPECT_LE(after.fds, before.fds + 2);
  EXPECT_LE(after.threads, before.threads + 2);
  EXPECT_LE(after.rssKB, before.rssKB + rssSlackKB);
}

int udpSocket(int port = 0) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

int localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void stop(pid_t* pid, int sig = SIGTERM) {
  if (*pid <= 0) return;
  StopChild(*pid, sig, 5s);
  *pid = -1;
}

// ---- the fixture: quovel behind a proxy, mosh-client under tmux ----

class FaultE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    BecomeSubreaper();
    setenv("LANG", "C.UTF-8", 1);  // no en_US.UTF-8 here; mosh-server inherits this
  }

  void SetUp() override {
    std::string missing = FirstMissing({"mosh-server", "mosh-client", "tmux"});
    if (!missing.empty()) GTEST_SKIP() << missing << " not found";
    char tmpl[] = "/tmp/quovel-fault-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    tmuxSocket_ = "quovel-fault-" + std::to_string(getpid()) + "-" + std::to_string(++runs_);
  }

  void TearDown() override {
    if (!tmuxSocket_.empty()) tmux({"kill-server"});
    for (pid_t p : ChildrenNamed("mosh-server")) kill(p, SIGTERM);
    for (pid_t p : ChildrenNamed("quovel")) kill(p, SIGTERM);
    stop(&proxyPid_);
    ReapChildren(5);
    if (HasFailure()) {
      std::fprintf(stderr, "--- pane:\n%s\n--- mosh-client:\n%s\n--- proxy log:\n%s\n",
                   pane().c_str(), ReadFile(dir_ + "/client.err").c_str(),
                   ReadFile(dir_ + "/proxy.log").c_str());
    }
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Starts quovel-proxy with both front ends on loopback.
  void startProxy() {
    udpPort_ = FreePort(SOCK_DGRAM);
    grpcPort_ = FreePort(SOCK_STREAM);
    proxyPid_ = SpawnToFiles({QUOVEL_PROXY_BIN, "--listen", "127.0.0.1:" + std::to_string(udpPort_),
                       "--grpc-listen", "127.0.0.1:" + std::to_string(grpcPort_),
                       "--public-host", "127.0.0.1", "--public-bind", "127.0.0.1",
                       "--session-rate", "0", "--stats-interval", "0"},
                      dir_ + "/proxy.log", "", FileMode::kAppend);
    ASSERT_GT(proxyPid_, 0);
    // Ready once the gRPC port accepts connections.
    ASSERT_TRUE(WaitUntil(
        [&] {
          int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in a = Loopback(grpcPort_);
          bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
          close(fd);
          return ok;
        },
        20s, 50ms))
        << ReadFile(dir_ + "/proxy.log");
  }

  // Runs quovel (the launcher) against `target`; afterwards the detached
  // quovel child and mosh-server are our children. Fills key_ and the
  // public port.
  void startQuovel(const std::string& target) {
    auto r = RunProgram(QUOVEL_BIN, {"-server", target}, 60);
    ASSERT_TRUE(r.exited && r.status == 0) << "status " << r.status << "\n" << r.out << r.err;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      char key[64];
      int port;
      if (std::sscanf(line.c_str(), "MOSH CONNECT %d %63s", &port, key) == 2) {
        publicPort_ = port;
        key_ = key;
      }
    }
    ASSERT_FALSE(key_.empty()) << r.out << r.err;
    ASSERT_TRUE(WaitUntil([] { return ChildrenNamed("quovel").size() == 1; }, 10s, 50ms));
    quovelPid_ = ChildrenNamed("quovel")[0];
  }

  std::string tmux(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"tmux", "-L", tmuxSocket_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out = dir_ + "/tmux.out";
    pid_t pid = SpawnToFiles(argv, out, "", FileMode::kAppend);
    int st;
    if (pid > 0) waitpid(pid, &st, 0);
    std::string text = ReadFile(out);
    unlink(out.c_str());
    return text;
  }
  std::string pane() { return tmux({"capture-pane", "-p", "-J", "-S", "-200", "-t", "main"}); }

  // mosh-client to 127.0.0.1:port with the session's key.
  void startClient(int port) {
    std::string cmd = "env LANG=C.UTF-8 MOSH_KEY=" + key_ + " mosh-client 127.0.0.1 " +
                      std::to_string(port) + " 2>" + dir_ + "/client.err";
    tmux({"-f", "/dev/null", "new-session", "-d", "-s", "main", "-x", "100", "-y", "30", cmd});
  }

  // Types a command whose output only a live session can show, and waits
  // for it.
  void expectKeystrokesArrive(const std::string& tag, std::chrono::seconds limit = 60s) {
    std::string want = tag + "-42-ok";
    tmux({"send-keys", "-t", "main", "echo " + tag + "-$((6*7))-ok", "Enter"});
    bool seen = WaitUntil([&] { return pane().find(want) != std::string::npos; }, limit, 50ms);
    EXPECT_TRUE(seen) << "no \"" << want << "\" on the screen:\n" << pane();
  }

  std::string dir_, tmuxSocket_, key_;
  static inline int runs_ = 0;
  pid_t proxyPid_ = -1, quovelPid_ = -1;
  int udpPort_ = 0, grpcPort_ = 0, publicPort_ = 0;
};

// ---- a lossy, reordering datagram path ----

// Sits between mosh-client and the proxy's public port: drops `loss` of the
// datagrams each way and holds back `reorder` of them until the next one has
// gone. Also counts what it saw.
class LossyShim {
 public:
  LossyShim(int target, double loss, double reorder) : loss_(loss), reorder_(reorder) {
    front_ = udpSocket();
    back_ = udpSocket();
    sockaddr_in t = Loopback(target);
    connect(back_, reinterpret_cast<sockaddr*>(&t), sizeof t);
    thread_ = std::thread([this] { run(); });
  }
  ~LossyShim() {
    stop_ = true;
    thread_.join();
    close(front_);
    close(back_);
  }
  int port() const { return localPort(front_); }
  // Sends `count` datagrams of `size` bytes to the target from the shim's
  // own socket, as fast as it takes them: the target sees them come from
  // the Mosh client's address.
  void Flood(uint64_t count, size_t size) { SendFlood(back_, std::string(size, 'f'), count); }
  uint64_t dropped() const { return dropped_; }
  uint64_t reordered() const { return reordered_; }
  uint64_t passed() const { return passed_; }

 private:
  struct Held {
    bool has = false;
    std::string bytes;
  };

  void forward(int fd, const sockaddr_in* to, const std::string& d, Held& held) {
    auto send = [&](const std::string& b) {
      if (to) {
        sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(to), sizeof *to);
      } else {
        ::send(fd, b.data(), b.size(), 0);
      }
    };
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng_) < loss_) {
      ++dropped_;
      return;
    }
    ++passed_;
    if (!held.has && u(rng_) < reorder_) {
      held.has = true;
      held.bytes = d;
      ++reordered_;
      return;
    }
    send(d);
    if (held.has) {
      send(held.bytes);
      held.has = false;
    }
  }

  void run() {
    char buf[65536];
    sockaddr_in client{};
    bool haveClient = false;
    Held up, down;
    while (!stop_) {
      pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (poll(p, 2, 100) <= 0) continue;
      if (p[0].revents & POLLIN) {
        socklen_t len = sizeof client;
        ssize_t n = recvfrom(front_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&client), &len);
        if (n >= 0) {
          haveClient = true;
          forward(back_, nullptr, std::string(buf, static_cast<size_t>(n)), up);
        }
      }
      if (p[1].revents & POLLIN) {
        ssize_t n = recv(back_, buf, sizeof buf, 0);
        if (n >= 0 && haveClient) forward(front_, &client, std::string(buf, static_cast<size_t>(n)), down);
      }
    }
  }

  int front_ = -1, back_ = -1;
  double loss_, reorder_;
  std::mt19937 rng_{20261215};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> dropped_{0}, reordered_{0}, passed_{0};
  std::thread thread_;
};

// Sends `count` datagrams of `size` bytes to 127.0.0.1:port as fast as the
// socket takes them.
void flood(int port, uint64_t count, size_t size) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = Loopback(port);
  connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  SendFlood(fd, std::string(size, 'f'), count);
  close(fd);
}

// ---- the tests ----

// gRPC: the proxy dies mid-session and comes back on the same port with the
// same session. While it is down, quovel retries with bounded backoff and
// does not spin; once a stream is accepted again, keystrokes flow again.
TEST_F(FaultE2E, GrpcProxyKilledAndRestartedMidSession) {
  // The "public port": datagrams from mosh-client go onto the live stream,
  // messages from quovel go back to mosh-client.
  int pub = udpSocket();
  absl::Mutex mu;
  std::unique_ptr<FakeQuovelServer> fake;  // guarded by mu once the pump runs
  auto makeFake = [&](int port) {
    FakeQuovelServer::Options o;
    o.port = port;
    auto f = std::make_unique<FakeQuovelServer>(o);
    NewSessionAnswer a;
    a.host = "127.0.0.1";
    a.port = static_cast<uint32_t>(localPort(pub));
    a.token = std::to_string(localPort(pub)) + ".fault-session";
    f->SetDefaultNewSession(a);
    return f;
  };
  fake = makeFake(0);
  const int grpcPort = fake->Port();
  std::atomic<bool> stopBridge{false};
  sockaddr_in client{};  // guarded by mu
  std::atomic<bool> haveClient{false};
  std::thread up([&] {
    char buf[4096];
    while (!stopBridge) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(pub, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;  // 100 ms timeout
      quovel::proto::ProxyDataResponse m;
      m.set_message(buf, static_cast<size_t>(n));
      absl::MutexLock lk(&mu);
      client = from;
      haveClient = true;
      if (fake) fake->Send(m);
    }
  });
  std::thread down([&] {
    size_t next = 0;
    while (!stopBridge) {
      std::this_thread::sleep_for(5ms);
      std::vector<ReceivedMessage> got;
      sockaddr_in to{};
      {
        absl::MutexLock lk(&mu);
        if (!fake) continue;
        got = fake->Received();
        to = client;
      }
      if (got.size() < next) next = 0;  // a new server: its record starts afresh
      for (; next < got.size(); ++next) {
        if (!got[next].message.empty() && haveClient) {
          sendto(pub, got[next].message.data(), got[next].message.size(), 0,
                 reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
      }
    }
  });
  struct Joiner {
    std::function<void()> f;
    ~Joiner() { f(); }
  } joiner{[&] {
    stopBridge = true;
    up.join();
    down.join();
    close(pub);
  }};

  startQuovel("grpc://127.0.0.1:" + std::to_string(grpcPort));
  if (HasFatalFailure()) return;
  ASSERT_EQ(publicPort_, localPort(pub));
  startClient(publicPort_);
  ASSERT_TRUE(WaitUntil([&] { return haveClient.load(); }, 20s, 50ms)) << pane();
  expectKeystrokesArrive("before");
  ProcessUsage before = UsageOf(quovelPid_);

  {
    absl::MutexLock lk(&mu);
    fake.reset();  // the proxy is gone: streams end, the port refuses
  }
  ProcessUsage downStart = UsageOf(quovelPid_);
  std::this_thread::sleep_for(10s);
  ProcessUsage downEnd = UsageOf(quovelPid_);
  double cpu = downEnd.cpuSec - downStart.cpuSec;
  std::printf("quovel CPU while the proxy was down for 10 s: %.2f s\n", cpu);
  // Retrying every few seconds costs milliseconds; a spinning loop would
  // burn most of a core.
  EXPECT_LT(cpu, 1.0);

  ASSERT_TRUE(FakeQuovelServer::CanListen(grpcPort));
  {
    absl::MutexLock lk(&mu);
    fake = makeFake(grpcPort);
  }
  FakeQuovelServer* f = fake.get();
  ASSERT_TRUE(f->WaitForAccepted(1, 30s)) << "quovel did not come back";
  auto streams = f->Streams();
  ASSERT_FALSE(streams.empty());
  ASSERT_FALSE(streams[0].tokens.empty());
  EXPECT_EQ(streams[0].tokens[0], std::to_string(publicPort_) + ".fault-session");
  EXPECT_TRUE(f->NewSessionCalls().empty()) << "quovel asked for a new session";
  expectKeystrokesArrive("after");
  expectFlat("quovel", before, UsageOf(quovelPid_), 4096);
}

// Datagrams: 5% loss and some reordering each way between mosh-client and
// the proxy's public port; every keystroke still arrives, in order.
TEST_F(FaultE2E, LossAndReorderingOnTheProxySide) {
  startProxy();
  if (HasFatalFailure() || IsSkipped()) return;
  startQuovel("udp://127.0.0.1:" + std::to_string(udpPort_));
  if (HasFatalFailure()) return;
  LossyShim shim(publicPort_, 0.05, 0.05);
  startClient(shim.port());
  expectKeystrokesArrive("lossy1", 90s);
  // Traffic both ways until the path has dropped and reordered enough:
  // screen updates toward the client, keystrokes toward the server.
  tmux({"send-keys", "-t", "main", "-l",
        "for i in $(seq 1 400); do echo line-$i; sleep 0.01; done; echo loop-$((40+2))-done"});
  tmux({"send-keys", "-t", "main", "Enter"});
  EXPECT_TRUE(WaitUntil([&] { return pane().find("loop-42-done") != std::string::npos; }, 90s, 50ms))
      << pane();
  for (int i = 0; i < 40 && (shim.dropped() < 5 || shim.reordered() < 5); ++i) {
    expectKeystrokesArrive("lossy-more-" + std::to_string(i), 90s);
  }
  // A longer line typed in one go: mosh must repair every lost keystroke.
  std::string text = "the-quick-brown-fox-jumps-over-the-lazy-dog-0123456789";
  tmux({"send-keys", "-t", "main", "-l", "echo " + text + "|rev"});
  tmux({"send-keys", "-t", "main", "Enter"});
  std::string reversed(text.rbegin(), text.rend());
  EXPECT_TRUE(WaitUntil([&] { return pane().find(reversed) != std::string::npos; }, 90s, 50ms))
      << pane();
  std::printf("shim: passed %llu, dropped %llu, reordered %llu\n",
              static_cast<unsigned long long>(shim.passed()),
              static_cast<unsigned long long>(shim.dropped()),
              static_cast<unsigned long long>(shim.reordered()));
  EXPECT_GT(shim.dropped(), 0u);
  EXPECT_GT(shim.reordered(), 0u);
}

// A million datagrams at the session's public port from the Mosh client's
// address (the proxy carries them to quovel, quovel to mosh-server), a
// hundred thousand from a stranger (the proxy drops them), then bad
// envelopes of every kind at the proxy's envelope socket: memory,
// descriptors and threads of quovel and quovel-proxy stay flat, nothing
// crashes, and the session still works.
TEST_F(FaultE2E, FloodAndJunkLeaveTheSessionWorking) {
  for (const char* via : {"grpc", "udp"}) {
    SCOPED_TRACE(via);
    startProxy();
    if (HasFatalFailure() || IsSkipped()) return;
    std::string target = std::string(via) + "://127.0.0.1:" +
                         std::to_string(std::string(via) == "grpc" ? grpcPort_ : udpPort_);
    key_.clear();
    startQuovel(target);
    if (HasFatalFailure()) return;
    // Through a shim that passes everything: the floods below come from
    // the address the proxy knows as the Mosh client's.
    LossyShim shim(publicPort_, 0, 0);
    startClient(shim.port());
    expectKeystrokesArrive(std::string(via) + "-first");
    // A first flood of the same size fills what is bounded (queues, socket
    // buffers, gRPC's receive window, allocator caches) as far as this
    // machine's load lets it; the one after it must not grow them again,
    // which a cost per datagram would.
    shim.Flood(1000000, 100);
    flood(publicPort_, 100000, 100);
    expectKeystrokesArrive(std::string(via) + "-warm", 90s);
    ProcessUsage q0 = UsageOf(quovelPid_), p0 = UsageOf(proxyPid_);

    auto t0 = Clock::now();
    shim.Flood(1000000, 100);
    std::printf("%s: 1,000,000 datagrams sent in %.1f s\n", via,
                std::chrono::duration<double>(Clock::now() - t0).count());
    flood(publicPort_, 100000, 100);

    // Junk at the envelope socket from a stranger: undecodable, wrong
    // magic, oversize, and envelopes of every type with unknown tokens.
    int junk = udpSocket();
    sockaddr_in env = Loopback(udpPort_);
    std::vector<std::string> bad = {
        std::string("\xff\xff\xff", 3),
        std::string("\x08\x93\x21\x10\x01", 5),
        std::string(70000 > 65507 ? 65507 : 70000, '\x08'),
        std::string(2049, '\x0a'),
    };
    // Every type but NEW_SESSION (a stranger may open a session of its own).
    for (int type = 1; type < 8; ++type) {
      quovel::proto::Request r;
      r.set_magic(4242);
      r.set_type(static_cast<quovel::proto::Request::Type>(type < 3 ? type : 1));
      r.set_session_token(std::to_string(publicPort_) + ".not-the-token");
      r.set_message(std::string("\x0a\x03""abc", 5));
      std::string b = r.SerializeAsString();
      if (type >= 3) b += std::string("\x10") + static_cast<char>(type);  // unnamed type numbers
      bad.push_back(b);
    }
    for (int round = 0; round < 1000; ++round) {
      for (auto& b : bad) {
        sendto(junk, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&env), sizeof env);
      }
    }
    close(junk);

    expectKeystrokesArrive(std::string(via) + "-after-flood", 90s);
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(kill(proxyPid_, 0), 0) << "quovel-proxy died";
    ASSERT_EQ(kill(quovelPid_, 0), 0) << "quovel died";
    expectFlat("quovel", q0, UsageOf(quovelPid_), 8192);
    expectFlat("quovel-proxy", p0, UsageOf(proxyPid_), 16384);

    tmux({"kill-server"});
    for (pid_t p : ChildrenNamed("mosh-server")) {
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);  // a zombie would still answer quovel's probe
    }
    // quovel notices mosh-server is gone and ends by itself.
    EXPECT_TRUE(WaitUntil([&] { return ChildrenNamed("quovel").empty(); }, 20s, 50ms));
    stop(&proxyPid_);
    ReapChildren(5);
    tmuxSocket_ += "x";
  }
}

}  // namespace
