/*
 * Each helper fills an out-parameter through quovel::net and checks the returned Err with
 * EXPECT_FALSE. A failure is therefore recorded with its text, yet the helper still returns and
 * the test goes on.
 */
#include "tests/support/udp_conns.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quovel::test {

net::UDPAddr ResolveUDP(const std::string& hostPort) {
  net::UDPAddr a;
  Err e = net::ResolveUDPAddr(hostPort, &a);
  EXPECT_FALSE(e) << e.Text();
  return a;
}

std::shared_ptr<net::UDPConn> DialUDP(const std::string& hostPort) {
  std::shared_ptr<net::UDPConn> c;
  Err e = net::UDPConn::Dial(ResolveUDP(hostPort), &c);
  EXPECT_FALSE(e) << e.Text();
  return c;
}

std::shared_ptr<net::UDPConn> DialUDP(int port) { return DialUDP("127.0.0.1:" + std::to_string(port)); }

std::shared_ptr<net::UDPConn> ListenUDP() {
  std::shared_ptr<net::UDPConn> c;
  Err e = net::UDPConn::Listen(ResolveUDP("127.0.0.1:0"), &c);
  EXPECT_FALSE(e) << e.Text();
  return c;
}

sockaddr_in AsInet(const net::UDPAddr& a) {
  sockaddr_in s{};
  // The family is not looked at, so the result has meaning for an IPv4 address.
  std::memcpy(&s, &a.ss, sizeof s);
  return s;
}

}  // namespace quovel::test
