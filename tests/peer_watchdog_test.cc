// The peer watchdog against real TCP listeners on 127.0.0.61: a member is
// reported gone only when its peer address accepted a connection before
// and then refused twice, `confirmAfter` apart; a listener that never
// accepted, one that is back in time, a loopback address of another
// machine and a listener that keeps accepting are never reported.
#include "proxy/peer_watchdog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <absl/synchronization/mutex.h>

namespace {

using namespace std::chrono_literals;
using quovel::proxy::PeerWatchdog;
using quovel::proxy::PeerWatchdogOptions;
using Clock = std::chrono::steady_clock;

constexpr const char* kHost = "127.0.0.61";

// A listening TCP socket on kHost (port 0: any), closed with Close.
struct Listener {
  int fd = -1;
  int port = 0;
  bool Open(int want) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(want));
    ::inet_pton(AF_INET, kHost, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
      return false;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return true;
  }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Listener() { Close(); }
};

struct Reports {
  absl::Mutex mu;
  std::vector<std::string> got ABSL_GUARDED_BY(mu);
  Clock::time_point first ABSL_GUARDED_BY(mu);
  size_t Count() {
    absl::MutexLock l(&mu);
    return got.size();
  }
};

std::unique_ptr<PeerWatchdog> startWatchdog(Reports* r, std::chrono::milliseconds confirm) {
  PeerWatchdogOptions o;
  o.confirmAfter = confirm;
  o.retryEvery = 100ms;
  o.boot = "boot-here";
  o.onGone = [r](const std::string& id, int64_t lease, const std::string& peer) {
    absl::MutexLock l(&r->mu);
    if (r->got.empty()) r->first = Clock::now();
    r->got.push_back(id + " " + std::to_string(lease) + " " + peer);
  };
  return PeerWatchdog::Start(std::move(o));
}

bool waitFor(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

TEST(PeerWatchdog, AMemberWhoseListenerWentIsReportedOnceAfterTwoRefusals) {
  Listener l;
  ASSERT_TRUE(l.Open(0));
  Reports r;
  auto w = startWatchdog(&r, 300ms);
  const std::string peer = std::string(kHost) + ":" + std::to_string(l.port);
  w->SetMembers({{"a", {peer, "boot-here", 7}}});
  ASSERT_TRUE(waitFor([&] { return w->Reached("a"); }, 3s));
  EXPECT_EQ(r.Count(), 0u) << "reported while it accepts";

  const auto closed = Clock::now();
  l.Close();
  ASSERT_TRUE(waitFor([&] { return r.Count() > 0; }, 3s));
  std::this_thread::sleep_for(500ms);  // time for a second report, if any
  absl::MutexLock lk(&r.mu);
  EXPECT_EQ(r.got, (std::vector<std::string>{"a 7 " + peer}));
  EXPECT_GE(r.first - closed, 300ms) << "reported before the refusal was confirmed";
  EXPECT_LT(r.first - closed, 2s);
}

TEST(PeerWatchdog, MembersThatCannotBeJudgedAreNeverReported) {
  struct Case {
    const char* name;
    const char* boot;     // the member's boot id
    bool listenFirst;     // its listener accepts before it goes
    bool backInTime;      // ... and is back within confirmAfter
    bool reached;         // whether the watchdog reaches it
  } cases[] = {
      // Refused from the start: it may still be starting.
      {"never listened", "boot-here", false, false, false},
      // Another machine's 127.0.0.x is not its listener.
      {"loopback of another machine", "boot-elsewhere", true, false, false},
      // A listener restarting within the confirmation time.
      {"listener back in time", "boot-here", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener l;
    ASSERT_TRUE(l.Open(0));
    const int port = l.port;
    if (!c.listenFirst) l.Close();
    Reports r;
    auto w = startWatchdog(&r, 1000ms);
    const std::string peer = std::string(kHost) + ":" + std::to_string(port);
    w->SetMembers({{"a", {peer, c.boot, 9}}});
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(w->Reached("a"), c.reached);
    if (c.listenFirst) {
      l.Close();
      if (c.backInTime) {
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(l.Open(port));
      }
    }
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(r.Count(), 0u);
    if (c.backInTime) {
      EXPECT_TRUE(w->Reached("a"));
    }
  }
}

// A member that registered again (another lease) starts afresh: it must
// accept a connection under the new lease before it can be reported, and
// the report names the new lease.
TEST(PeerWatchdog, ANewLeaseStartsAfresh) {
  Listener l;
  ASSERT_TRUE(l.Open(0));
  Reports r;
  auto w = startWatchdog(&r, 300ms);
  const std::string peer = std::string(kHost) + ":" + std::to_string(l.port);
  w->SetMembers({{"a", {peer, "boot-here", 1}}});
  ASSERT_TRUE(waitFor([&] { return w->Reached("a"); }, 3s));
  w->SetMembers({{"a", {peer, "boot-here", 2}}});
  ASSERT_TRUE(waitFor([&] { return w->Reached("a"); }, 3s));
  l.Close();
  ASSERT_TRUE(waitFor([&] { return r.Count() > 0; }, 3s));
  {
    absl::MutexLock lk(&r.mu);
    EXPECT_EQ(r.got, (std::vector<std::string>{"a 2 " + peer}));
  }
  // Gone from the members: nothing more is watched or reported.
  w->SetMembers({});
  EXPECT_FALSE(w->Reached("a"));
}

}  // namespace
