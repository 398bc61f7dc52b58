// The gRPC library's log lines, once routed, come out as the logger's own
// lines: date-and-time prefix, "grpc: ", the severity letter, the message.
#include <grpc/grpc.h>
#include <grpc/support/log.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "net/grpc_log.h"

namespace {

namespace log = quovel::log;

TEST(GrpcLog, LibraryLinesGoThroughTheLogger) {
  std::vector<std::string> got;
  log::SetSink([&](std::string_view l) { got.emplace_back(l); });
  // As the programs do: routed first, then the library starts (it logs
  // nothing before).
  quovel::net::RouteGrpcLogs();
  grpc_init();
  gpr_log(GPR_ERROR, "disk %s after %d tries", "full", 3);
  grpc_shutdown();
  log::SetSink(nullptr);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      got[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} grpc: E disk full after 3 tries\n)")))
      << got[0];
}

}  // namespace
