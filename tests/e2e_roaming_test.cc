// Where a live Mosh session's replies go, end to end: quovel-proxy, quovel
// over the datagram transport with the real mosh-server, and a real
// mosh-client under tmux that reaches the session's public port through a
// forwarder in the test (so that the test can change the client's source
// address). Typed commands are timed without other traffic, then while 20
// other loopback sources send 1,000 junk datagrams a second for 20 s: the
// echo times stay as they were and not one datagram reaches a junk source.
// Then the client's address changes (the forwarder moves to a new source
// address and closes the old one): the next command comes back within
// about a second.
//
// Prints the measured times. Needs mosh-server, mosh-client and tmux on the
// search path; skips without them.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/junk_senders.h"
#include "tests/support/mosh_session.h"
#include "tests/support/search_path.h"
#include "tests/support/udp_forwarder.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using namespace quovel::test;
using Clock = std::chrono::steady_clock;

constexpr char kProxyBin[] = QUOVEL_PROXY_BIN;

// The first contact of a new session may take long on a loaded machine.
constexpr auto kFirstContact = 20s;
// One typed command's limit; the checks below are much tighter.
constexpr auto kCommandLimit = 10s;
constexpr int kJunkSources = 20;
constexpr int kJunkFirstHost = 10;  // 127.0.0.10 ... 127.0.0.29
constexpr double kJunkPerSecond = 1000;
constexpr auto kJunkLength = 20s;

std::string tag(const std::string& what) {
  static int n = 0;
  return "quovel-roam-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

std::string list(const std::vector<double>& v) {
  std::string s;
  char buf[32];
  for (double x : v) {
    std::snprintf(buf, sizeof buf, "%s%.3f", s.empty() ? "" : " ", x);
    s += buf;
  }
  return s;
}

// The middle value (the mean of the two middle ones for an even count).
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

TEST(RoamingE2E, JunkFromOtherSourcesIsHarmlessAndARoamMovesTheRepliesAtOnce) {
  for (const char* tool : {"mosh-server", "mosh-client", "tmux"}) {
    if (!OnPath(tool)) GTEST_SKIP() << tool << " is not on the search path (scripts/deps installs it)";
  }
  MoshSession s(QUOVEL_BIN, kProxyBin);
  MoshSession::ProxyOptions o;
  o.grpc = false;
  ASSERT_EQ(s.StartProxy(o), "");
  LauncherRun r = s.RunQuovel({"-server=udp://127.0.0.1:" + std::to_string(s.ProxyUDPPort())});
  ASSERT_TRUE(r.exited && r.status == 0 && r.lines.ok) << r.out << "\n" << r.err;
  const std::string port = std::to_string(r.lines.port);

  UDPForwarder fwd(r.lines.port, "127.0.0.2");
  ASSERT_EQ(fwd.error(), "");
  ConnectLines via = r.lines;
  via.port = fwd.Port();
  ASSERT_EQ(s.StartClient(via), "");
  auto report = [&] { return "--- pane:\n" + s.Pane() + "\n--- proxy log:\n" + s.ProxyLog(); };
  ASSERT_TRUE(s.EchoRoundTrip(tag("first"), kFirstContact)) << report();
  ASSERT_NE(s.ProxyLog().find("session " + port + ": Mosh client at " + fwd.Source()),
            std::string::npos)
      << report();

  // Without other traffic.
  std::vector<double> baseline;
  for (int i = 0; i < 5; ++i) {
    double t = s.EchoSeconds(tag("baseline"), kCommandLimit);
    ASSERT_GE(t, 0) << report();
    baseline.push_back(t);
    std::this_thread::sleep_for(300ms);
  }
  const double baseMax = *std::max_element(baseline.begin(), baseline.end());

  // 1,000 junk datagrams a second from 20 other sources for 20 s, with a
  // command typed about every 1.5 s all along.
  JunkSenders junk(kJunkSources, kJunkFirstHost);
  ASSERT_EQ(junk.error(), "");
  junk.Start(r.lines.port, kJunkPerSecond, kJunkLength);
  std::vector<double> underJunk;
  const auto junkEnd = Clock::now() + kJunkLength;
  while (junk.Running() && Clock::now() + 1s < junkEnd) {
    double t = s.EchoSeconds(tag("junk"), kCommandLimit);
    underJunk.push_back(t);
    if (t < 0) break;
    std::this_thread::sleep_for(1s);
  }
  junk.Wait();
  const uint64_t forwardedBefore = fwd.FromTarget();

  // The client's address changes: the old one falls silent for good.
  const auto switched = Clock::now();
  const std::string oldSource = fwd.Source();
  const std::string newSource = fwd.SwitchSource("127.0.0.3");
  ASSERT_FALSE(newSource.empty());
  const double roam = s.EchoSeconds(tag("roam"), kCommandLimit);
  const double sinceSwitch = std::chrono::duration<double>(Clock::now() - switched).count();

  std::printf("echo times without junk (s): %s\n", list(baseline).c_str());
  std::printf("echo times with %.0f junk datagrams/s from %d sources (s): %s\n", kJunkPerSecond,
              kJunkSources, list(underJunk).c_str());
  std::printf("junk datagrams sent: %llu, datagrams back to junk sources: %llu\n",
              static_cast<unsigned long long>(junk.Sent()),
              static_cast<unsigned long long>(junk.Received()));
  std::printf("command after the address change %s -> %s back in %.3f s (%.3f s after the switch)\n",
              oldSource.c_str(), newSource.c_str(), roam, sinceSwitch);

  EXPECT_GE(junk.Sent(), static_cast<uint64_t>(0.9 * kJunkPerSecond * 20)) << "the junk did not go out";
  EXPECT_EQ(junk.Received(), 0u) << "the session's datagrams went to junk sources";
  EXPECT_GE(underJunk.size(), 8u);
  // Junk that draws the replies makes every command wait for Mosh's
  // resends (about a second each). The typical command under junk takes
  // about what it takes without; the machine may be busy with other tests
  // and delay a single command now and then, so one slow command is
  // allowed its own, looser bound.
  const double baseMedian = median(baseline);
  const double underMedian = median(underJunk);
  EXPECT_LE(underMedian, std::max(2 * baseMedian, baseMedian + 0.25))
      << "baseline " << list(baseline) << "; under junk " << list(underJunk);
  const double bound = std::max(3 * baseMax, baseMax + 2.0);
  for (double t : underJunk) {
    EXPECT_GE(t, 0) << "a command did not come back under junk\n" << report();
    EXPECT_LE(t, bound) << "baseline " << list(baseline) << "; under junk " << list(underJunk);
  }
  EXPECT_GT(forwardedBefore, 0u);
  EXPECT_GE(roam, 0) << "no command came back after the address change\n" << report();
  EXPECT_LE(sinceSwitch, std::max(1.0, baseMax + 0.5)) << "the replies did not follow the client at once";
  EXPECT_NE(s.ProxyLog().find("session " + port + ": Mosh client moved to " + newSource),
            std::string::npos)
      << report();

  EXPECT_TRUE(s.StopProxy());
  std::smatch m;
  const std::string log = s.ProxyLog();
  ASSERT_TRUE(std::regex_search(log, m, std::regex("stopped: (.*)\n"))) << log;
  const std::string counters = m[1];
  std::printf("proxy counters: %s\n", counters.c_str());
  ASSERT_TRUE(std::regex_search(counters, m, std::regex("drop_not_client=(\\d+)"))) << counters;
  // (A few may be lost in the socket buffers of a busy machine.)
  EXPECT_GE(std::stoull(m[1]), junk.Sent() * 9 / 10) << counters;
  EXPECT_NE(counters.find("client_moved_roam=1 client_moved_silence=0 client_moved_back=0"),
            std::string::npos)
      << counters;
}

}  // namespace
