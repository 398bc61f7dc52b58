/*
 * Prepares the state directory and claims it for one process. Open creates the directory if
 * needed, checks that it is usable, takes the lock and only then writes its pid into the lock
 * file. A second process that fails to get the lock reads that pid for its error message. The
 * StateDir is filled in last, so a failed Open leaves it untouched.
 */
#include "proxy/state_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace quovel::proxy {
namespace {

// Stops at one character so that the root survives: "/a//" becomes "/a" and "///" becomes "/".
std::string trimmed(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The process id written into a held lock file, or "" when unreadable.
std::string holderOf(int fd) {
  char buf[32] = {0};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  std::string s = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  // Anything but digits gives "", and the caller then leaves the pid out of its message.
  for (char c : s) {
    if (c < '0' || c > '9') return "";
  }
  return s;
}

}  // namespace

std::string StateDir::Join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Err StateDir::Open(const std::string& rawPath, StateDir* out) {
  const std::string path = trimmed(rawPath);
  const std::string fix = "; give the proxy's user a directory it can write in with --state-dir";
  if (path.empty()) return Err::New("--state-dir: empty path");
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    if (e != ENOENT) {
      return Err::Sys(e, "state directory " + path + ": " + ErrnoText(e) + fix);
    }
    // EEXIST means another process created the path after the stat above; the second stat decides
    // whether it is a directory. A missing parent still fails, as mkdir makes one level only.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      e = errno;
      return Err::Sys(e, "cannot create state directory " + path + ": " + ErrnoText(e) +
                             "; create it (writable for the proxy's user) or give another "
                             "--state-dir");
    }
    if (::stat(path.c_str(), &st) != 0) {
      e = errno;
      return Err::Sys(e, "state directory " + path + ": " + ErrnoText(e) + fix);
    }
  }
  if (!S_ISDIR(st.st_mode)) {
    return Err::New("state directory " + path + " is not a directory" + fix);
  }
  // SQLite creates files next to the database (its write-ahead log), so
  // the directory itself must be writable, not only the files in it.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    int e = errno;
    return Err::Sys(e, "cannot write in state directory " + path + ": " + ErrnoText(e) + fix);
  }
  const std::string lockPath = Join(path, "lock");
  // Opened without O_TRUNC, because the file may still carry the pid of a running holder.
  UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    int e = errno;
    return Err::Sys(e, "cannot write in state directory " + path + " (" + lockPath + ": " +
                           ErrnoText(e) + ")" + fix);
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e == EWOULDBLOCK) {
      std::string pid = holderOf(fd.get());
      return Err::Sys(e, "state directory " + path + " is in use by another quovel-proxy" +
                             (pid.empty() ? "" : " (pid " + pid + ")") +
                             "; stop that one first, or give each proxy its own --state-dir");
    }
    return Err::Sys(e, "cannot lock " + lockPath + ": " + ErrnoText(e) + fix);
  }
  // Who holds it, for the message of a second proxy.
  std::string me = std::to_string(::getpid()) + "\n";
  // Truncated only once the lock is held. Without it, writing "99\n" over "123456\n" would leave
  // "99\n456\n", which holderOf() rejects.
  if (::ftruncate(fd.get(), 0) != 0 ||
      ::pwrite(fd.get(), me.data(), me.size(), 0) != static_cast<ssize_t>(me.size())) {
    int e = errno;
    return Err::Sys(e, "cannot write in state directory " + path + " (" + lockPath + ": " +
                           ErrnoText(e) + ")" + fix);
  }
  out->path_ = path;
  // The lock lasts as long as this descriptor is open, so the StateDir must outlive all use of the
  // directory.
  out->lock_ = std::move(fd);
  return {};
}

}  // namespace quovel::proxy
