/*
 * Exchanges datagrams with one target over a connected UDP socket. Errors in dialling or writing
 * fail the running test without stopping it, while a receive that gets nothing returns false and
 * leaves the verdict to the caller.
 */
#include "tests/support/quovel_socket.h"

#include <gtest/gtest.h>

#include "proto/readers.h"
#include "tests/support/udp_conns.h"

namespace quovel::test {

QuovelSock::QuovelSock(const std::string& target) {
  Err e = net::UDPConn::Dial(ResolveUDP(target), &conn_);
  EXPECT_FALSE(e) << e.Text();
}

QuovelSock::~QuovelSock() {
  if (conn_) conn_->Close().Ignore();  // nothing to tell at the end of a test
}

void QuovelSock::SendRaw(const std::string& bytes) {
  if (!conn_) {
    ADD_FAILURE() << "no socket";
    return;
  }
  Err e = conn_->Write(bytes.data(), bytes.size());
  EXPECT_FALSE(e) << e.Text();
}

bool QuovelSock::RecvRaw(std::string* out, std::chrono::milliseconds limit) {
  if (!conn_) return false;
  if (conn_->SetReadTimeout(limit)) return false;
  // Larger than any UDP datagram, so none is cut short.
  char buf[65536];
  size_t n = 0;
  if (conn_->Read(buf, sizeof buf, &n)) return false;
  out->assign(buf, n);
  return true;
}

bool QuovelSock::Recv(proto::Response* r, std::chrono::milliseconds limit, std::string* raw) {
  std::string b;
  if (!RecvRaw(&b, limit)) return false;
  if (raw) *raw = b;
  // Bytes that do not parse fail the test, yet the result is true because a datagram did arrive.
  EXPECT_TRUE(proto::ParseResponse(b, r));
  return true;
}

}  // namespace quovel::test
