#include "helper/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"

namespace quovel::helper {

LineReader::LineReader(int fd) : fd_(fd), buf_(kMaxLine) {}

bool LineReader::Next(std::string* line) {
  if (done_) return false;
  size_t scanned = start_;  // bytes before this hold no line feed
  for (;;) {
    const char* base = buf_.data();
    if (const void* lf = std::memchr(base + scanned, '\n', end_ - scanned)) {
      size_t at = static_cast<size_t>(static_cast<const char*>(lf) - base);
      size_t len = at - start_;
      if (len > 0 && base[at - 1] == '\r') --len;
      line->assign(base + start_, len);
      start_ = at + 1;
      return true;
    }
    scanned = end_;
    if (eof_) {
      done_ = true;
      if (end_ == start_) return false;
      line->assign(base + start_, end_ - start_);
      start_ = end_;
      return true;
    }
    // The pending part of the line fills the whole buffer and has no line
    // end yet: it cannot fit with one.
    if (end_ - start_ == buf_.size()) {
      done_ = true;
      endReason_ = "too long";
      return false;
    }
    if (end_ == buf_.size()) {  // make room at the back
      std::memmove(buf_.data(), base + start_, end_ - start_);
      end_ -= start_;
      scanned -= start_;
      start_ = 0;
    }
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      done_ = true;
      endReason_ = quovel::ErrnoText(errno);
      return false;
    }
    if (n == 0) {
      eof_ = true;
      continue;
    }
    end_ += static_cast<size_t>(n);
  }
}

}  // namespace quovel::helper
