// Slow gRPC relay cases: a long run of refused reconnections, repeated
// keepalives, and the end of the proxy's startup grace period.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "helper/grpc_conn.h"
#include "tests/support/log_capture.h"
#include "tests/support/logged_durations.h"
#include "tests/support/supervisor_harness.h"

namespace {

using quovel::test::FakeQuovelServer;
using quovel::test::LogCapture;
using quovel::test::loggedWait;
using quovel::test::NewSessionAnswer;
using quovel::test::SupervisorHarness;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

TEST(SlowGrpcSupervisor, FiveRefusalsInARowThenAStream) {
  SupervisorHarness t;
  ASSERT_TRUE(t.srv.WaitForAccepted(1, seconds(5)));
  t.srv.RefuseStreams(5, grpc::Status(grpc::StatusCode::UNAVAILABLE, "starting"));
  t.srv.BreakStreams();
  ASSERT_TRUE(t.srv.WaitForAccepted(2, seconds(20)));
  auto failed = t.log.Starting("ProxyStream reconnect failed: ");
  ASSERT_EQ(failed.size(), 5u);
  const double lo[] = {0.4, 0.8, 1.6, 2.4, 2.4};
  const double hi[] = {0.6, 1.2, 2.4, 3.6, 3.6};
  for (int i = 0; i < 5; ++i) {
    EXPECT_THAT(failed[i], testing::HasSubstr("rpc error: code = Unavailable desc = starting"));
    double w = loggedWait(failed[i]);
    EXPECT_GE(w, lo[i]) << failed[i];
    EXPECT_LT(w, hi[i]) << failed[i];
  }

  // A later failure starts again at the first wait.
  t.srv.RefuseStreams(1, grpc::Status(grpc::StatusCode::UNAVAILABLE, "again"));
  t.srv.BreakStreams();
  ASSERT_TRUE(t.srv.WaitForAccepted(3, seconds(5)));
  failed = t.log.Starting("ProxyStream reconnect failed: ");
  ASSERT_EQ(failed.size(), 6u);
  double w = loggedWait(failed[5]);
  EXPECT_GE(w, 0.4);
  EXPECT_LT(w, 0.6);
}

TEST(SlowGrpcSupervisor, KeepaliveEveryFiveSecondsOfSilence) {
  SupervisorHarness t;
  auto start = Clock::now();
  ASSERT_TRUE(t.srv.WaitForReceived(3, seconds(20)));
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(took, 14.0);
  EXPECT_LE(took, 18.0);
  for (auto& m : t.srv.Received()) {
    EXPECT_TRUE(m.hasMessage);
    EXPECT_EQ(m.message, "");
  }
  // The relay goes on: a datagram after the keepalives still arrives.
  t.MoshSend("typed");
  ASSERT_TRUE(t.srv.WaitForReceived(4, seconds(5)));
  EXPECT_EQ(t.srv.Received()[3].message, "typed");
}

TEST(SlowGrpcSession, GracePeriodEndsAfterThirtyFiveSeconds) {
  FakeQuovelServer srv;
  srv.SetDefaultNewSession(NewSessionAnswer::Unavailable({"0"}));  // 1 s waits, no push
  LogCapture log;
  quovel::helper::Helper h;
  h.Server = "grpc://" + srv.Address();
  auto t0 = Clock::now();
  quovel::Err err = h.Start();
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_EQ(err.Text(),
            "gRPC NewSession failed: rpc error: code = Unavailable desc = proxy is starting up");
  EXPECT_GE(took, 35.0);
  EXPECT_LE(took, 38.5);
  auto calls = srv.NewSessionCalls();
  auto notices = log.Starting("Proxy server is in startup grace period; retrying in 1s...");
  EXPECT_EQ(notices.size() + 1, calls.size());
  EXPECT_GE(calls.size(), 34u);
  EXPECT_LE(calls.size(), 37u);
  EXPECT_FALSE(h.grpcConn);
}

TEST(SlowGrpcSession, NamedWaitsKeepPushingTheDeadline) {
  // Named waits of 4 s move the end of the grace period along: after 40 s of
  // retryable answers the next success still opens the session.
  FakeQuovelServer srv;
  std::vector<NewSessionAnswer> script;
  for (int i = 0; i < 10; ++i) script.push_back(NewSessionAnswer::Unavailable({"4"}));
  srv.ScriptNewSession(script);
  LogCapture log;
  quovel::helper::Helper h;
  h.Server = "grpc://" + srv.Address();
  ASSERT_FALSE(h.Start());
  EXPECT_EQ(srv.NewSessionCalls().size(), 11u);
  EXPECT_EQ(log.Starting("Proxy server is in startup grace period; retrying in 4s...").size(), 10u);
  h.streamCancel();
  h.grpcConn->Close();
}

}  // namespace
