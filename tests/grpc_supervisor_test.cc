// The gRPC-mode relay against the fake proxy: datagrams both ways,
// keepalives, stream failures and reconnection with backoff, the queue
// while no stream is up, cancellation, and no growth across reconnections.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "helper/grpc_conn.h"
#include "helper/proxy_stream_client.h"
#include "tests/support/logged_durations.h"
#include "tests/support/process_usage.h"
#include "tests/support/supervisor_harness.h"
#include "tests/support/wait_until.h"

namespace {

using quovel::test::loggedWait;
using quovel::test::SupervisorHarness;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ElementsAre;
using Clock = std::chrono::steady_clock;

constexpr char kDisconnected[] = "gRPC stream disconnected, attempting reconnection...";
constexpr char kReconnectFailed[] = "ProxyStream reconnect failed: ";

quovel::proto::ProxyDataResponse response(const std::string* message) {
  quovel::proto::ProxyDataResponse r;
  if (message) r.set_message(*message);
  return r;
}

TEST(GrpcSupervisor, RelaysBothWays) {
  SupervisorHarness t;
  t.MoshSend("from mosh-server");
  ASSERT_TRUE(t.srv.WaitForReceived(1, seconds(5)));
  auto got = t.srv.Received();
  EXPECT_TRUE(got[0].hasMessage);
  EXPECT_EQ(got[0].message, "from mosh-server");

  const std::string data = std::string("to mosh\0server", 14);
  const std::string empty;
  ASSERT_TRUE(t.srv.Send(response(&data)));
  ASSERT_TRUE(t.srv.Send(response(nullptr)));  // no message at all
  ASSERT_TRUE(t.srv.Send(response(&empty)));   // present and empty
  std::string d;
  ASSERT_TRUE(t.MoshRecv(&d, seconds(5)));
  EXPECT_EQ(d, data);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(t.MoshRecv(&d, seconds(5))) << i;
    EXPECT_EQ(d.size(), 0u) << "a keepalive from the proxy becomes a zero-length datagram";
  }
  EXPECT_EQ(t.h.streamCancel, nullptr) << "the supervisor took the cancel handle over";
  EXPECT_TRUE(t.log.Starting(kDisconnected).empty());
}

TEST(GrpcSupervisor, KeepaliveAfterFiveSecondsOfSilence) {
  SupervisorHarness t;
  auto start = Clock::now();
  ASSERT_TRUE(t.srv.WaitForReceived(1, seconds(8)));
  double after = std::chrono::duration<double>(Clock::now() - start).count();
  auto got = t.srv.Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].hasMessage) << "the keepalive carries a present, empty message";
  EXPECT_EQ(got[0].message, "");
  EXPECT_GE(after, 4.5);
  EXPECT_LE(after, 7.0);
}

TEST(GrpcSupervisor, BrokenStreamIsOpenedAgainWithTheSameToken) {
  SupervisorHarness t;
  ASSERT_TRUE(t.srv.WaitForAccepted(1, seconds(5)));
  t.srv.BreakStreams();
  ASSERT_TRUE(t.srv.WaitForAccepted(2, seconds(5)));
  ASSERT_TRUE(t.log.WaitForLines(kDisconnected, 1, seconds(5)));

  auto streams = t.srv.Streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_THAT(streams[1].tokens, ElementsAre(t.h.SessionToken));
  EXPECT_THAT(streams[1].tokens, ElementsAre("60001.fake-session"));

  // The new stream carries datagrams both ways.
  t.MoshSend("again");
  ASSERT_TRUE(t.srv.WaitForReceived(1, seconds(5)));
  EXPECT_EQ(t.srv.Received().back().stream, 1);
  const std::string back = "back";
  ASSERT_TRUE(t.srv.Send(response(&back)));
  std::string d;
  ASSERT_TRUE(t.MoshRecv(&d, seconds(5)));
  EXPECT_EQ(d, "back");

  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(t.log.Starting(kDisconnected).size(), 1u);
  EXPECT_TRUE(t.log.Starting(kReconnectFailed).empty());
  EXPECT_EQ(t.log.Starting("gRPC stream recv error: ").size(), 1u);
}

TEST(GrpcSupervisor, RefusalsAreRetriedWithGrowingWaits) {
  SupervisorHarness t;
  ASSERT_TRUE(t.srv.WaitForAccepted(1, seconds(5)));
  t.srv.RefuseStreams(4, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not yet"));
  t.srv.BreakStreams();
  ASSERT_TRUE(t.srv.WaitForAccepted(2, seconds(15)));

  auto failed = t.log.Starting(kReconnectFailed);
  ASSERT_EQ(failed.size(), 4u);
  const double lo[] = {0.4, 0.8, 1.6, 2.4};
  const double hi[] = {0.6, 1.2, 2.4, 3.6};
  auto streams = t.srv.Streams();
  ASSERT_EQ(streams.size(), 6u);  // first, four refused, the accepted one
  for (int i = 0; i < 4; ++i) {
    EXPECT_THAT(failed[i], testing::StartsWith(
                               "ProxyStream reconnect failed: rpc error: code = PermissionDenied "
                               "desc = not yet, retrying in "));
    double w = loggedWait(failed[i]);
    EXPECT_GE(w, lo[i]) << failed[i];
    EXPECT_LT(w, hi[i]) << failed[i];
    // The next attempt reached the proxy after about that wait.
    double gap = std::chrono::duration<double>(streams[i + 2].at - streams[i + 1].at).count();
    EXPECT_GE(gap, w - 0.05) << i;
    EXPECT_LE(gap, w + 0.5) << i;
  }
  EXPECT_EQ(t.log.Starting(kDisconnected).size(), 1u);
  for (auto& s : streams) EXPECT_THAT(s.tokens, ElementsAre("60001.fake-session"));
}

TEST(GrpcSupervisor, QueueKeepsTheFirstHundredWhileNoStreamIsUp) {
  SupervisorHarness t;
  ASSERT_TRUE(t.srv.WaitForAccepted(1, seconds(5)));
  t.srv.RefuseStreams(-1, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  t.srv.BreakStreams();
  ASSERT_TRUE(t.log.WaitForLines(kReconnectFailed, 1, seconds(5)));
  ASSERT_TRUE(t.srv.WaitForNoLiveStreams(seconds(5)));

  for (int i = 0; i < 150; ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "d%03d", i);
    t.MoshSend(buf);
  }
  std::this_thread::sleep_for(milliseconds(300));  // the reader queues them
  t.srv.AcceptStreams();
  ASSERT_TRUE(t.srv.WaitForReceived(100, seconds(10)));
  std::this_thread::sleep_for(milliseconds(300));
  auto got = t.srv.Received();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "d%03d", i);
    EXPECT_EQ(got[i].message, buf);
  }
}

TEST(GrpcSupervisor, CancelDuringBackoffReturnsAtOnce) {
  SupervisorHarness t;
  ASSERT_TRUE(t.srv.WaitForAccepted(1, seconds(5)));
  t.srv.RefuseStreams(-1, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  t.srv.BreakStreams();
  ASSERT_TRUE(t.log.WaitForLines(kReconnectFailed, 2, seconds(5)));  // in the 1 s wait now
  std::this_thread::sleep_for(milliseconds(100));
  size_t attempts = t.srv.Streams().size();
  auto t0 = Clock::now();
  ASSERT_TRUE(t.CancelAndWait(seconds(5)));
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 0.3);
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(t.srv.Streams().size(), attempts) << "no attempt after the cancellation";
}

TEST(GrpcSupervisor, CancelWhileStreamingEndsTheStream) {
  SupervisorHarness t;
  ASSERT_TRUE(t.srv.WaitForAccepted(1, seconds(5)));
  ASSERT_TRUE(t.CancelAndWait(seconds(3)));
  EXPECT_TRUE(t.srv.WaitForNoLiveStreams(seconds(5))) << "teardown cancels the first stream";
  EXPECT_TRUE(t.log.Starting(kDisconnected).empty());
}

TEST(GrpcSupervisor, StartsWithReconnectionWhenNoStreamIsHeld) {
  SupervisorHarness t(/*startSupervisor=*/false);
  ASSERT_TRUE(t.srv.WaitForAccepted(1, seconds(5)));
  t.h.streamCancel();
  t.h.streamCancel = nullptr;
  t.h.grpcStream.reset();
  ASSERT_TRUE(t.srv.WaitForNoLiveStreams(seconds(5)));
  t.StartSupervisor();
  ASSERT_TRUE(t.srv.WaitForAccepted(2, seconds(5)));
  t.MoshSend("x");
  ASSERT_TRUE(t.srv.WaitForReceived(1, seconds(5)));
  EXPECT_TRUE(t.log.Starting(kDisconnected).empty());
}

TEST(GrpcSupervisor, FailedDataWriteTearsTheStreamDown) {
  SupervisorHarness t;
  ASSERT_TRUE(t.srv.WaitForAccepted(1, seconds(5)));
  t.mosh->Close().Ignore();  // nothing listens: the write is refused (now or on the next one)
  const std::string data = "lost";
  for (int i = 0; i < 3 && t.log.Starting("socket write error: ").empty(); ++i) {
    t.srv.Send(response(&data));
    t.log.WaitForLines("socket write error: ", 1, milliseconds(500));
  }
  ASSERT_TRUE(t.log.WaitForLines("socket write error: ", 1, seconds(2)));
  ASSERT_TRUE(t.srv.WaitForAccepted(2, seconds(5)));
  EXPECT_EQ(t.log.Starting(kDisconnected).size(), 1u);
}

// ---- a session the proxy no longer knows ----

// Only an unbroken run of NOT_FOUND refusals that lasts the window ends the
// session (the supervisor fires the session's end and returns); any other
// refusal in between starts the run afresh, and other refusals alone are
// retried for ever. With a window of 1 s the refusals come at about 0,
// 0.5, 1.5 and 3.5 s after the break: a run of NOT_FOUND has lasted the
// window at the third one.
TEST(GrpcSupervisor, OnlyAnUnbrokenRunOfNotFoundEndsTheSession) {
  const grpc::Status notFound(grpc::StatusCode::NOT_FOUND, "unknown session token");
  const grpc::Status unavailable(grpc::StatusCode::UNAVAILABLE, "proxy restarting");
  struct Case {
    const char* name;
    std::vector<grpc::Status> refusals;  // in turn
    bool ends;
  };
  const Case cases[] = {
      {"not found", {notFound}, true},
      // Not found at 0 and 1.5 s, with unavailable at 0.5 s between them.
      {"not found and unavailable in turn", {notFound, unavailable}, false},
      {"unavailable", {unavailable}, false},
  };
  const auto window = seconds(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SupervisorHarness t(/*startSupervisor=*/false);
    t.h.endTimes.notFoundWindow = window;
    t.StartSupervisor();
    ASSERT_TRUE(t.srv.WaitForAccepted(1, seconds(5)));
    t.srv.RefuseStreamsInTurn(c.refusals);
    t.srv.BreakStreams();
    if (c.ends) {
      ASSERT_TRUE(quovel::test::WaitUntil([&] { return t.ended->Fired(); }, seconds(5), milliseconds(5)));
      const auto firedAt = Clock::now();
      auto streams = t.srv.Streams();
      ASSERT_EQ(streams.size(), 4u) << "the first stream, then three refusals";
      EXPECT_GE(firedAt - streams[1].at, window);
      EXPECT_LT(firedAt - streams[1].at, seconds(3));
      EXPECT_EQ(t.ended->Why(),
                "proxy server no longer knows the session (every re-open of the stream refused "
                "for 1s: rpc error: code = NotFound desc = unknown session token)");
      ASSERT_TRUE(quovel::test::WaitUntil([&] { return t.SupervisorReturned(); }, seconds(2)));
      // The refusals before the last were logged and waited out as ever.
      EXPECT_EQ(t.log.Starting(kReconnectFailed).size(), 2u);
      EXPECT_EQ(t.srv.Streams().size(), 4u) << "no attempt after the end";
    } else {
      // Past the time the unbroken run ended the session above (at most
      // 1.8 s), and past the second not found (1.2 to 1.8 s after the
      // first); before the fourth refusal (2.8 s at the earliest).
      std::this_thread::sleep_for(milliseconds(2500));
      EXPECT_FALSE(t.ended->Fired()) << t.ended->Why();
      EXPECT_FALSE(t.SupervisorReturned());
      EXPECT_EQ(t.srv.Streams().size(), 4u) << "the first stream, then three refusals";
      // And it goes on trying.
      ASSERT_TRUE(t.srv.WaitForStreams(5, seconds(5)));
      EXPECT_FALSE(t.ended->Fired());
    }
  }
}

// ---- no growth across reconnections ----

TEST(GrpcSupervisor, NoGrowthAcrossFiftyReconnections) {
  SupervisorHarness t;
  size_t accepted = 1;
  ASSERT_TRUE(t.srv.WaitForAccepted(accepted, seconds(5)));
  auto cycle = [&](int n) {
    for (int i = 0; i < n; ++i) {
      t.srv.BreakStreams();
      ++accepted;
      ASSERT_TRUE(t.srv.WaitForAccepted(accepted, seconds(5))) << accepted;
      // Traffic on each stream, so that every stream's tasks did work.
      t.MoshSend("ping");
      ASSERT_TRUE(t.srv.WaitForReceived(accepted - 1, seconds(5)));
    }
  };
  cycle(10);  // warm-up: the library's own threads and caches
  std::this_thread::sleep_for(milliseconds(200));
  quovel::test::ProcessUsage u0 = quovel::test::UsageOf(::getpid());
  int threads0 = u0.threads, fds0 = u0.fds;
  long rss0 = u0.rssKB;

  cycle(50);
  std::this_thread::sleep_for(milliseconds(200));
  quovel::test::ProcessUsage u1 = quovel::test::UsageOf(::getpid());
  int threads1 = u1.threads, fds1 = u1.fds;
  long rss1 = u1.rssKB;

  std::printf("threads %d -> %d, descriptors %d -> %d, RSS %ld -> %ld KiB\n", threads0, threads1,
              fds0, fds1, rss0, rss1);
  EXPECT_LE(threads1, threads0 + 3) << threads0 << " -> " << threads1;
  EXPECT_LE(fds1, fds0 + 3) << fds0 << " -> " << fds1;
#if !defined(__SANITIZE_ADDRESS__)
  // (AddressSanitizer keeps freed memory in quarantine.)
  EXPECT_LE(rss1, rss0 + 2048) << rss0 << " KiB -> " << rss1 << " KiB";
#endif
  // The current stream and the first one, which the Helper keeps.
  EXPECT_LE(quovel::helper::ProxyStreamClient::LiveCount(), 2);
  EXPECT_EQ(t.log.Starting(kDisconnected).size(), 60u);
}

}  // namespace
