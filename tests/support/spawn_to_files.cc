#include "tests/support/spawn_to_files.h"

#include <fcntl.h>

#include "base/spawn.h"
#include "base/unique_fd.h"

namespace quovel::test {

namespace {

// Opens `path` (relative to `dir` when that is given) for the child's
// output, numbered 3 or more; empty when it cannot be opened.
UniqueFd openOutput(const std::string& path, const std::string& dir, FileMode mode) {
  const std::string full = dir.empty() || path.rfind('/', 0) == 0 ? path : dir + "/" + path;
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == FileMode::kAppend ? O_APPEND : O_TRUNC);
  UniqueFd fd(::open(full.c_str(), flags, 0644));
  if (fd && fd.get() <= 2) fd = UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  return fd;
}

}  // namespace

pid_t SpawnToFiles(const std::vector<std::string>& argv, const std::string& out,
                   const std::string& err, FileMode mode, const std::string& dir) {
  if (argv.empty()) return -1;
  UniqueFd outFd = openOutput(out, dir, mode);
  UniqueFd errFd;
  if (!err.empty() && err != out) errFd = openOutput(err, dir, mode);
  if (!outFd || (!err.empty() && err != out && !errFd)) return -1;
  SpawnOptions opts;
  opts.searchPath = true;
  opts.stdinFromDevNull = true;
  opts.stdoutFd = outFd.get();
  opts.stderrFd = errFd ? errFd.get() : outFd.get();
  opts.workDir = dir;
  pid_t pid = -1;
  if (Spawn(argv[0], argv, opts, &pid) != 0) return -1;
  return pid;
}

}  // namespace quovel::test
