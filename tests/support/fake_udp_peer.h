// A fake proxy server (or fake mosh-server) for datagram tests: a UDP socket
// on 127.0.0.1 that the test drives by hand. It receives with a timeout and
// notes when each datagram arrived, and sends raw bytes or Responses to the
// last sender (or any address).
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/quovel.pb.h"

namespace quovel::test {

struct Datagram {
  std::string bytes;
  std::chrono::steady_clock::time_point at;  // when the kernel took it in
  sockaddr_in from{};
};

class FakeUDPPeer {
 public:
  // Binds 127.0.0.1 on `port` (0: the system picks one). Aborts the test
  // program when the socket cannot be made.
  explicit FakeUDPPeer(int port = 0);
  ~FakeUDPPeer();
  FakeUDPPeer(const FakeUDPPeer&) = delete;
  FakeUDPPeer& operator=(const FakeUDPPeer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:PORT"
  std::string addr() const;
  int fd() const { return fd_; }

  // The next datagram (read whole, up to 64 KiB), or nothing after `timeout`.
  std::optional<Datagram> Recv(std::chrono::milliseconds timeout);
  // Every datagram that arrives within `window`.
  std::vector<Datagram> RecvAll(std::chrono::milliseconds window);

  // Sends to the sender of the last datagram received (or to `to`).
  void Send(std::string_view bytes);
  void SendTo(std::string_view bytes, const sockaddr_in& to);
  void SendResponse(const quovel::proto::Response& r);

  // Closes the socket; the port is then refused until a new peer binds it.
  void Close();

 private:
  int fd_ = -1;
  int port_ = 0;
  std::optional<sockaddr_in> last_;
};

}  // namespace quovel::test
