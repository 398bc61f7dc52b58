/*
 * Exchanges datagrams through one loopback socket, turning set-up and send errors into test
 * failures and receive errors into false.
 */
#include "tests/support/mosh_client_socket.h"

#include <gtest/gtest.h>

#include "tests/support/udp_conns.h"

namespace quovel::test {

MoshClient::MoshClient(const std::string& host) {
  Err e = net::UDPConn::Listen(ResolveUDP(host + ":0"), &conn_);
  EXPECT_FALSE(e) << e.Text();
}

MoshClient::~MoshClient() {
  // conn_ can be null here, when Listen failed.
  if (conn_) conn_->Close().Ignore();  // nothing to tell at the end of a test
}

void MoshClient::SendTo(const std::string& host, int port, const std::string& bytes) {
  if (!conn_) {
    ADD_FAILURE() << "no socket";
    return;
  }
  Err e = conn_->WriteTo(bytes.data(), bytes.size(), ResolveUDP(host + ":" + std::to_string(port)));
  EXPECT_FALSE(e) << e.Text();
}

bool MoshClient::Recv(std::string* out, std::chrono::milliseconds limit, net::UDPAddr* from) {
  if (!conn_) return false;
  // An Err converts to true when it holds an error, so these branches are the failures.
  if (conn_->SetReadTimeout(limit)) return false;
  char buf[65536];
  size_t n = 0;
  if (conn_->ReadFrom(buf, sizeof buf, &n, from)) return false;
  // Assigned by length, so zero bytes inside the datagram survive.
  out->assign(buf, n);
  return true;
}

}  // namespace quovel::test
