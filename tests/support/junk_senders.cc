/*
 * Sends paced junk from several loopback sockets and counts what comes back. The constructor binds
 * the sockets, Start hands them to a thread, and Wait joins that thread and reads the leftovers.
 * The counters are atomic, so a test can read them while the thread runs.
 */
#include "tests/support/junk_senders.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "tests/support/mosh_datagram.h"

namespace quovel::test {

using Clock = std::chrono::steady_clock;

JunkSenders::JunkSenders(int sources, int firstHost) : firstHost_(firstHost) {
  for (int i = 0; i < sources; ++i) {
    // Non-blocking, so a full send buffer loses a datagram instead of stalling the pace.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (fd < 0 || ::inet_pton(AF_INET, Host(i).c_str(), &a.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      error_ = "cannot bind a junk source on " + Host(i) + ": " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      // Sockets bound so far stay in fds_ for the destructor to close; the set error_ keeps Start
      // from using them.
      return;
    }
    fds_.push_back(fd);
  }
}

JunkSenders::~JunkSenders() {
  // The thread must have ended before the descriptors it uses are closed.
  Wait();
  for (int fd : fds_) ::close(fd);
}

std::string JunkSenders::Host(int i) const { return "127.0.0." + std::to_string(firstHost_ + i); }

void JunkSenders::Start(int port, double perSecond, std::chrono::milliseconds length) {
  // A finished thread stays joinable until Wait, so a second Start before that is ignored.
  if (!error_.empty() || fds_.empty() || thread_.joinable()) return;
  running_ = true;
  thread_ = std::thread([=, this] { run(port, perSecond, length); });
}

void JunkSenders::Wait() {
  if (thread_.joinable()) thread_.join();
  drain();
}

void JunkSenders::drain() {
  char buf[65536];
  for (int fd : fds_) {
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) received_++;
  }
}

void JunkSenders::run(int port, double perSecond, std::chrono::milliseconds length) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  // A fixed seed gives the same series of junk in each run.
  std::mt19937_64 rng(0x51ed2701);
  const auto start = Clock::now();
  const auto end = start + length;
  const uint64_t total = static_cast<uint64_t>(perSecond * std::chrono::duration<double>(length).count());
  constexpr auto kTick = std::chrono::milliseconds(10);
  size_t next = 0;
  uint64_t kind = 0;
  std::string d;
  for (auto tick = start; sent_.load() < total && Clock::now() < end; tick += kTick) {
    // Whatever is due by now: the rate holds also after a late wake-up.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // The added 1 sends the first datagram at once. At 200 a second, 26 ms in, 5.2 is cut to 5 and
    // 6 are due; the cap at total ends the run.
    const uint64_t due = std::min<uint64_t>(total, static_cast<uint64_t>(perSecond * elapsed) + 1);
    while (sent_.load() < due) {
      const size_t size = 20 + rng() % 300;
      switch (kind++ % 5) {
        case 0:  // random bytes
          d.resize(size);
          for (char& c : d) c = static_cast<char>(rng());
          break;
        case 1:  // a client's nonce with a random sequence number
          d = MoshDatagram(rng(), false, size);
          break;
        case 2:  // the server's direction
          d = MoshDatagram(rng() % 100000, true, size);
          break;
        case 3:  // sequence number 0
          d = MoshDatagram(0, false, size);
          break;
        default:  // too short for a nonce
          // 1 to 7 bytes, always under the 8 of a nonce.
          d.assign(1 + rng() % 7, 'j');
          break;
      }
      ::sendto(fds_[next], d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      next = (next + 1) % fds_.size();
      // Counts attempts, including sends that failed, so the inner loop always ends.
      sent_++;
    }
    drain();
    // Sleeps to a fixed grid, so the time spent sending does not add up as drift.
    std::this_thread::sleep_until(tick + kTick);
  }
  running_ = false;
}

}  // namespace quovel::test
