// Socket addresses as the peer link carries them: every address comes back
// as it went, and what is no address of 4 or 16 bytes with a 16-bit port
// is refused.
#include <gtest/gtest.h>

#include <string>

#include "proxy/carried_address.h"
#include "tests/support/udp_conns.h"

namespace {

using quovel::net::UDPAddr;
using quovel::peer::SocketAddress;
using quovel::proxy::DecodeCarriedAddress;
using quovel::proxy::EncodeCarriedAddress;

TEST(CarriedAddress, EveryAddressComesBackAsItWent) {
  const struct {
    std::string addr;
    size_t ipBytes;
  } cases[] = {
      {"192.0.2.7:5000", 4},
      {"127.0.0.44:0", 4},
      {"10.1.2.3:65535", 4},
      {"[2001:db8::1]:443", 16},
      {"[::ffff:192.0.2.7]:60001", 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    const UDPAddr a = quovel::test::ResolveUDP(c.addr);
    SocketAddress wire;
    EncodeCarriedAddress(a, &wire);
    EXPECT_EQ(wire.ip().size(), c.ipBytes);
    // Through its bytes, as the peer link sends it.
    SocketAddress read;
    ASSERT_TRUE(read.ParseFromString(wire.SerializeAsString()));
    UDPAddr back;
    ASSERT_TRUE(DecodeCarriedAddress(read, &back));
    EXPECT_EQ(back.String(), c.addr);
    EXPECT_TRUE(quovel::net::SameAddr(back, a));
  }
}

TEST(CarriedAddress, WhatIsNoAddressIsRefused) {
  const struct {
    const char* name;
    std::string ip;
    uint64_t port;
  } cases[] = {
      {"no ip", "", 80},
      {"5 bytes", std::string("\x7f\0\0\1\1", 5), 80},
      {"15 bytes", std::string(15, '\1'), 80},
      {"port over 65535", std::string("\x7f\0\0\1", 4), 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketAddress in;
    in.set_ip(c.ip);
    in.set_port(static_cast<uint32_t>(c.port));
    UDPAddr out = quovel::test::ResolveUDP("127.0.0.1:9");
    EXPECT_FALSE(DecodeCarriedAddress(in, &out));
    EXPECT_FALSE(out.valid());
  }
  // An address that is not set is carried as none.
  SocketAddress none;
  EncodeCarriedAddress(UDPAddr(), &none);
  EXPECT_FALSE(none.has_ip());
  UDPAddr out;
  EXPECT_FALSE(DecodeCarriedAddress(none, &out));
}

}  // namespace
