// The quovel-proxy program itself: options, startup lines a script can read,
// serving, and a clean shutdown on SIGTERM/SIGINT with a summary.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/proxy_test_util.h"
#include "tests/support/proxy_process.h"
#include "tests/support/run_program.h"

namespace {

using namespace proxytest;
using quovel::testing::ProxyProcess;

TEST(ProxyBinary, HelpAndBadOptions) {
  auto help = quovel::testing::RunProgram(QUOVEL_PROXY_BIN, {"--help"});
  EXPECT_TRUE(help.exited);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--grpc-listen"), std::string::npos);

  auto bad = quovel::testing::RunProgram(QUOVEL_PROXY_BIN, {"--listen=127.0.0.1:0", "--nope"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("unknown option --nope"), std::string::npos) << bad.err;

  // A public host that does not resolve is refused at start.
  auto unresolved = quovel::testing::RunProgram(
      QUOVEL_PROXY_BIN, {"--listen=127.0.0.1:0", "--public-host=no-such-host.invalid"});
  EXPECT_EQ(unresolved.status, 1);
  EXPECT_NE(unresolved.err.find("cannot resolve public host"), std::string::npos)
      << unresolved.err;

  auto wildcard = quovel::testing::RunProgram(QUOVEL_PROXY_BIN, {"--listen=0.0.0.0:0"});
  EXPECT_EQ(wildcard.status, 1);
  EXPECT_NE(wildcard.err.find("--public-host"), std::string::npos) << wildcard.err;
}

TEST(ProxyBinary, ServesAndShutsDownCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    ProxyProcess p(QUOVEL_PROXY_BIN, {"--listen", "127.0.0.1:0", "--grpc-listen=127.0.0.1:0",
                                      "--public-host=localhost"});
    auto udp = p.WaitFor(R"(listening udp (127\.0\.0\.1:\d+))");
    ASSERT_FALSE(udp.empty()) << p.err();
    auto grpcLine = p.WaitFor(R"(listening grpc 127\.0\.0\.1:\d+)");
    ASSERT_FALSE(grpcLine.empty()) << p.err();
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

    EXPECT_EQ(p.Stop(sig), 0) << p.err();
    // quovel hears that the session is over.
    ASSERT_TRUE(q.Recv(&r));
    EXPECT_EQ(quovel::proto::GetType(r), Response::CLOSE_SESSION);
    EXPECT_NE(p.err().find("closed (proxy shutting down)"), std::string::npos) << p.err();
    EXPECT_NE(p.err().find("stopped: opened=1 closed=1"), std::string::npos) << p.err();
    EXPECT_EQ(p.err().find(ns.session_token().substr(ns.session_token().find('.') + 1)),
              std::string::npos)
        << "token in the log";
  }
}

}  // namespace
