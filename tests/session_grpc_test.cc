// Session over gRPC: the channel settings, NewSession with the proxy's
// startup grace period, the first stream and its header handshake, the
// close, TLS, and closing the connection under calls in progress.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grpc/grpc.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helper/grace_period.h"
#include "helper/grpc_channel.h"
#include "helper/grpc_conn.h"
#include "helper/helper.h"
#include "helper/proxy_stream_client.h"
#include "tests/support/blocking_proxy_stream.h"
#include "tests/support/fake_quovel_server.h"
#include "tests/support/log_capture.h"

namespace {

using quovel::test::FakeQuovelServer;
using quovel::test::LogCapture;
using quovel::test::NewSessionAnswer;
using quovel::helper::Helper;
using quovel::Err;
using quovel::helper::TLSClientConfig;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::HasSubstr;
using testing::StartsWith;
using Clock = std::chrono::steady_clock;

// The result is signed: it is negative when b came before a. The tests below therefore pass the
// earlier time first.
double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The notices of the proxy's startup grace period, as the logger wrote them.
std::vector<std::string> graceNotices(const LogCapture& log) {
  // Selects by substring, so unrelated log output can't disturb the tests that compare the
  // complete list of notices or demand that it be empty.
  return log.Containing("startup grace period");
}

// Ends what a started Helper holds.
void release(Helper& h) {
  // Both members need their null check, because a failed Start leaves them empty and the TLS table
  // passes such helpers here as well. The stream is cancelled while its connection is still open,
  // then the connection is closed.
  if (h.streamCancel) h.streamCancel();
  if (h.grpcConn) h.grpcConn->Close();
}

// ---- channel settings ----

std::map<std::string, std::vector<int>> intArgs(const grpc::ChannelArguments& args) {
  // Maps each key to a list and not to one value, so that an argument set twice shows up as two
  // entries instead of the later one silently replacing the earlier.
  std::map<std::string, std::vector<int>> out;
  grpc_channel_args c = args.c_channel_args();
  for (size_t i = 0; i < c.num_args; ++i) {
    // The value is a union, so the type must be checked before the integer member is read. String
    // and pointer arguments are skipped.
    if (c.args[i].type == GRPC_ARG_INTEGER) out[c.args[i].key].push_back(c.args[i].value.integer);
  }
  return out;
}

// Runs once without TLS and once with it, since both kinds of channel must end up with the same
// keepalive and reconnect values.
TEST(GrpcChannel, ArgumentsCarryKeepaliveAndBackoffOnce) {
  for (bool tls : {false, true}) {
    quovel::helper::ChannelSettings s;
    // An Err converts to true when it holds a failure, so ASSERT_FALSE demands success here and
    // throughout these tests.
    ASSERT_FALSE(quovel::helper::buildChannelSettings(tls, tls, nullptr, &s)) << tls;
    ASSERT_TRUE(s.creds);
    auto args = intArgs(s.args);
    const std::map<std::string, int> want = {
        {GRPC_ARG_KEEPALIVE_TIME_MS, 10000},
        {GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 3000},
        {GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1},
        {GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0},
        {GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 500},
        {GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 3000},
        {GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 5000},
    };
    // Looking up a missing key with args[key] inserts an empty list, which ElementsAre(value) then
    // rejects. An absent argument thus fails in the same way as a duplicate or a wrong value.
    for (auto& [key, value] : want) {
      // Only the first occurrence of a key counts, so each must be there once.
      EXPECT_THAT(args[key], testing::ElementsAre(value)) << key << " tls=" << tls;
    }
  }
}

TEST(GrpcChannel, ServerNameGoesIntoTheChannelAndConfigStaysUnchanged) {
  TLSClientConfig base;
  base.serverName = "proxy.example";
  TLSClientConfig before = base;
  quovel::helper::ChannelSettings s;
  ASSERT_FALSE(quovel::helper::buildChannelSettings(true, true, &base, &s));
  grpc_channel_args c = s.args.c_channel_args();
  // Collects each occurrence of the override, so the ElementsAre below fails if the name is
  // missing as well as if it was added twice.
  std::vector<std::string> names;
  for (size_t i = 0; i < c.num_args; ++i) {
    if (std::string(c.args[i].key) == GRPC_SSL_TARGET_NAME_OVERRIDE_ARG) {
      names.emplace_back(c.args[i].value.string);
    }
  }
  EXPECT_THAT(names, testing::ElementsAre("proxy.example"));
  EXPECT_FALSE(base.insecureSkipVerify);  // Insecure acted on a copy only
  EXPECT_EQ(base.serverName, before.serverName);
}

// A certificate without its key is rejected while the channel is being set up. The "Could not
// dial" prefix shows this: failures met when talking to the server start with "gRPC NewSession
// failed" instead. Nothing has to listen on the address for this test.
TEST(GrpcChannel, HalfAClientIdentityIsADialError) {
  TLSClientConfig base;
  base.clientCertPEM = quovel::test::kTestClientCertPEM;
  Helper h;
  h.Server = "grpcs://127.0.0.1:1";
  // Helper keeps a pointer to the configuration, so base has to outlive the Start call.
  h.TLSConfig = &base;
  Err err = h.Start();
  EXPECT_THAT(err.Text(), StartsWith("Could not dial gRPC server 127.0.0.1:1: "));
  EXPECT_FALSE(h.grpcConn);
}

TEST(GrpcChannel, TargetGetsPort443WhenItNamesNone) {
  // The last two rows hold several colons but no brackets. They are read as a bare IPv6 host, not
  // as host and port, so "::1" gains brackets before ":443" is appended. Without them the port
  // couldn't be told from the address.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1", "dns:///127.0.0.1:443"},
      {"127.0.0.1:50051", "dns:///127.0.0.1:50051"},
      {"proxy.example", "dns:///proxy.example:443"},
      {"proxy.example:8443", "dns:///proxy.example:8443"},
      {"[::1]", "dns:///[::1]:443"},
      {"[::1]:8443", "dns:///[::1]:8443"},
      {"::1", "dns:///[::1]:443"},
      {"2001:db8::5", "dns:///[2001:db8::5]:443"},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(quovel::helper::grpcTarget(in), want) << in;
}

TEST(GrpcChannel, AnAddressWithoutPortReaches443) {
  // Binding a port this low often needs privileges, so the test is skipped, not failed, where the
  // bind is refused.
  if (!FakeQuovelServer::CanListen(443)) GTEST_SKIP() << "cannot listen on 127.0.0.1:443 here";
  FakeQuovelServer::Options o;
  o.port = 443;
  FakeQuovelServer srv(o);
  Helper h;
  h.Server = "grpc://127.0.0.1";
  ASSERT_FALSE(h.Start());
  // The target named no port, so a call recorded by the server on 443 proves that the default was
  // applied to the real connection.
  EXPECT_EQ(srv.NewSessionCalls().size(), 1u);
  release(h);
}

// ---- grace period decisions ----

TEST(GracePeriod, Decisions) {
  // The decision takes the current time as an argument. With one fixed instant the table can
  // compare waits and deadlines exactly, without sleeping or tolerances.
  const auto now = Clock::now();
  const auto farDeadline = now + seconds(30);
  const auto nearDeadline = now + seconds(2);
  struct Case {
    const char* name;
    int code;
    const char* value;  // null: no "retry-after"
    Clock::time_point deadline;
    bool retry;
    std::chrono::nanoseconds wait;
    Clock::time_point wantDeadline;
  };
  // A usable wait also moves the deadline to at least five seconds past its end: "5" turns now+2s
  // into now+10s but leaves now+30s alone, and "90" turns now+30s into now+95s. A value that is
  // not a positive whole number means a wait of 1s with the deadline untouched. A deadline equal
  // to now already counts as passed.
  const Case cases[] = {
      {"named wait pushes a near deadline", 14, "5", nearDeadline, true, seconds(5),
       now + seconds(10)},
      {"named wait leaves a later deadline", 14, "5", farDeadline, true, seconds(5), farDeadline},
      {"long named wait", 14, "90", farDeadline, true, seconds(90), now + seconds(95)},
      {"plus sign", 14, "+3", nearDeadline, true, seconds(3), now + seconds(8)},
      {"zero", 14, "0", nearDeadline, true, seconds(1), nearDeadline},
      {"negative", 14, "-1", nearDeadline, true, seconds(1), nearDeadline},
      {"text", 14, "soon", nearDeadline, true, seconds(1), nearDeadline},
      {"empty", 14, "", nearDeadline, true, seconds(1), nearDeadline},
      {"unit suffix", 14, "5s", nearDeadline, true, seconds(1), nearDeadline},
      {"no trailer", 14, nullptr, farDeadline, false, {}, farDeadline},
      {"other code", 8, "5", farDeadline, false, {}, farDeadline},
      {"deadline exceeded code", 4, "5", farDeadline, false, {}, farDeadline},
      {"at the deadline", 14, "5", now, false, {}, now},
  };
  for (const Case& c : cases) {
    // Keeps the text alive while its address is passed on. A null pointer means the trailer was
    // absent, which forbids a retry, whereas an empty string means it was present but unusable,
    // which still allows one.
    std::string v = c.value ? c.value : "";
    quovel::helper::GraceRetry g =
        quovel::helper::graceRetryDecision(c.code, c.value ? &v : nullptr, now, c.deadline);
    EXPECT_EQ(g.retry, c.retry) << c.name;
    // Wait and deadline are compared just for rows that retry; in the other rows those two columns
    // are not checked.
    if (c.retry) {
      EXPECT_EQ(g.wait, c.wait) << c.name;
      EXPECT_EQ(g.deadline, c.wantDeadline) << c.name;
    }
  }
}

// ---- NewSession against the fake proxy ----

TEST(SessionGrpc, NamedWaitOfFiveSeconds) {
  FakeQuovelServer srv;
  // One refusal is scripted, so the second NewSession call gets the server's default answer and
  // Start can succeed.
  srv.ScriptNewSession({NewSessionAnswer::Unavailable({"5"})});
  LogCapture log;
  Helper h;
  h.Server = "grpc://" + srv.Address();
  ASSERT_FALSE(h.Start());
  EXPECT_THAT(graceNotices(log),
              testing::ElementsAre("Proxy server is in startup grace period; retrying in 5s...\n"));
  auto calls = srv.NewSessionCalls();
  ASSERT_EQ(calls.size(), 2u);
  // The lower bound sits slightly under the named 5s to absorb timer and clock granularity; the
  // upper one leaves room for a slow machine.
  double gap = secondsBetween(calls[0], calls[1]);
  EXPECT_GE(gap, 4.9);
  EXPECT_LE(gap, 6.5);
  EXPECT_EQ(h.SessionToken, "60001.fake-session");
  ASSERT_TRUE(h.resp);
  // Host and port come from the server's answer here. With a preset token they are derived from
  // the target and the token instead.
  EXPECT_EQ(h.resp->client_addr().host(), "203.0.113.7");
  EXPECT_EQ(h.resp->client_addr().port(), 60001u);
  ASSERT_TRUE(srv.WaitForStreams(1, seconds(5)));
  EXPECT_THAT(srv.Streams()[0].tokens, testing::ElementsAre("60001.fake-session"));
  EXPECT_TRUE(h.grpcStream);
  EXPECT_TRUE(h.streamCancel);
  release(h);
}

TEST(SessionGrpc, UnusableOrRepeatedRetryAfterValues) {
  struct Case {
    std::vector<std::string> values;
    const char* notice;
    double minGap, maxGap;
  };
  const Case cases[] = {
      {{"0"}, "retrying in 1s...\n", 0.9, 2.0},
      {{"-1"}, "retrying in 1s...\n", 0.9, 2.0},
      {{"later"}, "retrying in 1s...\n", 0.9, 2.0},
      {{"2", "9"}, "retrying in 2s...\n", 1.9, 3.0},  // the first value counts
  };
  for (const Case& c : cases) {
    // A new server for each case starts with no recorded calls, so the count of two below belongs
    // to this case alone.
    FakeQuovelServer srv;
    srv.ScriptNewSession({NewSessionAnswer::Unavailable(c.values)});
    LogCapture log;
    Helper h;
    h.Server = "grpc://" + srv.Address();
    ASSERT_FALSE(h.Start()) << c.values[0];
    auto notices = graceNotices(log);
    ASSERT_EQ(notices.size(), 1u) << c.values[0];
    EXPECT_EQ(notices[0], std::string("Proxy server is in startup grace period; ") + c.notice);
    auto calls = srv.NewSessionCalls();
    ASSERT_EQ(calls.size(), 2u);
    double gap = secondsBetween(calls[0], calls[1]);
    EXPECT_GE(gap, c.minGap) << c.values[0];
    EXPECT_LE(gap, c.maxGap) << c.values[0];
    release(h);
  }
}

TEST(SessionGrpc, NoRetryWithoutTheTrailerOrForOtherCodes) {
  struct Case {
    NewSessionAnswer answer;
    int code;
    const char* text;
  };
  // Each answer lacks one of the two conditions for a retry: the first has the right code but no
  // "retry-after", the second has the trailer but a different code.
  NewSessionAnswer noTrailer;
  noTrailer.code = grpc::StatusCode::UNAVAILABLE;
  noTrailer.errorMessage = "down";
  NewSessionAnswer otherCode;
  otherCode.code = grpc::StatusCode::RESOURCE_EXHAUSTED;
  otherCode.errorMessage = "full";
  otherCode.trailers = {{"retry-after", "1"}};
  const Case cases[] = {
      {noTrailer, 14, "gRPC NewSession failed: rpc error: code = Unavailable desc = down"},
      {otherCode, 8, "gRPC NewSession failed: rpc error: code = ResourceExhausted desc = full"},
  };
  for (const Case& c : cases) {
    FakeQuovelServer srv;
    srv.ScriptNewSession({c.answer});
    LogCapture log;
    Helper h;
    h.Server = "grpc://" + srv.Address();
    Err err = h.Start();
    EXPECT_EQ(err.Text(), c.text);
    // The code is still readable although Start put its own prefix before the status text, so
    // callers can tell failures apart without parsing the message.
    EXPECT_EQ(err.RpcCode(), c.code);
    EXPECT_EQ(srv.NewSessionCalls().size(), 1u);
    EXPECT_TRUE(graceNotices(log).empty());
    EXPECT_FALSE(h.grpcConn) << "the failure cleanup closes the connection";
    EXPECT_TRUE(h.useGRPC);
  }
}

TEST(SessionGrpc, ServerNotListeningFailsAtOnce) {
  int port;
  {
    // The inner scope destroys the server before the helper dials, leaving a port number on which
    // nothing listens.
    FakeQuovelServer gone;  // a port that was just free
    port = gone.Port();
  }
  LogCapture log;
  Helper h;
  h.Server = "grpc://127.0.0.1:" + std::to_string(port);
  auto t0 = Clock::now();
  Err err = h.Start();
  EXPECT_LT(secondsBetween(t0, Clock::now()), 4.0);
  EXPECT_THAT(err.Text(), StartsWith("gRPC NewSession failed: rpc error: code = Unavailable desc = "));
  // The wrapped error carries the bare RPC status. It is Unavailable, the code that can lead to a
  // retry, but a refused connection brings no "retry-after" trailer, so Start fails without
  // waiting.
  EXPECT_EQ(err.Cause().RpcCode(), 14);
  EXPECT_TRUE(graceNotices(log).empty());
  EXPECT_FALSE(h.grpcConn);
  EXPECT_FALSE(h.grpcStream);
}

TEST(SessionGrpc, PresetTokenSkipsNewSession) {
  FakeQuovelServer srv;
  Helper h;
  h.Server = "grpc://" + srv.Address();
  h.SessionToken = "40123.preset";
  ASSERT_FALSE(h.Start());
  EXPECT_TRUE(srv.NewSessionCalls().empty());
  // Read without waiting, because Start returns after the stream's header handshake, by which time
  // the server has seen the stream.
  auto streams = srv.Streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_THAT(streams[0].tokens, testing::ElementsAre("40123.preset"));
  ASSERT_TRUE(h.resp);
  EXPECT_EQ(h.resp->client_addr().host(), "127.0.0.1");
  EXPECT_EQ(h.resp->client_addr().port(), 40123u);
  EXPECT_EQ(h.resp->session_token(), "40123.preset");
  release(h);
}

TEST(SessionGrpc, RefusedStreamFailsTheHandshake) {
  FakeQuovelServer srv;
  // NewSession still succeeds, so the helper already holds a token when the stream is refused.
  // That makes this a test of cleanup halfway through Start.
  srv.RefuseStreams(-1, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "unknown session token"));
  Helper h;
  h.Server = "grpc://" + srv.Address();
  Err err = h.Start();
  EXPECT_EQ(err.Text(),
            "gRPC ProxyStream header handshake failed: rpc error: code = PermissionDenied "
            "desc = unknown session token");
  EXPECT_EQ(err.RpcCode(), 7);
  EXPECT_EQ(h.SessionToken, "60001.fake-session");  // kept, but nothing is sent to close it
  EXPECT_FALSE(h.grpcConn);
  EXPECT_FALSE(h.grpcStream);
  EXPECT_FALSE(h.streamCancel);
  // The token is still set, but the cleanup has cleared the connection, so the call reports
  // success without sending anything.
  EXPECT_FALSE(h.CloseSession());
  EXPECT_TRUE(srv.ClosedTokens().empty());
}

TEST(SessionGrpc, StreamCarriesEmptyTokenAndCloseSendsNothing) {
  FakeQuovelServer srv;
  NewSessionAnswer a;
  a.hasToken = false;
  srv.SetDefaultNewSession(a);
  Helper h;
  h.Server = "grpc://" + srv.Address();
  ASSERT_FALSE(h.Start());
  EXPECT_EQ(h.SessionToken, "");
  auto streams = srv.Streams();
  ASSERT_EQ(streams.size(), 1u);
  // The token must be sent even when it is empty: hasToken tells an empty value apart from one
  // that was left out.
  EXPECT_TRUE(streams[0].hasToken);
  EXPECT_THAT(streams[0].tokens, testing::ElementsAre(""));
  EXPECT_FALSE(h.CloseSession());
  EXPECT_TRUE(srv.ClosedTokens().empty());
  release(h);
}

TEST(SessionGrpc, CloseSessionSendsTheTokenAndGivesUpAfterThreeSeconds) {
  FakeQuovelServer srv;
  Helper h;
  h.Server = "grpc://" + srv.Address();
  ASSERT_FALSE(h.Start());
  // A successful close does not clear SessionToken, which is why the second CloseSession below
  // reaches the server again.
  EXPECT_FALSE(h.CloseSession());
  EXPECT_THAT(srv.ClosedTokens(), testing::ElementsAre("60001.fake-session"));

  srv.SetCloseSessionHangs(true);
  auto t0 = Clock::now();
  Err err = h.CloseSession();
  double took = secondsBetween(t0, Clock::now());
  // The bounds bracket the three-second limit. Code 4, DeadlineExceeded, confirms that the call's
  // own deadline ended it and not a lost connection.
  EXPECT_GE(took, 2.8);
  EXPECT_LE(took, 5.0);
  EXPECT_EQ(err.RpcCode(), 4);
  EXPECT_THAT(err.Text(), StartsWith("rpc error: code = DeadlineExceeded desc = "));
  srv.SetCloseSessionHangs(false);
  release(h);
}

// ---- closing the connection ----

TEST(GrpcConn, CloseEndsCallsInProgressAndLaterOnes) {
  FakeQuovelServer srv;
  srv.SetCloseSessionHangs(true);
  Helper h;
  h.Server = "grpc://" + srv.Address();
  ASSERT_FALSE(h.Start());
  std::shared_ptr<quovel::helper::ProxyStreamClient> stream = h.grpcStream;

  // Both variables are written by the caller thread without a lock, so they may be read here only
  // after caller.join(). The same holds for recvErr and the reader thread.
  Err closeErr;
  Clock::time_point returned;
  std::thread caller([&] {
    closeErr = h.CloseSession();
    returned = Clock::now();
  });
  // Waits until the server has received the CloseSession call, so that Close below meets a call in
  // progress and not one yet to be sent.
  ASSERT_TRUE(srv.WaitForClosed(1, seconds(5)));
  quovel::proto::ProxyDataResponse resp;
  Err recvErr;
  quovel::test::BlockingProxyStream blocking(stream);
  std::thread reader([&] { recvErr = blocking.Recv(&resp); });
  // Nothing signals that the reader has entered Recv, so this pause gives it time to block there.
  std::this_thread::sleep_for(milliseconds(200));
  auto t0 = Clock::now();
  h.grpcConn->Close();
  caller.join();
  reader.join();
  // CloseSession would give up by itself after three seconds. Returning within 1.5s, with code 1
  // (Canceled) and not 4, shows that closing the connection ended it.
  EXPECT_LT(secondsBetween(t0, returned), 1.5);
  EXPECT_EQ(closeErr.RpcCode(), 1);
  EXPECT_EQ(recvErr.RpcCode(), 1);

  // Later calls fail at once.
  t0 = Clock::now();
  Err again = h.CloseSession();
  EXPECT_EQ(again.Text(),
            "rpc error: code = Canceled desc = grpc: the client connection is closing");
  std::shared_ptr<quovel::helper::ProxyStreamClient> s2;
  auto [ctx, cancel] = quovel::helper::Context::WithCancel(nullptr);
  // On a closed connection Open itself returns the error. With a cancelled context on a live
  // connection, as in the next test, Open succeeds and the error appears at Header.
  EXPECT_EQ(quovel::helper::ProxyStreamClient::Open(h.grpcConn, "t", ctx, &s2).RpcCode(), 1);
  EXPECT_LT(secondsBetween(t0, Clock::now()), 0.5);
  srv.SetCloseSessionHangs(false);
  release(h);
}

TEST(ProxyStream, CancelBeforeAnythingIsSeen) {
  FakeQuovelServer srv;
  Helper h;
  h.Server = "grpc://" + srv.Address();
  ASSERT_FALSE(h.Start());
  // A context that has already fired cancels the call as it is opened.
  auto [ctx, cancel] = quovel::helper::Context::WithCancel(nullptr);
  cancel();
  std::shared_ptr<quovel::helper::ProxyStreamClient> s;
  ASSERT_FALSE(quovel::helper::ProxyStreamClient::Open(h.grpcConn, "x", ctx, &s));
  Err err = s->Header();
  EXPECT_EQ(err.RpcCode(), 1) << err.Text();
  quovel::test::BlockingProxyStream blocking(s);
  quovel::proto::ProxyDataRequest req;
  req.set_message("late");
  // EXPECT_TRUE on an Err means that a failure is wanted: after the cancel, neither Send nor Recv
  // may report success.
  EXPECT_TRUE(blocking.Send(&req));
  quovel::proto::ProxyDataResponse resp;
  EXPECT_TRUE(blocking.Recv(&resp));
  release(h);
}

// ---- TLS ----

TEST(SessionGrpcTLS, Verification) {
  FakeQuovelServer srv(FakeQuovelServer::Options{.tls = true});
  FakeQuovelServer mtls(FakeQuovelServer::Options{.tls = true, .requireClientCert = true});

  TLSClientConfig trusting;
  // The proxy's certificate is self-signed, so it serves as its own root. The name to verify is
  // set as well, because the target is given as a plain address.
  trusting.rootCertsPEM = quovel::test::kTestServerCertPEM;
  trusting.serverName = quovel::test::kTestServerName;
  TLSClientConfig wrongName = trusting;
  wrongName.serverName = "other.invalid";
  TLSClientConfig skip;
  skip.insecureSkipVerify = true;
  TLSClientConfig withIdentity = trusting;
  withIdentity.clientCertPEM = quovel::test::kTestClientCertPEM;
  withIdentity.clientKeyPEM = quovel::test::kTestClientKeyPEM;

  struct Case {
    const char* name;
    FakeQuovelServer* server;
    bool insecure;
    const TLSClientConfig* cfg;
    bool ok;
  };
  // The rows vary one condition at a time. Insecure or the configuration's own skip turns off the
  // check of the proxy's certificate and name, but it doesn't replace the client certificate,
  // which the second server demands for itself.
  const Case cases[] = {
      {"system roots reject a self-signed proxy", &srv, false, nullptr, false},
      {"Insecure accepts it", &srv, true, nullptr, true},
      {"the configuration's roots and name", &srv, false, &trusting, true},
      {"a name the certificate lacks", &srv, false, &wrongName, false},
      {"Insecure overrides the name check", &srv, true, &wrongName, true},
      {"the configuration's own skip", &srv, false, &skip, true},
      {"client certificate demanded, none given", &mtls, false, &trusting, false},
      {"client certificate given", &mtls, false, &withIdentity, true},
      {"client certificate given, Insecure", &mtls, true, &withIdentity, true},
  };
  for (const Case& c : cases) {
    // Copied before Start so that the checks below can show that Insecure was not written back
    // into the caller's configuration.
    TLSClientConfig before = c.cfg ? *c.cfg : TLSClientConfig{};
    Helper h;
    h.Server = "grpcs://" + c.server->Address();
    h.Insecure = c.insecure;
    h.TLSConfig = c.cfg;
    Err err = h.Start();
    EXPECT_EQ(!err, c.ok) << c.name << ": " << err.Text();
    EXPECT_TRUE(h.useTLS);
    if (!c.ok) {
      // TLS trouble surfaces at the first call and not while dialing, since the channel connects
      // when it is first used. It therefore carries the NewSession prefix and the Unavailable
      // code.
      EXPECT_THAT(err.Text(), StartsWith("gRPC NewSession failed: rpc error: code = Unavailable"))
          << c.name;
    }
    if (c.cfg) {
      EXPECT_EQ(c.cfg->insecureSkipVerify, before.insecureSkipVerify) << c.name;
      EXPECT_EQ(c.cfg->serverName, before.serverName) << c.name;
    }
    release(h);
  }
}

TEST(SessionGrpcTLS, InsecureWorksOnPlaintextTargetsWithoutEffect) {
  FakeQuovelServer srv;
  Helper h;
  h.Server = "grpc://" + srv.Address();
  h.Insecure = true;
  ASSERT_FALSE(h.Start());
  EXPECT_FALSE(h.useTLS);
  release(h);
}

}  // namespace
