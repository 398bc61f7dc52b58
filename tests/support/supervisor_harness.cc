#include "tests/support/supervisor_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "helper/grpc_conn.h"
#include "tests/support/wait_until.h"

namespace quovel::test {

SupervisorHarness::SupervisorHarness(bool startSupervisor)
    : returned_(std::make_shared<std::atomic<bool>>(false)) {
  h.Server = "grpc://" + srv.Address();
  quovel::Err err = h.Start();
  if (err) {
    ADD_FAILURE() << "Start: " << err.Text();
    std::abort();
  }
  quovel::net::UDPAddr any;
  if (quovel::net::ResolveUDPAddr("127.0.0.1:0", &any) || quovel::net::UDPConn::Listen(any, &mosh) ||
      quovel::net::UDPConn::Dial(mosh->LocalAddr(), &localSocket)) {
    ADD_FAILURE() << "could not make the local sockets";
    std::abort();
  }
  auto [c, cancelFn] = helper::Context::WithCancel(nullptr);
  ctx = c;
  cancel = cancelFn;
  if (startSupervisor) StartSupervisor();
}

void SupervisorHarness::StartSupervisor() {
  auto returned = returned_;
  supervisor_ = std::thread([this, returned] {
    h.RunGRPCSupervisor(ctx, localSocket, ended);
    returned->store(true);
  });
}

bool SupervisorHarness::SupervisorReturned() const { return returned_->load(); }

bool SupervisorHarness::CancelAndWait(std::chrono::milliseconds timeout) {
  cancel();
  auto returned = returned_;
  return WaitUntil([&] { return returned->load(); }, timeout, std::chrono::milliseconds(2));
}

SupervisorHarness::~SupervisorHarness() {
  // As RunMoshServer ends: the local socket and the connection first, then
  // the run's context.
  // Closing errors change nothing at the end of a test.
  localSocket->Close().Ignore();
  if (h.grpcConn) h.grpcConn->Close();
  if (h.streamCancel) h.streamCancel();
  cancel();
  if (supervisor_.joinable()) supervisor_.join();
  mosh->Close().Ignore();
  srv.Shutdown();
}

void SupervisorHarness::MoshSend(const std::string& bytes) {
  quovel::Err err = mosh->WriteTo(bytes.data(), bytes.size(), localSocket->LocalAddr());
  if (err) ADD_FAILURE() << "mosh send: " << err.Text();
}

bool SupervisorHarness::MoshRecv(std::string* out, std::chrono::milliseconds timeout) {
  if (mosh->SetReadTimeout(timeout)) return false;
  char buf[4096];
  size_t n = 0;
  quovel::net::UDPAddr from;
  if (mosh->ReadFrom(buf, sizeof buf, &n, &from)) return false;
  out->assign(buf, n);
  return true;
}

}  // namespace quovel::test
