// Datagram sockets in the form the relay needs: resolved addresses, sockets
// connected to one peer (reads see only that peer, and errors the system
// reports for the peer show on reads and writes), a receive timeout reported
// as a timeout error, and a Close that wakes a read blocked in another
// thread. One reader and one writer may use a socket at the same time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "net/udp_addr.h"

namespace quovel::net {

class UDPConn {
 public:
  // A socket connected to `raddr`; the system picks the local address.
  static Err Dial(const UDPAddr& raddr, std::shared_ptr<UDPConn>* out);
  // A socket bound to `laddr` (port 0 lets the system choose), unconnected.
  static Err Listen(const UDPAddr& laddr, std::shared_ptr<UDPConn>* out);

  ~UDPConn();
  UDPConn(const UDPConn&) = delete;
  UDPConn& operator=(const UDPConn&) = delete;

  // Reads one datagram into buf (a longer one is cut to `cap` bytes).
  Err Read(void* buf, size_t cap, size_t* n);
  // As Read, also giving the sender.
  Err ReadFrom(void* buf, size_t cap, size_t* n, UDPAddr* from);
  // Writes `len` bytes as one datagram (zero bytes send an empty one).
  Err Write(const void* data, size_t len);
  Err WriteTo(const void* data, size_t len, const UDPAddr& to);

  // Every later read fails with a timeout error once it has waited `d`;
  // zero means reads wait without limit.
  Err SetReadTimeout(std::chrono::nanoseconds d);

  // Closes the socket; a read blocked in another thread returns with an
  // error, and every later call fails. Safe to call more than once.
  Err Close();

  const UDPAddr& LocalAddr() const { return laddr_; }
  const UDPAddr& RemoteAddr() const { return raddr_; }
  int fd() const { return fd_; }

 private:
  UDPConn(int fd, UDPAddr laddr, UDPAddr raddr);
  bool acquire();
  void release();
  Err opError(const char* op, int errnum) const;
  Err closedError(const char* op) const;

  int fd_;
  UDPAddr laddr_;
  UDPAddr raddr_;
  // One reference held by the open socket itself plus one per call in
  // progress; the descriptor is closed when the count reaches zero, so a
  // call in another thread never sees its descriptor number reused.
  std::atomic<int> refs_{1};
  std::atomic<bool> closed_{false};
};

}  // namespace quovel::net
