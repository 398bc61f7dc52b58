// Reads a descriptor line by line, as mosh-server's output streams are read:
// a line ends at a line feed, a carriage return just before the line feed is
// dropped, and a last line without a line feed still counts. A line may hold
// at most kMaxLine bytes counting its line end; a longer one ends the reading
// as the end of the stream would.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quovel::helper {

class LineReader {
 public:
  static constexpr size_t kMaxLine = 64 * 1024;

  // Reads from `fd`, which stays owned by the caller.
  explicit LineReader(int fd);

  // The next line, without its line end. False once the stream has ended, a
  // read has failed or a line was too long; every later call is false too.
  bool Next(std::string* line);

  // Why the reading ended: "" (end of stream or still reading), "too long",
  // or the read error's text.
  const std::string& EndReason() const { return endReason_; }

 private:
  int fd_;
  std::vector<char> buf_;  // holds at most kMaxLine bytes
  size_t start_ = 0;       // first unread byte
  size_t end_ = 0;         // one past the last byte read
  bool eof_ = false;
  bool done_ = false;
  std::string endReason_;
};

}  // namespace quovel::helper
