// mosh-server's output as RunMoshServer reads it: the line reader over a
// stream, each line tested against the connect pattern and the detached-pid
// pattern.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "helper/line_reader.h"
#include "helper/mosh_patterns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Compiled on the first input and kept for the life of the process.
  static std::unique_ptr<RE2> connect = quovel::helper::compileConnectRegex();
  int fd = memfd_create("fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  // A write may take only part of the data, so each pass goes on from `off`; an empty input skips
  // the loop and leaves the file empty.
  for (size_t off = 0; off < size;) {
    ssize_t n = ::write(fd, data + off, size - off);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  quovel::helper::LineReader lr(fd);
  std::string line;
  size_t total = 0;
  while (lr.Next(&line)) {
    total += line.size();
    if (line.size() >= quovel::helper::LineReader::kMaxLine) std::abort();
    std::string port, key;
    if (quovel::helper::matchConnectLine(*connect, line, &port, &key)) {
      if (key.size() != 22 || port.empty()) std::abort();
    }
    std::string pid;
    if (RE2::PartialMatch(line, quovel::helper::detachedPIDRegex(), &pid) && pid.empty())
      std::abort();
  }
  // Lines are pieces of the input: the five bytes "ab\ncd" may yield five at most, and more would
  // mean some were repeated or made up.
  if (total > size) std::abort();
  ::close(fd);
  return 0;
}
