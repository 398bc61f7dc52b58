// The server target: scheme prefixes compared byte for byte, in order, and
// any other text with "://" refused with the whole target quoted.
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "helper/helper.h"

namespace {

struct Case {
  std::string target;
  std::string addr;
  bool isGRPC;
  bool useTLS;
  std::string error;  // empty: accepted
};

void PrintTo(const Case& c, std::ostream* os) { *os << "'" << c.target << "'"; }

class ServerTarget : public ::testing::TestWithParam<Case> {};

TEST_P(ServerTarget, Parse) {
  const Case& c = GetParam();
  quovel::helper::ServerTarget t;
  t.addr = "stale";
  t.isGRPC = t.useTLS = true;
  quovel::Err err = quovel::helper::parseServerTarget(c.target, &t);
  EXPECT_EQ(err.Text(), c.error);
  EXPECT_EQ(static_cast<bool>(err), !c.error.empty());
  EXPECT_EQ(t.addr, c.addr);
  EXPECT_EQ(t.isGRPC, c.isGRPC);
  EXPECT_EQ(t.useTLS, c.useTLS);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerTarget,
    ::testing::Values(
        Case{"grpcs://proxy.example:443", "proxy.example:443", true, true, ""},
        Case{"grpc://127.0.0.1:50051", "127.0.0.1:50051", true, false, ""},
        Case{"udp://127.0.0.1:7000", "127.0.0.1:7000", false, false, ""},
        Case{"udp://[::1]:7000", "[::1]:7000", false, false, ""},
        Case{"127.0.0.1:7000", "127.0.0.1:7000", false, false, ""},
        Case{"proxy.example", "proxy.example", false, false, ""},
        Case{"", "", false, false, ""},
        // An empty rest after a known prefix is an empty address.
        Case{"grpcs://", "", true, true, ""},
        Case{"grpc://", "", true, false, ""},
        Case{"udp://", "", false, false, ""},
        // Once a prefix matches, the rest is the address, whatever it holds.
        Case{"grpc://udp://x:1", "udp://x:1", true, false, ""},
        Case{"udp://grpcs://x", "grpcs://x", false, false, ""},
        // Case-sensitive: a capital letter makes it an unknown scheme.
        Case{"GRPC://h:1", "", false, false, "unsupported scheme in server target \"GRPC://h:1\""},
        Case{"Grpcs://h:1", "", false, false, "unsupported scheme in server target \"Grpcs://h:1\""},
        Case{"UDP://h:1", "", false, false, "unsupported scheme in server target \"UDP://h:1\""},
        // Other schemes, and "://" anywhere else.
        Case{"bogus://x", "", false, false, "unsupported scheme in server target \"bogus://x\""},
        Case{"http://h:1", "", false, false, "unsupported scheme in server target \"http://h:1\""},
        Case{" grpc://h:1", "", false, false,
             "unsupported scheme in server target \" grpc://h:1\""},
        Case{"h:1/a://b", "", false, false, "unsupported scheme in server target \"h:1/a://b\""},
        Case{"://", "", false, false, "unsupported scheme in server target \"://\""},
        // The quoted target is escaped.
        Case{"x\"\n://", "", false, false,
             "unsupported scheme in server target \"x\\\"\\n://\""},
        // Near misses of a prefix without "://" are plain addresses.
        Case{"grpc:/h:1", "grpc:/h:1", false, false, ""},
        Case{"udp:h:1", "udp:h:1", false, false, ""}));

}  // namespace
