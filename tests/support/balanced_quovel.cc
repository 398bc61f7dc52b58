#include "tests/support/balanced_quovel.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "proto/readers.h"
#include "tests/support/udp_conns.h"

namespace quovel::test {

BalancedQuovel::BalancedQuovel(const std::string& host) {
  Err e = net::UDPConn::Listen(ResolveUDP(host + ":0"), &conn_);
  EXPECT_FALSE(e) << e.Text();
}

BalancedQuovel::~BalancedQuovel() {
  if (conn_) conn_->Close().Ignore();  // nothing to tell at the end of a test
}

void BalancedQuovel::SendTo(const std::string& to, const proto::Request& r) {
  if (!conn_) {
    ADD_FAILURE() << "no socket";
    return;
  }
  const std::string bytes = r.SerializeAsString();
  // A refusal the socket reports for an earlier datagram (ICMP from an
  // address nobody listens on for a moment) is no fault of this one.
  (void)conn_->WriteTo(bytes.data(), bytes.size(), ResolveUDP(to));
}

bool BalancedQuovel::Recv(proto::Response* r, std::string* from,
                          std::chrono::milliseconds limit) {
  if (!conn_ || conn_->SetReadTimeout(limit)) return false;
  char buf[65536];
  size_t n = 0;
  net::UDPAddr src;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Err e = conn_->ReadFrom(buf, sizeof buf, &n, &src);
    if (!e) break;
    // An ICMP refusal for an earlier datagram ends one read, not the wait.
    if (std::chrono::steady_clock::now() >= end) return false;
    if (!e.HasErrno(ECONNREFUSED)) return false;
  }
  *from = src.String();
  EXPECT_TRUE(proto::ParseResponse(std::string(buf, n), r));
  return true;
}

std::string BalancedQuovel::Addr() const { return conn_ ? conn_->LocalAddr().String() : ""; }

}  // namespace quovel::test
