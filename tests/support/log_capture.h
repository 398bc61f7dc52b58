// The logger's lines (diagnostics and notices), collected while a
// LogCapture lives, for checks on what the code under test says and does
// not say. Only one capture may live at a time: it takes the logger's sink.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace quovel::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line as the logger wrote it: diagnostics with their date and time
  // prefix and line feed, notices as they were given.
  std::vector<std::string> Lines() const;
  // The lines without the "YYYY/MM/DD HH:MM:SS " prefix of diagnostics and
  // without a final line feed.
  std::vector<std::string> Messages() const;
  // Whether `part` occurs anywhere in what was written.
  bool Has(std::string_view part) const;
  // The lines (as written) that contain `part`.
  std::vector<std::string> Containing(std::string_view part) const;
  // The messages that begin with `lead`.
  std::vector<std::string> Starting(std::string_view lead) const;

  // Waits until `part` occurs in what was written; true when it did.
  bool WaitFor(std::string_view part,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until `n` messages begin with `lead`; true when they did.
  bool WaitForLines(std::string_view lead, size_t n, std::chrono::milliseconds limit) const;

 private:
  bool hasLocked(std::string_view part) const ABSL_SHARED_LOCKS_REQUIRED(mu_);
  size_t countStartingLocked(std::string_view lead) const ABSL_SHARED_LOCKS_REQUIRED(mu_);

  mutable absl::Mutex mu_;
  std::vector<std::string> lines_ ABSL_GUARDED_BY(mu_);
  std::string text_ ABSL_GUARDED_BY(mu_);  // the lines joined
};

}  // namespace quovel::test
