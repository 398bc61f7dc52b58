/*
 * Reads until end of file instead of trusting a reported size, which is zero for many /proc files.
 */
#include "proxy/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace quovel::proxy {

Err ReadFile(const std::string& path, std::string* out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    int e = errno;
    return Err::Sys(e, "open " + path + ": " + ErrnoText(e));
  }
  // A failed open leaves *out untouched; a failed read leaves the part read so far.
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      return Err::Sys(e, "read " + path + ": " + ErrnoText(e));
    }
    if (n == 0) return {};
    out->append(buf, static_cast<size_t>(n));
  }
}

}  // namespace quovel::proxy
