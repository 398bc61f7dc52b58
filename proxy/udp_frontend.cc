#include "proxy/udp_frontend.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/text.h"
#include "proxy/envelope.h"
#include "proxy/peer_envelope_carrier.h"
#include "proxy/session_envelope.h"
#include "proxy/token.h"
#include "proxy/transport.h"

namespace quovel::proxy {

namespace {
// Every quovel of the datagram transport sends to the one envelope socket:
// room for a burst from thousands of sessions while the reading thread waits
// for a core. The kernel caps it at net.core.rmem_max (and doubles it); the
// memory is used only while datagrams wait.
constexpr int kEnvelopeReceiveBuffer = 4 << 20;
}  // namespace

namespace {
LostSessions::Config lostConfig(const SessionManager& mgr) {
  LostSessions::Config c;
  c.window = mgr.LostSessionWindow();
  return c;
}
}  // namespace

UDPFrontend::UDPFrontend(SessionManager* mgr) : mgr_(mgr), lost_(lostConfig(*mgr)) {}

UDPFrontend::~UDPFrontend() { Stop(); }

Err UDPFrontend::Listen(const std::string& hostport) {
  net::UDPAddr a;
  if (Err e = net::ResolveUDPAddr(hostport, &a)) return e;
  int fd = ::socket(a.ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int socketErr = errno;
  fd_.reset(fd);
  if (!fd_) return Err::Sys(socketErr, "listen udp " + a.String() + ": " + ErrnoText(socketErr));
  int one = 1;
  if (a.ss.ss_family == AF_INET) {
    ::setsockopt(fd_.get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  } else {
    ::setsockopt(fd_.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
  }
  if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&a.ss), a.len) != 0) {
    int e = errno;
    return Err::Sys(e, "listen udp " + a.String() + ": bind: " + ErrnoText(e));
  }
  int want = kEnvelopeReceiveBuffer;
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  socklen_t len = sizeof rcvbuf_;
  ::getsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf_, &len);
  laddr_.len = sizeof laddr_.ss;
  ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&laddr_.ss), &laddr_.len);
  buf_.resize(kReadBatch * (kMaxIncoming + 1));
  return {};
}

void UDPFrontend::Start(bool managerSends) {
  if (managerSends) {
    mgr_->SetEnvelopeSender([this](const net::UDPAddr& to, const net::UDPAddr& local,
                                   const uint8_t* d, size_t n) { Send(to, local, d, n); });
  }
  thread_ = std::thread([this] { run(); });
}

void UDPFrontend::Release() {
  Stop();
  if (!fd_) return;
  int fresh = ::socket(laddr_.ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fresh < 0) return;
  ::dup2(fresh, fd_.get());  // closes the bound socket; keeps the number
  ::close(fresh);
}

void UDPFrontend::Stop() {
  if (!thread_.joinable()) return;
  stopping_.store(true, std::memory_order_release);
  // Wakes the blocked receive (on Linux also for an unconnected socket,
  // which makes shutdown report ENOTCONN); sending is not affected.
  ::shutdown(fd_.get(), SHUT_RD);
  thread_.join();
}

void UDPFrontend::Send(const net::UDPAddr& to, const net::UDPAddr& local,
                       const uint8_t* data, size_t n) {
  if (routeActive_ && routeActive_->load(std::memory_order_acquire) > 0 &&
      route_(to, local, data, n)) {
    return;
  }
  iovec iov{const_cast<uint8_t*>(data), n};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_storage*>(&to.ss);
  msg.msg_namelen = to.len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  if (local.valid() && local.ss.ss_family == to.ss.ss_family) {
    msg.msg_control = ctl;
    cmsghdr* c = reinterpret_cast<cmsghdr*>(ctl);
    if (local.ss.ss_family == AF_INET) {
      msg.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo pi{};
      pi.ipi_spec_dst = reinterpret_cast<const sockaddr_in&>(local.ss).sin_addr;
      std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    } else {
      msg.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
      in6_pktinfo pi{};
      pi.ipi6_addr = reinterpret_cast<const sockaddr_in6&>(local.ss).sin6_addr;
      std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    }
  }
  ssize_t r;
  do {
    r = ::sendmsg(fd_.get(), &msg, MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    int e = errno;
    mgr_->counters().sendErrors++;
    if (mgr_->debug()) log::Print("send to quovel " + to.String() + ": " + ErrnoText(e));
  }
}

void UDPFrontend::reply(const std::string& env, const net::UDPAddr& to,
                        const net::UDPAddr& local) {
  Send(to, local, reinterpret_cast<const uint8_t*>(env.data()), env.size());
}

void UDPFrontend::run() {
  constexpr size_t kSlot = kMaxIncoming + 1;
  struct Control {
    alignas(cmsghdr) char buf[256];
  };
  std::vector<Control> ctl(kReadBatch);
  std::vector<net::UDPAddr> from(kReadBatch);
  std::vector<iovec> iov(kReadBatch);
  std::vector<mmsghdr> msgs(kReadBatch);
  // Headers the last call filled in (the kernel wrote their lengths and
  // flags); only those need setting up again.
  size_t used = kReadBatch;
  for (;;) {
    for (size_t k = 0; k < used; ++k) {
      from[k] = net::UDPAddr();
      iov[k] = {buf_.data() + k * kSlot, kSlot};
      msghdr& m = msgs[k].msg_hdr;
      m = msghdr{};
      m.msg_name = &from[k].ss;
      m.msg_namelen = sizeof from[k].ss;
      m.msg_iov = &iov[k];
      m.msg_iovlen = 1;
      m.msg_control = ctl[k].buf;
      m.msg_controllen = sizeof ctl[k].buf;
    }
    used = 0;
    // One system call per wake-up: it sleeps until an envelope arrives and
    // then takes every one waiting, up to kReadBatch (under load one
    // wake-up carries many). Stop wakes it with shutdown.
    int got = ::recvmmsg(fd_.get(), msgs.data(), kReadBatch, MSG_WAITFORONE | MSG_TRUNC, nullptr);
    int e = errno;
    if (stopping_.load(std::memory_order_acquire)) return;
    if (got < 0) {
      // EINTR, or an error the system reports for some peer (ICMP): the
      // next call reads on. Anything else means the socket is unusable.
      if (e == EBADF || e == ENOTSOCK || e == EFAULT || e == EINVAL) {
        log::Print("envelope socket: recvmmsg: " + ErrnoText(e));
        return;
      }
      continue;
    }
    used = static_cast<size_t>(got);
    for (int k = 0; k < got; ++k) {
      msghdr& msg = msgs[size_t(k)].msg_hdr;
      size_t n = msgs[size_t(k)].msg_len;
      from[size_t(k)].len = msg.msg_namelen;
      net::UDPAddr local;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo pi;
          std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
          auto& sin = reinterpret_cast<sockaddr_in&>(local.ss);
          sin.sin_family = AF_INET;
          sin.sin_addr = pi.ipi_addr;
          local.len = sizeof sin;
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
          in6_pktinfo pi;
          std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
          auto& sin6 = reinterpret_cast<sockaddr_in6&>(local.ss);
          sin6.sin6_family = AF_INET6;
          sin6.sin6_addr = pi.ipi6_addr;
          local.len = sizeof sin6;
        }
      }
      if (n > kMaxIncoming || (msg.msg_flags & MSG_TRUNC)) {
        mgr_->counters().dropOversize++;
        if (mgr_->debug()) log::Print("dropped oversize envelope from " + from[size_t(k)].String());
        continue;
      }
      handle(buf_.data() + size_t(k) * kSlot, n, from[size_t(k)], local);
    }
  }
}

void UDPFrontend::unknownToken(const net::UDPAddr& from, const net::UDPAddr& local) {
  const std::string& token = req_.session_token();
  auto now = LostSessions::Clock::now();
  switch (lost_.Seen(token, now)) {
    case LostSessions::Verdict::kQuiet:
      return;
    case LostSessions::Verdict::kTellFirst: {
      mgr_->counters().lostSessionsTold++;
      uint64_t held = 0;
      if (mgr_->debug() || lostLog_.Pass(now, &held)) {
        int port = TokenPort(token);
        log::Print("quovel at " + from.String() + " has sent for " +
                   (port > 0 ? "session " + std::to_string(port) : std::string("a session")) +
                   ", which this proxy does not know, for " +
                   FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(
                       lost_.config().window)) +
                   "; told it the session is over" +
                   (held ? " (" + std::to_string(held) + " more since the last line)" : ""));
      }
      break;
    }
    case LostSessions::Verdict::kTell:
      break;
  }
  static const std::string closeEnv = CloseEnvelope();
  reply(closeEnv, from, local);
}

void UDPFrontend::handle(const uint8_t* data, size_t n, const net::UDPAddr& from,
                         const net::UDPAddr& local) {
  Counters& c = mgr_->counters();
  switch (DecodeRequest(data, n, &req_)) {
    case EnvelopeCheck::kOk:
      break;
    case EnvelopeCheck::kGarbage:
      c.dropGarbage++;
      if (mgr_->debug()) log::Print("dropped undecodable datagram from " + from.String());
      return;
    case EnvelopeCheck::kBadMagic:
      c.dropMagic++;
      if (mgr_->debug()) log::Print("dropped envelope with wrong magic from " + from.String());
      return;
    case EnvelopeCheck::kBadType:
      c.dropBadType++;
      if (mgr_->debug()) log::Print("dropped envelope of unknown type from " + from.String());
      return;
  }

  if (req_.type() == proto::Request::NEW_SESSION) {
    OpenResult r = mgr_->Open(Transport::kUDP, from.Host(), from.String(), &from, &local);
    // The envelope schema has no "permission denied": a source outside
    // --allow gets UNKNOWN like the limits, which quovel does not retry.
    auto refuse = [this, from, local](const OpenResult& r) {
      auto code = AsksToRetry(r.refusal) ? proto::ErrorResponse::UNAVAILABLE
                                         : proto::ErrorResponse::UNKNOWN;
      reply(ErrorEnvelope(code, r.message, r.retryAfterSeconds), from, local);
    };
    if (r.session) {
      mgr_->WhenSaved(r.session, [this, s = r.session, from, local, refuse](const OpenResult* no) {
        if (no) {
          refuse(*no);
        } else {
          reply(s->answer, from, local);
        }
      });
      return;
    }
    refuse(r);
    return;
  }

  if (ApplySessionEnvelope(*mgr_, req_, &data_, from, local, nullptr)) return;
  // No session here has the token: with etcd, it may be another
  // instance's, which gets it over the peer link.
  if (carrier_ && carrier_->Take(req_.session_token(), data, n, from, local)) return;
  c.dropUnknownToken++;
  if (mgr_->debug()) log::Print("dropped envelope with unknown token from " + from.String());
  // A close envelope for a session that is gone asks for nothing more.
  if (req_.type() == proto::Request::PROXY_DATA) unknownToken(from, local);
}

}  // namespace quovel::proxy
