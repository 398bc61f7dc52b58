// Other sources hitting a session's public port, for tests of what the
// proxy does with datagrams that are not its Mosh client's: sockets on
// several loopback addresses (127.0.0.N, 127.0.0.N+1, ...) that send junk
// at a set total rate for a set time on a thread of their own (a loop
// bounded in count and time), and count every datagram that comes back to
// any of them.
//
// The junk knows nothing of the session: random bytes, datagrams shaped
// like Mosh's (8-byte nonce) with random sequence numbers, with the
// direction bit of the server's datagrams, with sequence number 0, and
// datagrams too short for a nonce.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace quovel::test {

class JunkSenders {
 public:
  // `sources` sockets, the first on 127.0.0.`firstHost`.
  JunkSenders(int sources, int firstHost);
  ~JunkSenders();
  JunkSenders(const JunkSenders&) = delete;
  JunkSenders& operator=(const JunkSenders&) = delete;

  // Empty when every socket was made, else what went wrong.
  const std::string& error() const { return error_; }
  // "127.0.0.N" of source i.
  std::string Host(int i) const;

  // Starts sending to 127.0.0.1:port, `perSecond` datagrams a second in
  // all (in turns from every source), for `length`.
  void Start(int port, double perSecond, std::chrono::milliseconds length);
  // Waits for the end of the sending; then reads what is still queued.
  void Wait();
  bool Running() const { return running_.load(); }

  uint64_t Sent() const { return sent_.load(); }
  // Datagrams that came back to any source.
  uint64_t Received() const { return received_.load(); }

 private:
  void run(int port, double perSecond, std::chrono::milliseconds length);
  void drain();

  std::string error_;
  int firstHost_ = 0;
  std::vector<int> fds_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> sent_{0}, received_{0};
};

}  // namespace quovel::test
