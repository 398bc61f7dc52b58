/*
 * Runs one thread that probes the usable members with non-blocking TCP connects and turns two
 * spaced refusals into an onGone call. SetMembers stores a new map under mu_, bumps generation_
 * and writes the eventfd; run() then copies the map and updates its own watches, which need no
 * lock because no other thread sees them. reached_ flows the other way: the thread records the
 * lease under which a connect succeeded, and Reached() and the refusal check read it. Each pass of
 * run() syncs members, starts due attempts, polls until the nearest deadline and handles the
 * events.
 */
#include "proxy/peer_watchdog.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "net/udp_addr.h"

namespace quovel::proxy {
namespace {

using WatchClock = std::chrono::steady_clock;

bool isLoopbackAddr(const net::UDPAddr& a) {
  if (a.ss.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(a.ss);
    return (ntohl(sin.sin_addr.s_addr) >> 24) == 127;
  }
  if (a.ss.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(a.ss);
    return IN6_IS_ADDR_LOOPBACK(&sin6.sin6_addr);
  }
  return false;
}

bool isUnspecifiedAddr(const net::UDPAddr& a) {
  if (a.ss.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a.ss).sin_addr.s_addr == htonl(INADDR_ANY);
  }
  if (a.ss.ss_family == AF_INET6) {
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(a.ss).sin6_addr);
  }
  // Any other address family counts as unspecified, so run() leaves such a member unusable.
  return true;
}

// One member as the thread watches it.
struct Watch {
  PeerWatchdog::Member member;
  net::UDPAddr addr;
  bool usable = false;  // an address this machine may judge (see the header)
  int fd = -1;
  bool connecting = false;
  WatchClock::time_point started;  // of the connection attempt
  WatchClock::time_point due;      // of the next attempt, while fd < 0
  // Set by a first refusal once the member was reached; connected() and failed() clear it, so a
  // second refusal confirms the first only with no other outcome in between.
  std::optional<WatchClock::time_point> firstRefusal;
  // Set just before onGone; the loop skips such a watch from then on, so the report is not
  // repeated while the watch exists.
  bool told = false;

  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    connecting = false;
  }
};

}  // namespace

PeerWatchdog::PeerWatchdog(PeerWatchdogOptions opts) : opts_(std::move(opts)) {}

PeerWatchdog::~PeerWatchdog() { Stop(); }

std::unique_ptr<PeerWatchdog> PeerWatchdog::Start(PeerWatchdogOptions opts) {
  std::unique_ptr<PeerWatchdog> w(new PeerWatchdog(std::move(opts)));
  w->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  w->thread_ = std::thread([p = w.get()] {
    pthread_setname_np(pthread_self(), "peer-watchdog");
    p->run();
  });
  return w;
}

// Must not be called from onGone: that runs on the very thread joined here. A callback in progress
// is waited for.
void PeerWatchdog::Stop() {
  {
    absl::MutexLock l(&mu_);
    stopping_ = true;
  }
  // The flag is set before the wake-up, so the woken thread finds it at the top of its loop. The
  // descriptor is closed only after the join, since the thread polls it until then.
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (wakeFd_ >= 0) ::close(wakeFd_);
  wakeFd_ = -1;
}

void PeerWatchdog::SetMembers(std::map<std::string, Member> members) {
  {
    absl::MutexLock l(&mu_);
    // An unchanged map neither bumps the generation nor wakes the thread, so repeating the same
    // list is cheap.
    if (members == members_) return;
    members_ = std::move(members);
    ++generation_;
    // Drops the entries of members that left or took a new lease; a refusal under the new lease
    // then counts only after a connect under that lease.
    for (auto it = reached_.begin(); it != reached_.end();) {
      auto m = members_.find(it->first);
      if (m == members_.end() || m->second.lease != it->second) {
        it = reached_.erase(it);
      } else {
        ++it;
      }
    }
  }
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

bool PeerWatchdog::Reached(const std::string& id) const {
  absl::MutexLock l(&mu_);
  auto r = reached_.find(id);
  auto m = members_.find(id);
  // The lease is compared again because the thread may record a connect for a member that
  // SetMembers has just replaced.
  return r != reached_.end() && m != members_.end() && m->second.lease == r->second;
}

void PeerWatchdog::run() {
  std::map<std::string, Watch> watches;
  // Differs from the initial generation_ of 0, so the first pass syncs too.
  uint64_t seen = ~uint64_t(0);
  std::vector<pollfd> pfds;
  std::vector<std::string> ids;  // of pfds[1..]
  for (;;) {
    std::map<std::string, Member> now;
    bool changed = false;
    {
      absl::MutexLock l(&mu_);
      if (stopping_) break;
      if (generation_ != seen) {
        seen = generation_;
        now = members_;
        changed = true;
      }
    }
    if (changed) {
      for (auto it = watches.begin(); it != watches.end();) {
        auto m = now.find(it->first);
        // Any changed field discards the watch with its connection and refusal history; the loop
        // below builds a new one.
        if (m == now.end() || !(m->second == it->second.member)) {
          it->second.close();
          it = watches.erase(it);
        } else {
          ++it;
        }
      }
      for (auto& [id, m] : now) {
        if (watches.count(id)) continue;
        Watch& w = watches[id];
        w.member = m;
        w.due = WatchClock::now();
        std::string host, port;
        // Names are resolved here, outside mu_, so a slow lookup does not block SetMembers or
        // Reached. A member that fails a check keeps usable false and is ignored until its watch
        // is rebuilt.
        if (m.peer.empty() || net::SplitHostPort(m.peer, &host, &port) || host.empty() ||
            net::ResolveUDPAddr(m.peer, &w.addr) || isUnspecifiedAddr(w.addr) ||
            w.addr.Port() == 0) {
          continue;
        }
        // Without the empty check, two unknown boot ids would compare equal and pass for the same
        // machine.
        const bool here = !opts_.boot.empty() && m.boot == opts_.boot;
        w.usable = here || (opts_.remote && !isLoopbackAddr(w.addr));
      }
    }

    // Called at `t` with the watch's attempt refused.
    auto refused = [&](const std::string& id, Watch& w, WatchClock::time_point t) {
      w.close();
      bool reached;
      {
        absl::MutexLock l(&mu_);
        auto r = reached_.find(id);
        reached = r != reached_.end() && r->second == w.member.lease;
      }
      // A refusal from a member not reached under this lease proves nothing, so it is simply tried
      // again later.
      if (!reached) {
        w.firstRefusal.reset();
        w.due = t + opts_.retryEvery;
        return;
      }
      // With confirmAfter at 300 ms, a first refusal at 1000 ms sets the next attempt for 1300 ms;
      // a refusal then is 300 ms old, not below the limit, and the member is reported.
      if (!w.firstRefusal) {
        w.firstRefusal = t;
        w.due = t + opts_.confirmAfter;
        return;
      }
      if (t - *w.firstRefusal < opts_.confirmAfter) {
        w.due = *w.firstRefusal + opts_.confirmAfter;
        return;
      }
      w.told = true;
      // mu_ is not held here, so the callback may call SetMembers or Reached without deadlock.
      // While it runs, no other member is probed.
      if (opts_.onGone) opts_.onGone(id, w.member.lease, w.member.peer);
    };
    auto connected = [&](const std::string& id, Watch& w) {
      w.connecting = false;
      w.firstRefusal.reset();
      absl::MutexLock l(&mu_);
      reached_[id] = w.member.lease;
    };
    auto failed = [&](Watch& w, WatchClock::time_point t) {
      // Neither accepted nor refused (unreachable, timed out): no verdict.
      w.close();
      w.firstRefusal.reset();
      w.due = t + opts_.retryEvery;
    };

    // Start the attempts that are due, and give up the ones that hang.
    const auto t = WatchClock::now();
    for (auto& [id, w] : watches) {
      if (!w.usable || w.told) continue;
      if (w.fd >= 0) {
        // A hanging attempt counts as failed, not refused, and so also clears an earlier refusal.
        if (w.connecting && t - w.started > opts_.connectTimeout) failed(w, t);
        continue;
      }
      if (w.due > t) continue;
      w.fd = ::socket(w.addr.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (w.fd < 0) {
        failed(w, t);
        continue;
      }
      w.started = t;
      // A non-blocking connect may finish or be refused at once; EINPROGRESS leaves the outcome to
      // the poll below.
      if (::connect(w.fd, reinterpret_cast<const sockaddr*>(&w.addr.ss), w.addr.len) == 0) {
        connected(id, w);
      } else if (errno == EINPROGRESS) {
        w.connecting = true;
      } else if (errno == ECONNREFUSED) {
        refused(id, w, t);
      } else {
        failed(w, t);
      }
    }

    pfds.clear();
    ids.clear();
    // Entry 0 is the wake descriptor, which is why pfds[i] belongs to ids[i - 1].
    pfds.push_back({wakeFd_, POLLIN, 0});
    // An upper bound on the sleep; nearer deadlines shorten it.
    auto wait = std::chrono::milliseconds(1000);
    const auto t2 = WatchClock::now();
    for (auto& [id, w] : watches) {
      if (!w.usable || w.told) continue;
      if (w.fd >= 0) {
        pfds.push_back({w.fd, short(w.connecting ? POLLOUT : (POLLIN | POLLRDHUP)), 0});
        ids.push_back(id);
        if (w.connecting) {
          // Rounded up: with 0.4 ms left, truncation would give a zero timeout and the loop would
          // spin until the deadline passed.
          wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(
                                    std::max(WatchClock::duration(0),
                                             w.started + opts_.connectTimeout - t2)));
        }
      } else {
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(
                                  std::max(WatchClock::duration(0), w.due - t2)));
      }
    }
    if (::poll(pfds.data(), pfds.size(), int(wait.count())) < 0 && errno != EINTR) {
      // Cannot happen with valid descriptors; do not spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (pfds[0].revents) {
      // Reading resets the eventfd counter, however many writes it gathered; otherwise poll would
      // return at once again.
      uint64_t v;
      (void)!::read(wakeFd_, &v, sizeof v);
    }
    const auto t3 = WatchClock::now();
    for (size_t i = 1; i < pfds.size(); ++i) {
      if (!pfds[i].revents) continue;
      Watch& w = watches[ids[i - 1]];
      if (w.fd != pfds[i].fd) continue;
      if (w.connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        // Writability only says that the attempt ended; SO_ERROR tells how.
        if (::getsockopt(w.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err == 0) {
          connected(ids[i - 1], w);
        } else if (err == ECONNREFUSED) {
          refused(ids[i - 1], w, t3);
        } else {
          failed(w, t3);
        }
        continue;
      }
      // Connected: the peer wrote something (its server's first frames),
      // or the connection ended. The process being gone is told by the
      // next attempt, at once.
      char buf[512];
      ssize_t n = ::recv(w.fd, buf, sizeof buf, MSG_DONTWAIT);
      // The bytes are thrown away; anything left makes the next poll return again.
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
      w.close();
      // The end of a connection is not itself a refusal. Being due now, the next pass reconnects
      // immediately and that attempt decides.
      w.due = t3;
    }
  }
  for (auto& [id, w] : watches) w.close();
}

}  // namespace quovel::proxy
