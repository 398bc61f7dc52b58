// A scale check of quovel-proxy: many sessions over each transport against a
// real proxy process, every one of them relaying both ways, and what they
// cost the process in descriptors (one per session for its public port,
// plus quovel's connection over gRPC) and memory.
//
// QUOVEL_SCALE_SESSIONS sets the sessions per transport (default 300),
// QUOVEL_SCALE_CONNECTIONS the gRPC connections they share (default 20), and
// QUOVEL_SCALE_FDS the proxy's descriptor limit (default: this process's).
// The figures are printed, not judged; the checks are that every session
// opened and relayed, nothing was dropped, and the descriptors per session.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "proto/readers.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/mosh_client_socket.h"
#include "tests/support/proxy_grpc_client.h"
#include "tests/support/proxy_process.h"
#include "tests/support/quovel_socket.h"
#include "tests/support/request_envelopes.h"

namespace {

using namespace quovel::test;
using namespace std::chrono_literals;
using quovel::proto::Response;
using quovel::proto::NewSessionRequest;
using quovel::proto::NewSessionResponse;
using quovel::proto::Quovel;

// An unset variable and an empty one both give `dflt`. Text that does not start with a number
// gives 0, because atoi reports no error.
int envInt(const char* name, int dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : dflt;
}

// Open descriptors and resident memory (KiB) of a process.
size_t fdCount(pid_t pid) {
  size_t n = 0;
  // Each entry in /proc/PID/fd is one open descriptor. The iterator throws if the directory cannot
  // be opened, so the process must still be running.
  for ([[maybe_unused]] auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // On a line such as "VmRSS:     5120 kB", the offset 6 skips the label; atol then skips the
    // blanks and stops at the unit, giving 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  // Reached when the status file could not be opened or has no such line.
  return -1;
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The environment is read whenever a Scale is constructed, so each test picks up the settings for
// itself.
struct Scale {
  int sessions = envInt("QUOVEL_SCALE_SESSIONS", 300);
  int connections = std::max(1, envInt("QUOVEL_SCALE_CONNECTIONS", 20));
  int fds = envInt("QUOVEL_SCALE_FDS", 0);
};

// A proxy for `n` sessions: limits lifted, a public port range of n ports.
class ScaleProxy {
 public:
  // A constructor cannot return a failure, so it records one and leaves target_ empty. A test must
  // check target() before anything else: with no free port range proc_ is still null, and the
  // other methods dereference it.
  ScaleProxy(const std::string& transport, int n, int fds) : low_(FreePortRange(n)), n_(n) {
    if (low_ < 0) {
      ADD_FAILURE() << "no " << n << " free ports in a row";
      return;
    }
    // The port range includes both ends: with n = 300 and low_ = 20000 it is 20000-20299, exactly
    // one port for each session. The listening port is given as 0, so the system picks it and the
    // real address has to be read from the log.
    std::vector<std::string> args = {
        transport == "udp" ? "--listen=127.0.0.1:0" : "--grpc-listen=127.0.0.1:0",
        "--public-host=127.0.0.1",
        "--public-ports=" + std::to_string(low_) + "-" + std::to_string(low_ + n - 1),
        "--max-sessions=0",
        "--max-sessions-per-source=0",
        "--session-rate=0",
        "--stats-interval=0"};
    proc_ = std::make_unique<ProxyProcess>(QUOVEL_PROXY_BIN, args, fds);
    // The \w+ accepts either transport's name; the group captures the address that becomes
    // target_.
    auto m = proc_->WaitFor(R"(listening \w+ (127\.0\.0\.1:\d+))");
    if (m.empty()) {
      ADD_FAILURE() << proc_->err();
      return;
    }
    target_ = m[1];
    // Let the gRPC threads settle before the baseline.
    std::this_thread::sleep_for(200ms);
    // The baseline comes after the proxy has begun to listen, so its listening socket and startup
    // files are not counted as a cost of the sessions.
    fds0_ = fdCount(proc_->pid());
    rss0_ = rssKiB(proc_->pid());
  }
  bool InRange(int port) const { return port >= low_ && port < low_ + n_; }
  const std::string& target() const { return target_; }
  ProxyProcess& proc() { return *proc_; }

  // Prints the figures; returns the descriptors added since the start.
  size_t Report(const std::string& what, int n, double openSecs) {
    size_t fds = fdCount(proc_->pid());
    long rss = rssKiB(proc_->pid());
    size_t added = fds - fds0_;
    std::printf("scale %s: %d sessions opened in %.3f s (%.0f/s); descriptors %zu -> %zu "
                "(%.2f per session); RSS %ld -> %ld KiB (%.2f KiB per session)\n",
                what.c_str(), n, openSecs, n / openSecs, fds0_, fds,
                static_cast<double>(added) / n, rss0_, rss, static_cast<double>(rss - rss0_) / n);
    std::fflush(stdout);
    return added;
  }

  // Stops the proxy and checks its closing summary: every session opened and
  // closed, and no datagram dropped or lost in sending.
  void StopAndCheck(int n) {
    // The proxy has to be stopped first, as the summary matched below is its closing line.
    ASSERT_EQ(proc_->Stop(SIGTERM), 0) << proc_->err().substr(0, 4000);
    auto m = proc_->WaitFor(R"(stopped: (.*))");
    ASSERT_FALSE(m.empty());
    const std::string& s = m[1];
    EXPECT_NE(s.find("opened=" + std::to_string(n) + " closed=" + std::to_string(n)),
              std::string::npos)
        << s;
    // The value must start with 1 to 9, so a counter at 0 does not match while one at 10 does. The
    // \w+ covers whatever follows the drop_ and refused_ prefixes.
    std::regex nonzeroDrop(R"((drop_\w+|send_errors|refused_\w+)=([1-9]\d*))");
    std::smatch dm;
    EXPECT_FALSE(std::regex_search(s, dm, nonzeroDrop)) << dm[0];
  }

 private:
  int low_;
  int n_;
  std::unique_ptr<ProxyProcess> proc_;
  std::string target_;
  size_t fds0_ = 0;
  long rss0_ = 0;
};

// Both tests send one window and read all of it before the next; 250 sessions go as 0-99, 100-199
// and 200-249. A larger burst could overflow a UDP buffer, and the lost datagram would look like a
// relay failure.
constexpr int kWindow = 100;  // datagrams in flight at once (within socket buffers)

TEST(ProxyScale, ManyDatagramSessionsEachRelayBothWays) {
  Scale sc;
  ScaleProxy p("udp", sc.sessions, sc.fds);
  ASSERT_FALSE(p.target().empty());
  // One socket plays quovel for all the sessions, so only the token tells them apart on the way
  // back to the client.
  QuovelSock q(p.target());
  std::vector<int> ports;
  std::vector<std::string> tokens;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < sc.sessions; ++i) {
    q.Send(SessionRequest());
    Response r;
    ASSERT_TRUE(q.Recv(&r)) << "no answer to request " << i;
    ASSERT_EQ(quovel::proto::GetType(r), Response::NEW_SESSION) << "request " << i;
    NewSessionResponse ns;
    ASSERT_TRUE(ns.ParseFromString(r.message()));
    ports.push_back(static_cast<int>(ns.client_addr().port()));
    tokens.push_back(ns.session_token());
    // quovel speaks with its token: the next request is a new session.
    q.Send(DataRequest(tokens.back(), nullptr));
  }
  double openSecs = secondsSince(t0);
  std::set<int> distinct(ports.begin(), ports.end());
  EXPECT_EQ(distinct.size(), ports.size());
  for (int port : ports) EXPECT_TRUE(p.InRange(port)) << port;
  size_t added = p.Report("udp", sc.sessions, openSecs);
  // The 8 is slack for descriptors not tied to a session: 300 sessions may add up to 308.
  EXPECT_LE(added, static_cast<size_t>(sc.sessions) + 8) << "more than a descriptor per session";

  MoshClient mosh;
  for (int start = 0; start < sc.sessions; start += kWindow) {
    int end = std::min(sc.sessions, start + kWindow);
    for (int i = start; i < end; ++i) mosh.SendTo(ports[i], "c" + std::to_string(i));
    // Sets are compared because datagrams from different sessions may arrive in any order. Exactly
    // end - start are read, so a duplicate leaves another one missing and the sets differ.
    std::set<std::string> want, got;
    for (int i = start; i < end; ++i) want.insert("c" + std::to_string(i));
    for (int i = start; i < end; ++i) {
      Response r;
      ASSERT_TRUE(q.Recv(&r)) << "datagram to quovel lost near session " << i;
      quovel::proto::ProxyDataResponse d;
      ASSERT_TRUE(d.ParseFromString(r.message()));
      got.insert(d.message());
    }
    ASSERT_EQ(got, want);
    for (int i = start; i < end; ++i) {
      std::string m = "s" + std::to_string(i);
      q.Send(DataRequest(tokens[i], &m));
    }
    for (int i = start; i < end; ++i) {
      std::string m;
      quovel::net::UDPAddr from;
      ASSERT_TRUE(mosh.Recv(&m, 5s, &from)) << "datagram to the client lost near session " << i;
      // "s137" gives 137 once the letter is skipped. The range checks must come before `k` is used
      // as an index.
      int k = std::atoi(m.c_str() + 1);
      ASSERT_GE(k, start);
      ASSERT_LT(k, end);
      EXPECT_EQ(from.Port(), ports[k]) << "answer from another session's port";
    }
  }
  // The test closes no session itself, so the closed count in the summary depends on the proxy
  // ending them all at SIGTERM.
  p.StopAndCheck(sc.sessions);
}

TEST(ProxyScale, ManyGRPCSessionsEachRelayBothWays) {
  Scale sc;
  ScaleProxy p("grpc", sc.sessions, sc.fds);
  ASSERT_FALSE(p.target().empty());
  // Capped so that every connection carries at least one session; the descriptor limit below
  // counts each of them.
  int conns = std::min(sc.connections, sc.sessions);
  std::vector<std::unique_ptr<Quovel::Stub>> stubs;
  for (int c = 0; c < conns; ++c) {
    grpc::ChannelArguments args;
    // Without this, channels with the same target and arguments share one connection from the
    // global pool.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
    stubs.push_back(Quovel::NewStub(PlainChannel(p.target(), args)));
  }
  std::vector<int> ports;
  std::vector<std::string> tokens;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < sc.sessions; ++i) {
    grpc::ClientContext ctx;
    // A proxy that never answers fails the test here instead of hanging it.
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    NewSessionResponse ns;
    // Sessions go round the connections: with 20 of them, session 45 uses stub 5.
    grpc::Status s = stubs[static_cast<size_t>(i % conns)]->NewSession(&ctx, NewSessionRequest(), &ns);
    ASSERT_TRUE(s.ok()) << "session " << i << ": " << s.error_message();
    ports.push_back(static_cast<int>(ns.client_addr().port()));
    tokens.push_back(ns.session_token());
  }
  double openSecs = secondsSince(t0);
  std::set<int> distinct(ports.begin(), ports.end());
  EXPECT_EQ(distinct.size(), ports.size());
  for (int port : ports) EXPECT_TRUE(p.InRange(port)) << port;

  std::vector<std::unique_ptr<TestStream>> streams;
  for (int i = 0; i < sc.sessions; ++i) {
    // Each stream uses the stub that opened its session. `tokens` no longer grows, so the pointers
    // into it stay valid.
    streams.push_back(std::make_unique<TestStream>(stubs[static_cast<size_t>(i % conns)].get(),
                                                   &tokens[static_cast<size_t>(i)]));
  }
  // All streams are started before the first wait, and all must be up before Report counts
  // descriptors. An empty result fails the comparison just as false does.
  for (int i = 0; i < sc.sessions; ++i) {
    ASSERT_EQ(streams[static_cast<size_t>(i)]->WaitHeaders(30s), std::optional<bool>(true))
        << "stream " << i;
  }
  size_t added = p.Report("grpc", sc.sessions, openSecs);
  EXPECT_LE(added, static_cast<size_t>(sc.sessions + conns) + 8)
      << "more than a descriptor per session and per connection";

  MoshClient mosh;
  for (int start = 0; start < sc.sessions; start += kWindow) {
    int end = std::min(sc.sessions, start + kWindow);
    for (int i = start; i < end; ++i) mosh.SendTo(ports[i], "c" + std::to_string(i));
    // Each session has its own stream, so the expected text is known and no set is needed.
    for (int i = start; i < end; ++i) {
      std::optional<std::string> got;
      ASSERT_TRUE(streams[static_cast<size_t>(i)]->WaitMessage(&got)) << "session " << i;
      EXPECT_EQ(got, std::optional<std::string>("c" + std::to_string(i)));
      std::string m = "s" + std::to_string(i);
      ASSERT_TRUE(streams[static_cast<size_t>(i)]->Send(&m)) << "session " << i;
    }
    for (int i = start; i < end; ++i) {
      std::string m;
      quovel::net::UDPAddr from;
      ASSERT_TRUE(mosh.Recv(&m, 5s, &from)) << "datagram to the client lost near session " << i;
      // The answers all reach one client socket in any order, so the session is again read from
      // the text.
      int k = std::atoi(m.c_str() + 1);
      ASSERT_GE(k, start);
      ASSERT_LT(k, end);
      EXPECT_EQ(from.Port(), ports[static_cast<size_t>(k)]);
    }
  }
  // Ends the streams before the proxy is told to stop, not at the end of the scope.
  streams.clear();
  p.StopAndCheck(sc.sessions);
}

}  // namespace
