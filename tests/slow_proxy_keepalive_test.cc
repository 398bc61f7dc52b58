// quovel's gRPC channel pings every 10 s, also with nothing flowing. The
// proxy must accept that on an idle stream for good: a default gRPC server
// answers with GOAWAY "too_many_pings" after about 50 s.
#include <gtest/gtest.h>

#include "net/grpc_log.h"
#include "tests/support/in_process_proxy.h"
#include "tests/support/log_capture.h"
#include "tests/support/mosh_client_socket.h"
#include "tests/support/proxy_grpc_client.h"

namespace {

using namespace quovel::test;
using namespace std::chrono_literals;
using quovel::proto::NewSessionRequest;
using quovel::proto::NewSessionResponse;
using quovel::proto::Quovel;

TEST(ProxyKeepalive, IdleStreamSurvivesClientPingsEveryTenSeconds) {
  quovel::net::RouteGrpcLogs();
  LogCapture logs;
  Proxy p(GRPCOnlyOptions());
  ASSERT_TRUE(p.ok());

  // The client settings quovel uses.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 3000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  auto stub = Quovel::NewStub(PlainChannel(p.GRPCTarget(), args));

  NewSessionResponse r;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  ASSERT_TRUE(stub->NewSession(&ctx, NewSessionRequest(), &r).ok());
  std::string token = r.session_token();
  TestStream st(stub.get(), &token);
  ASSERT_EQ(st.WaitHeaders(), std::optional<bool>(true));

  auto done = st.WaitDone(65s);
  EXPECT_FALSE(done.has_value()) << "stream ended: " << done->error_code() << " "
                                 << done->error_message();
  EXPECT_FALSE(logs.Has("too_many_pings"));

  // And it still carries data.
  MoshClient mosh;
  mosh.SendTo(static_cast<int>(r.client_addr().port()), "still there");
  std::optional<std::string> got;
  ASSERT_TRUE(st.WaitMessage(&got));
  EXPECT_EQ(got, std::optional<std::string>("still there"));
}

}  // namespace
