// A small file system that a test can fill and empty again: a tmpfs of a
// given size mounted on a directory in a mount namespace of its own (kept
// by a process that sleeps there), so that the rest of the machine never
// sees it. Programs run inside through nsenter; the test reaches the files
// through /proc/PID/root. Needs root (or CAP_SYS_ADMIN).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/proxy_process.h"

namespace quovel::test {

class SmallFs {
 public:
  // Mounts a tmpfs of `kib` KiB on `dir` (an existing directory) in a new
  // mount namespace. Check Ok() before use.
  SmallFs(const std::string& dir, int kib);
  ~SmallFs();
  SmallFs(const SmallFs&) = delete;
  SmallFs& operator=(const SmallFs&) = delete;

  // Whether the file system is there; if not, why.
  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }

  // The path, seen from this process, of `rel` inside the file system.
  std::string Path(const std::string& rel) const;
  // The command line that runs `argv` inside the namespace.
  std::vector<std::string> Inside(const std::vector<std::string>& argv) const;

  // Takes every free byte (a file "filler" grows until the file system
  // says it is full); Free gives them back.
  void Fill();
  void Free();

 private:
  std::string dir_;
  std::unique_ptr<ProxyProcess> holder_;
  std::string error_;
};

}  // namespace quovel::test
