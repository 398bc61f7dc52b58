#include "helper/grace_period.h"

#include <grpcpp/support/status.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace quovel::helper {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kDefaultRetryWait = std::chrono::seconds(1);
constexpr auto kRetryMargin = std::chrono::seconds(5);

// Reads a decimal integer the way the proxy writes it (optional sign, then
// digits only). False when the text is not such a number or is out of range.
bool parseDecimal(const std::string& text, long long* out) {
  size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (i == text.size()) return false;
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return false;
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE || !end || *end != '\0') return false;
  *out = v;
  return true;
}

}  // namespace

GraceRetry graceRetryDecision(int code, const std::string* retryAfter, Clock::time_point now,
                              Clock::time_point deadline) {
  GraceRetry g;
  g.deadline = deadline;
  if (code != static_cast<int>(grpc::StatusCode::UNAVAILABLE) || !retryAfter || now >= deadline) {
    return g;
  }
  g.retry = true;
  g.wait = kDefaultRetryWait;
  long long secs = 0;
  if (parseDecimal(*retryAfter, &secs) && secs >= 1) {
    // A wait beyond a century is as good as endless; cutting it there keeps
    // the clock arithmetic from overflowing.
    constexpr long long kMaxSecs = 100LL * 365 * 24 * 3600;
    g.wait = std::chrono::seconds(std::min(secs, kMaxSecs));
    auto pushed = now + g.wait + kRetryMargin;
    if (pushed > deadline) g.deadline = pushed;
  }
  return g;
}

}  // namespace quovel::helper
