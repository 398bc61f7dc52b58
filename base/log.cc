#include "base/log.h"

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace quovel::log {
namespace {

std::atomic<int> gFd{2};

// The sink of SetSink. Made once and never destroyed: gRPC's threads may
// still log while the process ends.
struct Sink {
  absl::Mutex mu;
  std::function<void(std::string_view)> fn ABSL_GUARDED_BY(mu);
};
Sink& sink() {
  static Sink* s = new Sink();
  return *s;
}
std::atomic<bool> gHasSink{false};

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
    Sink& s = sink();
    absl::MutexLock lk(&s.mu);
    if (s.fn) {
      s.fn(line);
      return;
    }
  }
  // One writer at a time: concurrent writes to a regular file through
  // separate descriptors can overwrite each other's lines.
  static absl::Mutex* writeMu = new absl::Mutex();  // never destroyed, as the sink
  absl::MutexLock lk(writeMu);
  WriteAll(gFd.load(std::memory_order_relaxed), line);
}

void Fatal(std::string_view msg) {
  Print(msg);
  std::fflush(nullptr);
  ::_exit(1);
}

void SetOutput(int fd) { gFd.store(fd, std::memory_order_relaxed); }

void SetSink(std::function<void(std::string_view)> fn) {
  Sink& s = sink();
  absl::MutexLock lk(&s.mu);
  s.fn = std::move(fn);
  gHasSink.store(static_cast<bool>(s.fn), std::memory_order_release);
}

void Notice(std::string_view text) {
  if (gHasSink.load(std::memory_order_acquire)) {
    Sink& s = sink();
    absl::MutexLock lk(&s.mu);
    if (s.fn) {
      s.fn(text);
      return;
    }
  }
  WriteAll(2, text);
}

}  // namespace quovel::log
