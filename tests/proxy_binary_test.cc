// The quovel-proxy program itself: options, its version, startup lines a
// script can read, serving, a clean shutdown on SIGTERM/SIGINT with a
// summary, SIGHUP ignored, and running short of descriptors.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "proto/readers.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/mosh_client_socket.h"
#include "tests/support/proxy_grpc_client.h"
#include "tests/support/proxy_process.h"
#include "tests/support/quovel_socket.h"
#include "tests/support/request_envelopes.h"
#include "tests/support/run_program.h"

namespace {

using namespace quovel::test;
using namespace std::chrono_literals;
using quovel::proto::Response;

TEST(ProxyBinary, HelpAndBadOptions) {
  auto help = RunProgram(QUOVEL_PROXY_BIN, {"--help"});
  EXPECT_TRUE(help.exited);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--grpc-listen"), std::string::npos);
  EXPECT_NE(help.out.find("--public-ports LOW-HIGH"), std::string::npos);
  EXPECT_NE(help.out.find("  --version "), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("(default 10m, 0 = never)"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("SIGHUP is logged and ignored"), std::string::npos) << help.out;

  // The version of the build, the same text as quovel's, alone.
  auto version = RunProgram(QUOVEL_PROXY_BIN, {"--version"});
  auto quovelVersion = RunProgram(QUOVEL_BIN, {"-version"});
  EXPECT_TRUE(version.exited);
  EXPECT_EQ(version.status, 0) << version.err;
  ASSERT_FALSE(quovelVersion.out.empty());
  EXPECT_EQ(version.out, "quovel-proxy " + quovelVersion.out);
  EXPECT_EQ(version.err, "");

  auto bad = RunProgram(QUOVEL_PROXY_BIN, {"--listen=127.0.0.1:0", "--nope"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("unknown option --nope"), std::string::npos) << bad.err;

  // A public host that does not resolve is refused at start.
  auto unresolved = RunProgram(
      QUOVEL_PROXY_BIN, {"--listen=127.0.0.1:0", "--public-host=no-such-host.invalid"});
  EXPECT_EQ(unresolved.status, 1);
  EXPECT_NE(unresolved.err.find("cannot resolve public host"), std::string::npos)
      << unresolved.err;

  auto wildcard = RunProgram(QUOVEL_PROXY_BIN, {"--listen=0.0.0.0:0"});
  EXPECT_EQ(wildcard.status, 1);
  EXPECT_NE(wildcard.err.find("--public-host"), std::string::npos) << wildcard.err;
}

TEST(ProxyBinary, ServesAndShutsDownCleanly) {
  auto quovelVersion = RunProgram(QUOVEL_BIN, {"-version"});
  ASSERT_FALSE(quovelVersion.out.empty());
  const std::string version = quovelVersion.out.substr(0, quovelVersion.out.size() - 1);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    ProxyProcess p(QUOVEL_PROXY_BIN, {"--listen", "127.0.0.1:0", "--grpc-listen=127.0.0.1:0",
                                      "--public-host=localhost"});
    auto udp = p.WaitFor(R"(listening udp (127\.0\.0\.1:\d+))");
    ASSERT_FALSE(udp.empty()) << p.err();
    auto grpcLine = p.WaitFor(R"(listening grpc (127\.0\.0\.1:\d+))");
    ASSERT_FALSE(grpcLine.empty()) << p.err();
    // The first line names the build.
    const std::string err = p.err();
    EXPECT_TRUE(std::regex_search(
        err.substr(0, err.find('\n') + 1),
        std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d quovel-proxy )" +
                   std::regex_replace(version, std::regex(R"([.+\-])"), R"(\$&)") +
                   " starting\n$")))
        << err;
    // localhost became a numeric address for mosh-client.
    ASSERT_FALSE(p.WaitFor(R"(public host 127\.0\.0\.1)").empty()) << p.err();

    QuovelSock q(udp[1]);
    q.Send(SessionRequest());
    Response r;
    ASSERT_TRUE(q.Recv(&r));
    quovel::proto::NewSessionResponse ns;
    ASSERT_TRUE(ns.ParseFromString(r.message()));
    EXPECT_EQ(ns.client_addr().host(), "127.0.0.1");
    auto opened = p.WaitFor(R"(session (\d+) opened for 127\.0\.0\.1:\d+ via udp)");
    ASSERT_FALSE(opened.empty()) << p.err();
    EXPECT_EQ(opened[1], std::to_string(ns.client_addr().port()));
    // A gRPC peer is logged in the same form.
    auto stub = quovel::proto::Quovel::NewStub(PlainChannel(grpcLine[1]));
    grpc::ClientContext ctx;
    quovel::proto::NewSessionResponse gs;
    ASSERT_TRUE(stub->NewSession(&ctx, quovel::proto::NewSessionRequest(), &gs).ok());
    EXPECT_FALSE(p.WaitFor("session " + std::to_string(gs.client_addr().port()) +
                           R"( opened for 127\.0\.0\.1:\d+ via grpc\n)")
                     .empty())
        << p.err();

    EXPECT_EQ(p.Stop(sig), 0) << p.err();
    // quovel hears that the session is over.
    ASSERT_TRUE(q.Recv(&r));
    EXPECT_EQ(quovel::proto::GetType(r), Response::CLOSE_SESSION);
    EXPECT_NE(p.err().find("closed (proxy shutting down)"), std::string::npos) << p.err();
    EXPECT_NE(p.err().find("stopped: opened=2 closed=2"), std::string::npos) << p.err();
    EXPECT_EQ(p.err().find(ns.session_token().substr(ns.session_token().find('.') + 1)),
              std::string::npos)
        << "token in the log";
  }
}

// Option values the proxy refuses before it starts anything: one line that
// names the option, and exit status 2.
TEST(ProxyBinary, BadOptionValuesAreRefusedWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--listen=127.0.0.1:0", "--public-ports=61000-60000"},
       "invalid value \"61000-60000\" for --public-ports: LOW is above HIGH"},
      {{"--listen=127.0.0.1:0", "--public-ports=0-1000"},
       "invalid value \"0-1000\" for --public-ports: ports are numbers from 1 to 65535"},
      {{"--listen=127.0.0.1:0", "--public-ports=60000-65536"},
       "invalid value \"60000-65536\" for --public-ports: ports are numbers from 1 to 65535"},
      {{"--listen=127.0.0.1:0", "--public-ports=60000"},
       "invalid value \"60000\" for --public-ports: want LOW-HIGH, e.g. 60000-61000"},
      {{"--listen=127.0.0.1:0", "--public-ports=60000:61000"},
       "invalid value \"60000:61000\" for --public-ports: want LOW-HIGH, e.g. 60000-61000"},
      {{"--listen=127.0.0.1:0", "--public-ports="},
       "invalid value \"\" for --public-ports: want LOW-HIGH, e.g. 60000-61000"},
      // Listen ports above 65535 would be taken modulo 65536 (99999 as 34463).
      {{"--listen", "127.0.0.1:99999"},
       "invalid value \"127.0.0.1:99999\" for --listen: want HOST:PORT with a port from 0 to "
       "65535"},
      {{"--grpc-listen", "127.0.0.1:93017"},
       "invalid value \"127.0.0.1:93017\" for --grpc-listen: want HOST:PORT with a port from 0 "
       "to 65535"},
      {{"--listen=127.0.0.1:0", "--grpc-listen=[::1]:65536"},
       "invalid value \"[::1]:65536\" for --grpc-listen: want HOST:PORT with a port from 0 to "
       "65535"},
      // No port: said as such, not as a missing --public-host.
      {{"--listen", "127.0.0.1"}, "invalid value \"127.0.0.1\" for --listen: want HOST:PORT"},
      {{"--listen=127.0.0.1:0", "--public-bind=127.0.0.1:70000"},
       "invalid value \"127.0.0.1:70000\" for --public-bind: port 70000 is above 65535"},
      // Nothing is kept to drain.
      {{"--listen=127.0.0.1:0", "--drain-on-exit"},
       "--drain-on-exit needs --state-dir (without it every stop ends the sessions)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.says);
    auto r = RunProgram(QUOVEL_PROXY_BIN, tc.args);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string("quovel-proxy: ") + tc.says + "\nTry 'quovel-proxy --help'.\n");
  }
}

// SIGHUP (a closed terminal, a stray kill -HUP) changes nothing: it is
// logged, the sessions go on, and a later SIGTERM stops the proxy as usual.
// Without --state-dir an ended proxy would have ended every session.
TEST(ProxyBinary, SIGHUPIsLoggedAndIgnored) {
  ProxyProcess p({"--listen=127.0.0.1:0", "--public-host=127.0.0.1"});
  auto udp = p.WaitFor(R"(listening udp (127\.0\.0\.1:\d+))");
  ASSERT_FALSE(udp.empty()) << p.err();
  QuovelSock q(udp[1]);
  q.Send(SessionRequest());
  Response r;
  ASSERT_TRUE(q.Recv(&r));
  quovel::proto::NewSessionResponse ns;
  ASSERT_TRUE(ns.ParseFromString(r.message()));

  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::kill(p.pid(), SIGHUP), 0);
    ASSERT_FALSE(p.WaitFor(R"((received SIGHUP; ignored \(SIGTERM or SIGINT stop the proxy, )"
                           R"(SIGUSR2 drains it\)\n[\s\S]*){)" +
                           std::to_string(i + 1) + "}")
                     .empty())
        << p.err();
  }
  // The session still relays both ways.
  MoshClient mosh;
  mosh.SendTo(static_cast<int>(ns.client_addr().port()), "after SIGHUP");
  ASSERT_TRUE(q.Recv(&r)) << p.err();
  quovel::proto::ProxyDataResponse d;
  ASSERT_TRUE(d.ParseFromString(r.message()));
  EXPECT_EQ(d.message(), "after SIGHUP");
  const std::string back = "and back";
  q.Send(DataRequest(ns.session_token(), &back));
  std::string got;
  ASSERT_TRUE(mosh.Recv(&got)) << p.err();
  EXPECT_EQ(got, back);
  EXPECT_EQ(p.err().find("closed ("), std::string::npos) << p.err();

  EXPECT_EQ(p.Stop(SIGTERM), 0) << p.err();
  EXPECT_NE(p.err().find("closed (proxy shutting down)"), std::string::npos) << p.err();
}

// With few descriptors, sessions stop short of the limit with a clear
// refusal on both transports, while the sessions already open go on and the
// gRPC listener still takes connections.
TEST(ProxyBinary, OutOfDescriptorsIsRefusedClearlyAndTheProxyGoesOn) {
  const int low = FreePortRange(200);
  ProxyProcess p({"--listen=127.0.0.1:0", "--grpc-listen=127.0.0.1:0", "--public-host=127.0.0.1",
                  "--public-ports=" + std::to_string(low) + "-" + std::to_string(low + 199),
                  "--max-sessions=0", "--max-sessions-per-source=0", "--session-rate=0"},
                 96);
  ASSERT_FALSE(p.WaitFor(R"(file descriptor limit 96, sessions leave 16 free)").empty())
      << p.err();
  auto udp = p.WaitFor(R"(listening udp (127\.0\.0\.1:\d+))");
  ASSERT_FALSE(udp.empty()) << p.err();
  auto grpcPort = p.WaitFor(R"(listening grpc 127\.0\.0\.1:(\d+))");
  ASSERT_FALSE(grpcPort.empty()) << p.err();
  const std::string grpcTarget = "127.0.0.1:" + grpcPort[1];

  // A datagram session that must live through it all.
  QuovelSock q(udp[1]);
  q.Send(SessionRequest());
  Response r;
  ASSERT_TRUE(q.Recv(&r));
  ASSERT_EQ(quovel::proto::GetType(r), Response::NEW_SESSION);
  quovel::proto::NewSessionResponse kept;
  ASSERT_TRUE(kept.ParseFromString(r.message()));

  // gRPC sessions until the proxy says no.
  auto stub = quovel::proto::Quovel::NewStub(PlainChannel(grpcTarget));
  std::vector<std::string> tokens;
  grpc::Status refused;
  for (int i = 0; i < 150; ++i) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    quovel::proto::NewSessionResponse ns;
    grpc::Status s = stub->NewSession(&ctx, quovel::proto::NewSessionRequest(), &ns);
    if (!s.ok()) {
      refused = s;
      break;
    }
    tokens.push_back(ns.session_token());
  }
  ASSERT_FALSE(refused.ok()) << "150 sessions under a limit of 96 descriptors";
  EXPECT_GT(tokens.size(), 20u);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.error_message(), "proxy server is out of file descriptors");
  EXPECT_FALSE(p.WaitFor(R"(session request from 127\.0\.0\.1:\d+ refused: )"
                         R"(proxy server is out of file descriptors \(limit 96, the last 16 kept free\))")
                   .empty())
      << p.err();

  // The datagram transport says the same.
  QuovelSock q2(udp[1]);
  q2.Send(SessionRequest());
  ASSERT_TRUE(q2.Recv(&r));
  ASSERT_EQ(quovel::proto::GetType(r), Response::ERROR);
  quovel::proto::ErrorResponse er;
  ASSERT_TRUE(er.ParseFromString(r.message()));
  EXPECT_EQ(er.message(), "proxy server is out of file descriptors");
  EXPECT_EQ(er.retry_after_seconds(), 0u);

  // A new gRPC connection is still accepted and answered.
  {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
    auto fresh = quovel::proto::Quovel::NewStub(PlainChannel(grpcTarget, args));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    quovel::proto::NewSessionResponse ns;
    grpc::Status s = fresh->NewSession(&ctx, quovel::proto::NewSessionRequest(), &ns);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << s.error_message();
  }

  // The sessions already open still carry datagrams both ways.
  MoshClient mosh;
  mosh.SendTo(static_cast<int>(kept.client_addr().port()), "still here");
  ASSERT_TRUE(q.Recv(&r));
  quovel::proto::ProxyDataResponse d;
  ASSERT_TRUE(d.ParseFromString(r.message()));
  EXPECT_EQ(d.message(), "still here");
  std::string back = "and back";
  q.Send(DataRequest(kept.session_token(), &back));
  std::string got;
  ASSERT_TRUE(mosh.Recv(&got));
  EXPECT_EQ(got, back);
  TestStream st(stub.get(), &tokens.front());
  EXPECT_EQ(st.WaitHeaders(), std::optional<bool>(true));

  // Closing sessions makes room again.
  for (size_t i = 1; i < 4; ++i) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    quovel::proto::CloseSessionRequest req;
    req.set_session_token(tokens[i]);
    quovel::proto::CloseSessionResponse resp;
    ASSERT_TRUE(stub->CloseSession(&ctx, req, &resp).ok());
  }
  q2.Send(SessionRequest());
  ASSERT_TRUE(q2.Recv(&r));
  EXPECT_EQ(quovel::proto::GetType(r), Response::NEW_SESSION);

  EXPECT_EQ(p.Stop(SIGTERM), 0) << p.err();
  auto refusedCount = p.WaitFor(R"(stopped: .* refused_descriptors=(\d+))");
  ASSERT_FALSE(refusedCount.empty()) << p.err();
  EXPECT_GE(std::stoi(refusedCount[1]), 3);
}

}  // namespace
