// The error type: empty means no error; wrapped causes stay reachable, and
// the system error number, timeout and RPC code are found through the chain.
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"

namespace {

using quovel::Err;

TEST(Err, EmptyIsNoError) {
  Err e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Text(), "");
  EXPECT_FALSE(e.Cause());
  EXPECT_EQ(e.Errno(), 0);
  EXPECT_FALSE(e.HasErrno(ECONNREFUSED));
  EXPECT_FALSE(e.IsTimeout());
  EXPECT_EQ(e.RpcCode(), -1);
}

TEST(Err, WrapKeepsCauseAndJoinsText) {
  Err sys = Err::Sys(ECONNREFUSED, "read udp 127.0.0.1:5->127.0.0.1:6: connection refused");
  Err mid = Err::Wrap("Error writing UDP request: ", sys);
  Err top = Err::Wrap("outer: ", mid);
  ASSERT_TRUE(top);
  EXPECT_EQ(top.Text(),
            "outer: Error writing UDP request: read udp 127.0.0.1:5->127.0.0.1:6: connection "
            "refused");
  EXPECT_EQ(top.Cause().Text(), mid.Text());
  EXPECT_EQ(top.Cause().Cause().Text(), sys.Text());
  EXPECT_FALSE(top.Cause().Cause().Cause());
  // The number belongs to the innermost error but is found from the top.
  EXPECT_EQ(top.Errno(), 0);
  EXPECT_EQ(sys.Errno(), ECONNREFUSED);
  EXPECT_TRUE(top.HasErrno(ECONNREFUSED));
  EXPECT_TRUE(mid.HasErrno(ECONNREFUSED));
  EXPECT_FALSE(top.HasErrno(ENETUNREACH));
  EXPECT_FALSE(top.IsTimeout());
}

TEST(Err, PlainErrorsCarryNothingElse) {
  // A "%s"/"%v" message only prints the cause's text: no errno, no cause.
  Err sys = Err::Sys(EHOSTUNREACH, "no route");
  Err flat = Err::New("Could not dial 1.2.3.4:5: " + sys.Text());
  EXPECT_EQ(flat.Text(), "Could not dial 1.2.3.4:5: no route");
  EXPECT_FALSE(flat.Cause());
  EXPECT_FALSE(flat.HasErrno(EHOSTUNREACH));
}

TEST(Err, TimeoutThroughWrapping) {
  Err t = Err::Timeout("read udp: i/o timeout");
  EXPECT_TRUE(t.IsTimeout());
  Err w = Err::Wrap("Failure getting response from server: ", Err::Wrap("x: ", t));
  EXPECT_TRUE(w.IsTimeout());
  EXPECT_EQ(w.Text(), "Failure getting response from server: x: read udp: i/o timeout");
  EXPECT_FALSE(Err::New("read udp: i/o timeout").IsTimeout());
  EXPECT_FALSE(Err::Sys(EAGAIN, "again").IsTimeout());
}

TEST(Err, RpcCodeThroughWrapping) {
  Err rpc = Err::Rpc(14, "rpc error: code = Unavailable desc = x");
  EXPECT_EQ(rpc.RpcCode(), 14);
  EXPECT_EQ(Err::Wrap("a: ", Err::Wrap("b: ", rpc)).RpcCode(), 14);
  EXPECT_EQ(Err::Rpc(0, "ok?").RpcCode(), 0);
  EXPECT_EQ(Err::New("plain").RpcCode(), -1);
}

TEST(Err, WrapOfNoErrorStillIsAnError) {
  Err w = Err::Wrap("lead: ", Err());
  EXPECT_TRUE(w);
  EXPECT_EQ(w.Text(), "lead: ");
  EXPECT_FALSE(w.Cause());
}

TEST(ErrnoText, LowerCaseSystemText) {
  EXPECT_EQ(quovel::ErrnoText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(quovel::ErrnoText(ENOENT), "no such file or directory");
}

}  // namespace
