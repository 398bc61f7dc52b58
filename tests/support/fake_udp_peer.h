// A fake proxy server (or fake mosh-server) for datagram tests: a UDP socket
// on 127.0.0.1 that the test drives by hand. It receives with a timeout and
// notes when each datagram arrived, and sends raw bytes or Responses to the
// last sender (or any address).
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/quovel.pb.h"

namespace udptest {

using Clock = std::chrono::steady_clock;

struct Datagram {
  std::string bytes;
  Clock::time_point at;  // when the kernel took it in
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

// A Response written out by hand, so that tests can send what the generated
// code would not: any magic (or none), any type number (or none), any bytes
// as the message (or none).
std::string RawResponse(std::optional<int64_t> magic, std::optional<int64_t> type,
                        std::optional<std::string> message);
// A PROXY_DATA Response carrying `payload` in a ProxyDataResponse.
std::string DataResponse(std::string_view payload);
std::string Hex(std::string_view bytes);
std::string Unhex(std::string_view hex);  // "08 92 21" or "089221"

// Collects the logger's lines (diagnostics and notices) while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines() const;
  // The lines with their date and time prefix removed (notices unchanged).
  std::vector<std::string> Messages() const;
  // Waits until some message contains `text`; true when one did.
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The number of open descriptors of this process.
int CountOpenFds();

}  // namespace udptest
