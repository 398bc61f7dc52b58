#include "tests/support/fake_udp_peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <thread>

#include "base/log.h"

namespace udptest {

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fake_udp_peer: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

void putVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

}  // namespace

FakeUDPPeer::FakeUDPPeer(int port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) die("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  socklen_t len = sizeof a;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) die("getsockname");
  port_ = ntohs(a.sin_port);
  int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  int big = 4 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
}

FakeUDPPeer::~FakeUDPPeer() { Close(); }

void FakeUDPPeer::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string FakeUDPPeer::addr() const { return "127.0.0.1:" + std::to_string(port_); }

std::optional<Datagram> FakeUDPPeer::Recv(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  auto end = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    Datagram d;
    d.bytes.resize(65536);
    iovec iov{d.bytes.data(), d.bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_name = &d.from;
    msg.msg_namelen = sizeof d.from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &msg, 0);
    d.at = Clock::now();
    // The kernel's arrival time, so that a late wake-up of the test does not
    // shift it.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n >= 0 && c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts, now;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        ::clock_gettime(CLOCK_REALTIME, &now);
        auto ago = std::chrono::seconds(now.tv_sec - ts.tv_sec) +
                   std::chrono::nanoseconds(now.tv_nsec - ts.tv_nsec);
        if (ago.count() >= 0) d.at -= std::chrono::duration_cast<Clock::duration>(ago);
      }
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNREFUSED) continue;
      return std::nullopt;
    }
    d.bytes.resize(static_cast<size_t>(n));
    last_ = d.from;
    return d;
  }
}

std::vector<Datagram> FakeUDPPeer::RecvAll(std::chrono::milliseconds window) {
  std::vector<Datagram> out;
  auto end = Clock::now() + window;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return out;
    auto d = Recv(left);
    if (!d) return out;
    out.push_back(std::move(*d));
  }
}

void FakeUDPPeer::Send(std::string_view bytes) {
  if (!last_) {
    std::fprintf(stderr, "fake_udp_peer: Send before any datagram arrived\n");
    std::abort();
  }
  SendTo(bytes, *last_);
}

void FakeUDPPeer::SendTo(std::string_view bytes, const sockaddr_in& to) {
  ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to);
  if (n < 0) die("sendto");
}

void FakeUDPPeer::SendResponse(const quovel::proto::Response& r) {
  std::string bytes;
  if (!r.SerializeToString(&bytes)) die("serialize");
  Send(bytes);
}

std::string RawResponse(std::optional<int64_t> magic, std::optional<int64_t> type,
                        std::optional<std::string> message) {
  std::string out;
  if (magic) {
    out.push_back(0x08);
    putVarint(&out, static_cast<uint64_t>(*magic));
  }
  if (type) {
    out.push_back(0x10);
    putVarint(&out, static_cast<uint64_t>(*type));
  }
  if (message) {
    out.push_back(0x1a);
    putVarint(&out, message->size());
    out += *message;
  }
  return out;
}

std::string DataResponse(std::string_view payload) {
  std::string inner;
  inner.push_back(0x0a);
  putVarint(&inner, payload.size());
  inner += payload;
  return RawResponse(4242, 2, inner);
}

std::string Hex(std::string_view bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02x", c);
    if (!out.empty()) out += ' ';
    out += b;
  }
  return out;
}

std::string Unhex(std::string_view hex) {
  std::string out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

LogCapture::LogCapture() {
  quovel::log::SetSink([this](std::string_view line) {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() { quovel::log::SetSink(nullptr); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lk(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::Messages() const {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  for (const std::string& l : Lines()) {
    std::string m = l;
    std::smatch sm;
    if (std::regex_search(m, sm, prefix)) {
      m = sm.suffix();
      if (!m.empty() && m.back() == '\n') m.pop_back();
    }
    out.push_back(m);
  }
  return out;
}

bool LogCapture::WaitFor(std::string_view text, std::chrono::milliseconds timeout) const {
  auto end = Clock::now() + timeout;
  for (;;) {
    for (const std::string& m : Messages()) {
      if (m.find(text) != std::string::npos) return true;
    }
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int CountOpenFds() {
  int count = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++count;
  }
  ::closedir(d);
  return count - 1;  // the directory's own descriptor
}

}  // namespace udptest
