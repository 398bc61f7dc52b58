/*
 * Serves many UDP sockets from one epoll thread. Start must succeed before Add, which files a
 * session under its id and registers its socket with that id as the event data; run() maps the id
 * back to the session and passes one datagram to onDatagram_. mu_ guards only the watched_ map,
 * while the callbacks and the buffer are set before the thread starts and then used by it alone.
 */
#include "proxy/public_port.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"

namespace quovel::proxy {

namespace {
constexpr uint64_t kWakeId = 0;  // session ids start at 1
// Larger than a UDP length field can express, so no datagram is cut short.
constexpr size_t kBufSize = 65536;
}  // namespace

PublicPorts::~PublicPorts() { Stop(); }

Err PublicPorts::Open(const net::UDPAddr& bind, int port, std::shared_ptr<net::UDPConn>* out) {
  net::UDPAddr a = bind;
  uint16_t p = htons(static_cast<uint16_t>(port));
  if (a.ss.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in&>(a.ss).sin_port = p;
  } else if (a.ss.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(a.ss).sin6_port = p;
  }
  std::shared_ptr<net::UDPConn> c;
  if (Err e = net::UDPConn::Listen(a, &c)) return e;
  // All ports share one thread, so a read that blocked on one socket would stall every session and
  // the tick.
  int fl = ::fcntl(c->fd(), F_GETFL);
  if (fl < 0 || ::fcntl(c->fd(), F_SETFL, fl | O_NONBLOCK) < 0) {
    int e = errno;
    c->Close().Ignore();  // the fcntl error is the one told
    return Err::Sys(e, "set public port non-blocking: " + ErrnoText(e));
  }
  *out = std::move(c);
  return {};
}

Err PublicPorts::Start(OnDatagram onDatagram, OnTick onTick, std::chrono::milliseconds tick) {
  onDatagram_ = std::move(onDatagram);
  onTick_ = std::move(onTick);
  tick_ = tick;
  buf_.resize(kBufSize);
  int fd = ::epoll_create1(EPOLL_CLOEXEC);
  // Copied before reset() runs, which could change errno.
  int e = errno;
  epfd_.reset(fd);
  if (!epfd_) return Err::Sys(e, "epoll_create1: " + ErrnoText(e));
  fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  e = errno;
  wakefd_.reset(fd);
  if (!wakefd_) return Err::Sys(e, "eventfd: " + ErrnoText(e));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  if (::epoll_ctl(epfd_.get(), EPOLL_CTL_ADD, wakefd_.get(), &ev) != 0) {
    e = errno;
    return Err::Sys(e, "epoll_ctl: " + ErrnoText(e));
  }
  thread_ = std::thread([this] { run(); });
  return {};
}

Err PublicPorts::Add(const std::shared_ptr<Session>& s) {
  {
    // Filed before the socket is registered, so an event arriving right away finds its session; a
    // failed registration takes the entry out again.
    absl::MutexLock lk(&mu_);
    watched_[s->id] = s;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = s->id;
  if (::epoll_ctl(epfd_.get(), EPOLL_CTL_ADD, s->sock->fd(), &ev) != 0) {
    int e = errno;
    absl::MutexLock lk(&mu_);
    watched_.erase(s->id);
    return Err::Sys(e, "epoll_ctl add: " + ErrnoText(e));
  }
  return {};
}

void PublicPorts::Remove(const Session& s) {
  // The socket is still open here, so its descriptor cannot have been
  // reused; an event already fetched for it finds no session below.
  ::epoll_ctl(epfd_.get(), EPOLL_CTL_DEL, s.sock->fd(), nullptr);
  // The thread may already hold its own reference to the session, so a datagram callback can still
  // run shortly after Remove returns.
  absl::MutexLock lk(&mu_);
  watched_.erase(s.id);
}

// Must not be called from a callback, as it joins the thread that runs them. It does nothing when
// Start failed or was never called.
void PublicPorts::Stop() {
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  (void)!::write(wakefd_.get(), &one, sizeof one);
  thread_.join();
}

void PublicPorts::run() {
  using Clock = std::chrono::steady_clock;
  epoll_event events[64];
  auto nextTick = Clock::now() + tick_;
  for (;;) {
    auto now = Clock::now();
    // Checked every round, so steady traffic cannot starve the tick. The next one counts from now,
    // so a late tick is not followed by a burst of catch-up ticks.
    if (now >= nextTick) {
      onTick_();
      nextTick = now + tick_;
    }
    // The cast rounds down: 0.4 ms left would become 0 and spin, and the added 1 makes it 1 ms.
    int timeout = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - now).count()) + 1;
    int n = ::epoll_wait(epfd_.get(), events, 64, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::Print("public ports: epoll_wait: " + ErrnoText(errno));
      return;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      // Only Stop writes this descriptor, so the thread ends at once, dropping the rest of the
      // batch.
      if (id == kWakeId) return;
      std::shared_ptr<Session> s;
      {
        absl::MutexLock lk(&mu_);
        auto it = watched_.find(id);
        if (it == watched_.end()) continue;
        // The copy keeps the session alive after the lock is released, and the callback can call
        // Add or Remove without deadlock.
        s = it->second;
      }
      // Level-triggered: one datagram per event, the rest on the next round.
      size_t got = 0;
      net::UDPAddr from;
      if (Err e = s->sock->ReadFrom(buf_.data(), buf_.size(), &got, &from)) continue;
      onDatagram_(*s, buf_.data(), got, from);
    }
  }
}

}  // namespace quovel::proxy
