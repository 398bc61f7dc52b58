/*
 * Ties a proxy server's life to an object in the test process, on loopback ports that the target
 * methods read back from the running server.
 */
#include "tests/support/in_process_proxy.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quovel::test {

proxy::Options BaseOptions() {
  proxy::Options o;
  o.listen = "127.0.0.1:0";
  o.sessionRate = 0;
  o.maxSessionsPerSource = 0;
  o.statsInterval = std::chrono::milliseconds(0);
  return o;
}

proxy::Options GRPCOnlyOptions() {
  proxy::Options o = BaseOptions();
  o.listen.clear();
  o.grpcListen = "127.0.0.1:0";
  return o;
}

Proxy::Proxy(proxy::Options o) : server_(std::move(o)) {
  Err e = server_.Start();
  // Records a failure without ending the test, so callers check ok() before they use the targets.
  EXPECT_FALSE(e) << e.Text();
  ok_ = !e;
}

Proxy::~Proxy() { server_.Stop(); }

std::string Proxy::UDPTarget() { return server_.UDPAddr().String(); }

std::string Proxy::GRPCTarget() { return "127.0.0.1:" + std::to_string(server_.GRPCPort()); }

}  // namespace quovel::test
