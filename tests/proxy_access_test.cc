// Who may open sessions on the real quovel-proxy program: --allow over both
// transports (refused sources get a clear answer, the counter and one log
// line; allowed ones, IPv4-mapped peers included, get sessions) and mutual
// TLS on gRPC (--tls-client-ca: quovel without a client certificate, or
// with one from another CA, fails with status 1 and leaves no session).
// Real processes only: quovel-proxy, quovel, curl and openssl. The full
// Mosh session with a client certificate is in e2e_session_test.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "proto/readers.h"
#include "tests/support/mosh_client_socket.h"
#include "tests/support/prom_text.h"
#include "tests/support/proxy_grpc_client.h"
#include "tests/support/proxy_process.h"
#include "tests/support/quovel_socket.h"
#include "tests/support/request_envelopes.h"
#include "tests/support/run_program.h"
#include "tests/support/subreaper.h"
#include "tests/support/test_pki.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace quovel::test;
using namespace std::chrono_literals;
using quovel::proto::ErrorResponse;
using quovel::proto::NewSessionResponse;
using quovel::proto::Quovel;
using quovel::proto::Response;

const std::string kNotAllowed = "proxy server does not allow sessions from 127.0.0.1";

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t i = text.find(part); i != std::string::npos; i = text.find(part, i + 1)) ++n;
  return n;
}

// The counters of the proxy's "stopped: ..." line after it ended.
std::string stopLine(ProxyProcess& p) {
  EXPECT_EQ(p.Stop(SIGTERM), 0) << p.err();
  std::smatch m;
  const std::string err = p.err();
  if (!std::regex_search(err, m, std::regex("stopped: (.*)\n"))) {
    ADD_FAILURE() << "no stop line:\n" << err;
    return "";
  }
  return m[1];
}

grpc::Status newSession(const std::string& target, NewSessionResponse* resp) {
  auto stub = Quovel::NewStub(PlainChannel(target));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  return stub->NewSession(&ctx, quovel::proto::NewSessionRequest(), resp);
}

// Should a quovel that a test runs open a session by mistake, the
// mosh-server it starts detaches; as the reaper of its orphans the test
// ends it too.
class ProxyAccess : public ::testing::Test {
 protected:
  void SetUp() override { quovel::test::BecomeSubreaper(); }
  void TearDown() override { quovel::test::KillDescendants(); }
};

// A source outside --allow: over datagrams an ErrorResponse that quovel does
// not retry, over gRPC PERMISSION_DENIED, the same message on both; quovel
// itself ends with status 1 and that message. One log line however many
// requests (a scanner cannot flood the log), the counter in the stop line
// and in the metrics, and no session.
TEST_F(ProxyAccess, SourceOutsideAllowIsRefusedOnBothTransports) {
  ProxyProcess p({"--listen=127.0.0.1:0", "--grpc-listen=127.0.0.1:0",
                  "--metrics-listen=127.0.0.1:0", "--public-host=127.0.0.1",
                  "--allow=10.0.0.0/8", "--allow", "2001:db8::/32,192.0.2.7",
                  "--stats-interval=0"});
  auto udp = p.WaitFor(R"(listening udp (127\.0\.0\.1:\d+))");
  ASSERT_FALSE(udp.empty()) << p.err();
  auto grpcL = p.WaitFor(R"(listening grpc (127\.0\.0\.1:\d+))");
  ASSERT_FALSE(grpcL.empty()) << p.err();
  auto met = p.WaitFor(R"(listening metrics (127\.0\.0\.1:\d+))");
  ASSERT_FALSE(met.empty()) << p.err();
  ASSERT_FALSE(p.WaitFor(R"(sessions allowed from 10\.0\.0\.0/8, 2001:db8::/32, 192\.0\.2\.7/32\n)")
                   .empty())
      << p.err();

  QuovelSock q(udp[1]);
  for (int i = 0; i < 3; ++i) {
    q.Send(SessionRequest());
    Response r;
    ASSERT_TRUE(q.Recv(&r)) << "no answer to request " << i;
    ASSERT_EQ(quovel::proto::GetType(r), Response::ERROR);
    ErrorResponse er;
    ASSERT_TRUE(er.ParseFromString(r.message()));
    EXPECT_EQ(er.code(), ErrorResponse::UNKNOWN);
    EXPECT_EQ(er.retry_after_seconds(), 0u);
    EXPECT_EQ(er.message(), kNotAllowed);
  }
  for (int i = 0; i < 2; ++i) {
    NewSessionResponse resp;
    grpc::Status s = newSession(grpcL[1], &resp);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(s.error_message(), kNotAllowed);
    EXPECT_EQ(resp.session_token(), "");
  }

  // quovel's own view: status 1 before any mosh-server, with the message.
  ProgramResult viaUDP =
      RunProgram(QUOVEL_BIN, {"-server=udp://" + udp[1], "-detach=false"}, 30);
  EXPECT_TRUE(viaUDP.exited);
  EXPECT_EQ(viaUDP.status, 1) << viaUDP.err;
  EXPECT_NE(viaUDP.err.find("Got an error from the server: " + kNotAllowed + "\n"),
            std::string::npos)
      << viaUDP.err;
  ProgramResult viaGRPC =
      RunProgram(QUOVEL_BIN, {"-server=grpc://" + grpcL[1], "-detach=false"}, 30);
  EXPECT_TRUE(viaGRPC.exited);
  EXPECT_EQ(viaGRPC.status, 1) << viaGRPC.err;
  EXPECT_NE(viaGRPC.err.find("gRPC NewSession failed: rpc error: code = PermissionDenied desc = " +
                             kNotAllowed + "\n"),
            std::string::npos)
      << viaGRPC.err;

  // The metrics count every refusal under its own reason.
  ProgramResult curl = RunProgram("/usr/bin/curl", {"-sS", "http://" + met[1] + "/metrics"}, 20);
  ASSERT_TRUE(curl.exited && curl.status == 0) << curl.err;
  quovel::test::PromPage page;
  ASSERT_EQ(quovel::test::ParsePromText(curl.out, &page), "") << curl.out;
  EXPECT_EQ(page.samples[R"(quovel_proxy_sessions_refused_total{reason="not_allowed"})"], 7);
  EXPECT_EQ(page.samples[R"(quovel_proxy_sessions_refused_total{reason="rate"})"], 0);
  EXPECT_EQ(page.samples["quovel_proxy_sessions_opened_total"], 0);

  const std::string counters = stopLine(p);
  EXPECT_NE(counters.find("opened=0 "), std::string::npos) << counters;
  EXPECT_NE(counters.find(" refused_rate=0 refused_limit=0 "), std::string::npos) << counters;
  EXPECT_NE(counters.find(" refused_not_allowed=7"), std::string::npos) << counters;
  // Seven refusals within the interval, one line.
  EXPECT_EQ(countOf(p.err(), "refused: source not in --allow"), 1u) << p.err();
  EXPECT_TRUE(std::regex_search(
      p.err(), std::regex(R"(session request from 127\.0\.0\.1:\d+ refused: source not in --allow\n)")))
      << p.err();
}

// Sources inside --allow get sessions over both transports, also when the
// proxy listens on an IPv6 socket and sees an IPv4 client as ::ffff:127.0.0.1.
// Datagrams of an open session are not checked against the list.
TEST_F(ProxyAccess, SourcesInsideAllowOpenSessions) {
  for (const char* listenHost : {"127.0.0.1", "[::]"}) {
    SCOPED_TRACE(listenHost);
    const std::string h = listenHost;
    ProxyProcess p({"--listen=" + h + ":0", "--grpc-listen=" + h + ":0",
                    "--public-host=127.0.0.1", "--allow=10.0.0.0/8,127.0.0.0/8",
                    "--stats-interval=0", "-v"});
    auto udp = p.WaitFor(R"(listening udp \S+:(\d+))");
    ASSERT_FALSE(udp.empty()) << p.err();
    auto grpcL = p.WaitFor(R"(listening grpc \S+:(\d+))");
    ASSERT_FALSE(grpcL.empty()) << p.err();
    ASSERT_FALSE(p.WaitFor("public host").empty()) << p.err();

    QuovelSock q("127.0.0.1:" + udp[1]);
    q.Send(SessionRequest());
    Response r;
    ASSERT_TRUE(q.Recv(&r));
    ASSERT_EQ(quovel::proto::GetType(r), Response::NEW_SESSION);
    NewSessionResponse ns;
    ASSERT_TRUE(ns.ParseFromString(r.message()));
    // Its datagrams go through.
    MoshClient mosh;
    mosh.SendTo(static_cast<int>(ns.client_addr().port()), "hello");
    ASSERT_TRUE(q.Recv(&r));
    EXPECT_EQ(quovel::proto::GetType(r), Response::PROXY_DATA);

    NewSessionResponse gs;
    grpc::Status s = newSession("127.0.0.1:" + grpcL[1], &gs);
    EXPECT_TRUE(s.ok()) << s.error_message();
    EXPECT_NE(gs.session_token(), "");

    if (h == "[::]") {
      // The case this loop is for: the IPv4 client seen as a mapped address.
      EXPECT_FALSE(p.WaitFor(R"(opened for \[::ffff:127\.0\.0\.1\]:\d+ via udp)").empty())
          << p.err();
    }
    const std::string counters = stopLine(p);
    EXPECT_NE(counters.find("opened=2 "), std::string::npos) << counters;
    EXPECT_NE(counters.find(" refused_not_allowed=0"), std::string::npos) << counters;
    EXPECT_EQ(p.err().find("not in --allow"), std::string::npos) << p.err();
  }
}

// Bad --allow values and --tls-client-ca files end the program at start
// with a clear message: option errors with status 2, unreadable files
// with status 1.
TEST_F(ProxyAccess, BadAllowAndClientCAAreRefusedAtStart) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string notPEM = dir.path() + "/not.pem";
  std::ofstream(notPEM) << "not a certificate\n";
  quovel::test::TestPKI pki;
  ASSERT_EQ(quovel::test::MakeTestPKI(dir.path(), &pki), "");
  const std::vector<std::string> tls = {"--grpc-listen=127.0.0.1:0", "--public-host=127.0.0.1",
                                        "--tls-cert=" + pki.serverCert,
                                        "--tls-key=" + pki.serverKey};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> a = tls;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the whole standard error, or what it contains for status 1
  } cases[] = {
      {{"--listen=127.0.0.1:0", "--allow=10.0.0.0/40"}, 2,
       "quovel-proxy: invalid value \"10.0.0.0/40\" for --allow: bad prefix length in "
       "\"10.0.0.0/40\": want 0 to 32\nTry 'quovel-proxy --help'.\n"},
      {{"--listen=127.0.0.1:0", "--allow=10.0.0.0/8,,::1"}, 2,
       "quovel-proxy: invalid value \"10.0.0.0/8,,::1\" for --allow: empty network in "
       "\"10.0.0.0/8,,::1\"\nTry 'quovel-proxy --help'.\n"},
      {{"--listen=127.0.0.1:0", "--allow=intranet"}, 2,
       "quovel-proxy: invalid value \"intranet\" for --allow: \"intranet\" is not an IP address "
       "or network (CIDR)\nTry 'quovel-proxy --help'.\n"},
      {{"--grpc-listen=127.0.0.1:0", "--tls-client-ca=" + pki.caCert}, 2,
       "quovel-proxy: --tls-client-ca needs --tls-cert and --tls-key\n"
       "Try 'quovel-proxy --help'.\n"},
      {with({"--tls-client-ca=" + dir.path() + "/missing.pem"}), 1,
       "quovel-proxy: --tls-client-ca: open " + dir.path() +
           "/missing.pem: no such file or directory\n"},
      {with({"--tls-client-ca=" + notPEM}), 1,
       "quovel-proxy: --tls-client-ca: no PEM certificate in " + notPEM + "\n"},
  };
  for (const Case& c : cases) {
    ProgramResult r = RunProgram(QUOVEL_PROXY_BIN, c.args, 30);
    SCOPED_TRACE(c.args.back());
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 2) {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
  }
}

// --tls-client-ca: the handshake needs a client certificate that the CA
// signed. quovel without one, or with one from another CA, fails with
// status 1 and a diagnostic that says so (-insecure only skips the check of
// the proxy's certificate); the proxy never sees a session request.
TEST_F(ProxyAccess, ClientCertificateIsRequiredWithClientCA) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  quovel::test::TestPKI pki;
  ASSERT_EQ(quovel::test::MakeTestPKI(dir.path(), &pki), "");
  ProxyProcess p({"--grpc-listen=127.0.0.1:0", "--public-host=127.0.0.1",
                  "--tls-cert=" + pki.serverCert, "--tls-key=" + pki.serverKey,
                  "--tls-client-ca=" + pki.caCert, "--stats-interval=0", "-v"});
  auto grpcL = p.WaitFor(R"(listening grpcs (127\.0\.0\.1:\d+))");
  ASSERT_FALSE(grpcL.empty()) << p.err();
  ASSERT_FALSE(p.WaitFor("gRPC clients need a certificate signed by a CA in " + pki.caCert).empty())
      << p.err();
  const std::string target = "-server=grpcs://" + grpcL[1];

  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"no client certificate", {target, "-insecure", "-detach=false"}},
      {"certificate from another CA",
       {target, "-insecure", "-detach=false", "-tls-cert=" + pki.strangerCert,
        "-tls-key=" + pki.strangerKey}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramResult r = RunProgram(QUOVEL_BIN, c.args, 40);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("gRPC NewSession failed: rpc error: code = Unavailable desc = "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("mosh-server"), std::string::npos) << r.err;
  }
  const std::string counters = stopLine(p);
  EXPECT_NE(counters.find("opened=0 closed=0 "), std::string::npos) << counters;
  EXPECT_EQ(p.err().find("opened for"), std::string::npos) << p.err();
}

}  // namespace
