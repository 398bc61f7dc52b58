/*
 * Collects log lines through the logger's sink, both one by one and as one joined text. The sink
 * appends under mu_, and the readers and waiters take the same lock, so lines may come from other
 * threads. Messages and Starting work on lines stripped of their time prefix, the other searches
 * on the text as written.
 */
#include "tests/support/log_capture.h"

#include <regex>

#include "base/log.h"

namespace quovel::test {

namespace {

// A line without the date and time prefix of diagnostics and without its
// line feed.
std::string messageOf(const std::string& line) {
  // Static, so the pattern is compiled only once.
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::smatch m;
  std::string out = std::regex_search(line, m, prefix) ? std::string(m.suffix()) : line;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// substr stops at the end of s, so a lead longer than s compares unequal.
bool startsWith(std::string_view s, std::string_view lead) { return s.substr(0, lead.size()) == lead; }

}  // namespace

LogCapture::LogCapture() {
  quovel::log::SetSink([this](std::string_view line) {
    absl::MutexLock lk(&mu_);
    lines_.emplace_back(line);
    text_ += line;
  });
}

// The sink holds a pointer to this object, so it must be removed before the members go.
LogCapture::~LogCapture() { quovel::log::SetSink(nullptr); }

std::vector<std::string> LogCapture::Lines() const {
  absl::MutexLock lk(&mu_);
  return lines_;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  // Lines returns a copy, so the regex work runs without holding up the logger.
  for (const std::string& l : Lines()) out.push_back(messageOf(l));
  return out;
}

bool LogCapture::Has(std::string_view part) const {
  absl::MutexLock lk(&mu_);
  return hasLocked(part);
}

std::vector<std::string> LogCapture::Containing(std::string_view part) const {
  std::vector<std::string> out;
  for (const std::string& l : Lines()) {
    if (l.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

std::vector<std::string> LogCapture::Starting(std::string_view lead) const {
  std::vector<std::string> out;
  for (const std::string& m : Messages()) {
    if (startsWith(m, lead)) out.push_back(m);
  }
  return out;
}

bool LogCapture::WaitFor(std::string_view part, std::chrono::milliseconds limit) const {
  absl::MutexLock lk(&mu_);
  // The mutex evaluates this with mu_ held, which the static analysis cannot see.
  auto has = [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return hasLocked(part); };
  // Waiting releases mu_, so the sink can append; the condition is then tested again.
  return mu_.AwaitWithTimeout(absl::Condition(&has), absl::FromChrono(limit));
}

bool LogCapture::WaitForLines(std::string_view lead, size_t n,
                              std::chrono::milliseconds limit) const {
  absl::MutexLock lk(&mu_);
  auto enough = [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return countStartingLocked(lead) >= n; };
  return mu_.AwaitWithTimeout(absl::Condition(&enough), absl::FromChrono(limit));
}

bool LogCapture::hasLocked(std::string_view part) const {
  // Searches the joined text, so a part may span two lines.
  return text_.find(part) != std::string::npos;
}

size_t LogCapture::countStartingLocked(std::string_view lead) const {
  size_t n = 0;
  for (const std::string& l : lines_) n += startsWith(messageOf(l), lead);
  return n;
}

}  // namespace quovel::test
