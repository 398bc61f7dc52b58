#include "tests/support/small_fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "base/unique_fd.h"

namespace quovel::test {

SmallFs::SmallFs(const std::string& dir, int kib) : dir_(dir) {
  // The holder mounts and then sleeps (at most 10 minutes); the namespace,
  // and the file system with it, go when it ends.
  const std::string script = "mount -t tmpfs -o size=" + std::to_string(kib) + "k,mode=0700 tmpfs '" +
                             dir + "' && echo mounted >&2 && exec sleep 600";
  holder_ = std::make_unique<ProxyProcess>(
      "/usr/bin/unshare",
      std::vector<std::string>{"--mount", "--propagation", "private", "--", "/bin/sh", "-c", script});
  if (holder_->WaitFor("mounted").empty()) {
    error_ = "cannot mount a tmpfs in a mount namespace of its own: " + holder_->err();
    holder_.reset();
  }
}

SmallFs::~SmallFs() = default;  // the holder is killed, the namespace goes

std::string SmallFs::Path(const std::string& rel) const {
  return "/proc/" + std::to_string(holder_ ? holder_->pid() : 0) + "/root" + dir_ + "/" + rel;
}

std::vector<std::string> SmallFs::Inside(const std::vector<std::string>& argv) const {
  std::vector<std::string> all = {"/usr/bin/nsenter", "-t",
                                  std::to_string(holder_ ? holder_->pid() : 0), "-m", "--"};
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

void SmallFs::Fill() {
  UniqueFd fd(::open(Path("filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid()) << Path("filler") << ": " << std::strerror(errno);
  const std::string block(4096, 'f');
  // Bounded: the file system is small.
  for (int i = 0; i < 1 << 20; ++i) {
    if (::write(fd.get(), block.data(), block.size()) < 0) {
      ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
      break;
    }
  }
  // What is left is less than a block: a byte at a time.
  while (::write(fd.get(), "f", 1) == 1) {
  }
}

void SmallFs::Free() { ::unlink(Path("filler").c_str()); }

}  // namespace quovel::test
