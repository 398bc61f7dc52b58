#include "tests/support/supervisor_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/log.h"
#include "helper/grpc_conn.h"

namespace grpctest {

LogLines::LogLines() {
  quovel::log::SetSink([this](std::string_view line) {
    std::string l(line);
    // "YYYY/MM/DD HH:MM:SS " prefix on diagnostics.
    if (l.size() >= 20 && l[4] == '/' && l[7] == '/' && l[13] == ':' && l[16] == ':') {
      l = l.substr(20);
    }
    if (!l.empty() && l.back() == '\n') l.pop_back();
    {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.push_back(std::move(l));
    }
    cv_.notify_all();
  });
}

LogLines::~LogLines() { quovel::log::SetSink(nullptr); }

std::vector<std::string> LogLines::All() const {
  std::lock_guard<std::mutex> lk(mu_);
  return lines_;
}

std::vector<std::string> LogLines::Starting(const std::string& lead) const {
  std::vector<std::string> out;
  for (auto& l : All()) {
    if (l.compare(0, lead.size(), lead) == 0) out.push_back(l);
  }
  return out;
}

bool LogLines::WaitFor(const std::string& lead, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    size_t c = 0;
    for (auto& l : lines_) c += l.compare(0, lead.size(), lead) == 0;
    return c >= n;
  });
}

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
    h.RunGRPCSupervisor(ctx, localSocket);
    returned->store(true);
  });
}

bool SupervisorHarness::SupervisorReturned() const { return returned_->load(); }

bool SupervisorHarness::CancelAndWait(std::chrono::milliseconds timeout) {
  cancel();
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!returned_->load() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return returned_->load();
}

SupervisorHarness::~SupervisorHarness() {
  // As RunMoshServer ends: the local socket and the connection first, then
  // the run's context.
  localSocket->Close();
  if (h.grpcConn) h.grpcConn->Close();
  if (h.streamCancel) h.streamCancel();
  cancel();
  if (supervisor_.joinable()) supervisor_.join();
  mosh->Close();
  srv.Shutdown();
}

void SupervisorHarness::MoshSend(const std::string& bytes) {
  quovel::Err err = mosh->WriteTo(bytes.data(), bytes.size(), localSocket->LocalAddr());
  if (err) ADD_FAILURE() << "mosh send: " << err.Text();
}

bool SupervisorHarness::MoshRecv(std::string* out, std::chrono::milliseconds timeout) {
  mosh->SetReadTimeout(timeout);
  char buf[4096];
  size_t n = 0;
  quovel::net::UDPAddr from;
  if (mosh->ReadFrom(buf, sizeof buf, &n, &from)) return false;
  out->assign(buf, n);
  return true;
}

double parseLoggedSeconds(const std::string& text) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  std::string unit(end);
  if (unit == "s") return v;
  if (unit == "ms") return v / 1e3;
  if (unit == "\xc2\xb5s") return v / 1e6;
  if (unit == "ns") return v / 1e9;
  return -1;
}

}  // namespace grpctest
