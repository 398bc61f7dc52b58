#include "base/log.h"

#include <grpc/support/log.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace quovel::log {
namespace {

std::atomic<int> gFd{2};
std::mutex gSinkMu;
std::function<void(std::string_view)> gSink;  // guarded by gSinkMu
std::atomic<bool> gHasSink{false};

void grpcLog(gpr_log_func_args* args) {
  // gRPC's own lines: keep them, but as our diagnostics, not raw.
  std::string line = "grpc: ";
  line += gpr_log_severity_string(args->severity);
  line += ' ';
  line += args->message ? args->message : "";
  Print(line);
}

}  // namespace

std::string Prefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Print(std::string_view msg) {
  std::string line = Prefix();
  line += msg;
  if (line.empty() || line.back() != '\n') line += '\n';
  if (gHasSink.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lk(gSinkMu);
    if (gSink) {
      gSink(line);
      return;
    }
  }
  // One writer at a time: concurrent writes to a regular file through
  // separate descriptors can overwrite each other's lines.
  static std::mutex writeMu;
  std::lock_guard<std::mutex> lk(writeMu);
  WriteAll(gFd.load(std::memory_order_relaxed), line);
}

void Fatal(std::string_view msg) {
  Print(msg);
  std::fflush(nullptr);
  ::_exit(1);
}

void SetOutput(int fd) { gFd.store(fd, std::memory_order_relaxed); }

void SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lk(gSinkMu);
  gSink = std::move(sink);
  gHasSink.store(static_cast<bool>(gSink), std::memory_order_release);
}

void Notice(std::string_view text) {
  if (gHasSink.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lk(gSinkMu);
    if (gSink) {
      gSink(text);
      return;
    }
  }
  WriteAll(2, text);
}

void RouteGrpcLogs() { gpr_set_log_function(grpcLog); }

}  // namespace quovel::log
