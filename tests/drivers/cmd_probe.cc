// The command's start-up and launcher (quovel::cmd::Run) with a stand-in for
// the proxy session, so tests can look at the process the launcher starts.
// The -server value picks what the foreground run does:
//   report         prints what it sees of itself (pid, parent, session,
//                  standard input, open descriptors, SIGHUP, options, args)
//   linger         prints its pid, releases its output streams, sleeps 30 s
//   emit-out:PATH  copies the file to standard output, ends with status 3
//   emit-err:PATH  copies the file to standard error, ends with status 1
//   silent         writes nothing, ends with status 0
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "cmd/quovel/command.h"
#include "tests/support/file_io.h"

namespace {

std::vector<std::string> gArgs;

std::string openFds() {
  std::string out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return "?";
  std::vector<int> fds;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != ::dirfd(d)) fds.push_back(fd);
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) out += (out.empty() ? "" : ",") + std::to_string(fd);
  return out;
}

std::string stdinKind() {
  struct stat in {}, null {};
  if (::fstat(0, &in) != 0 || ::stat("/dev/null", &null) != 0) return "unknown";
  int fl = ::fcntl(0, F_GETFL);
  bool isNull = S_ISCHR(in.st_mode) && in.st_rdev == null.st_rdev;
  bool readOnly = fl >= 0 && (fl & O_ACCMODE) == O_RDONLY;
  return std::string(isNull ? "devnull" : "other") + (readOnly ? "-rdonly" : "-writable");
}

bool sighupIgnored() {
  struct sigaction sa {};
  ::sigaction(SIGHUP, nullptr, &sa);
  return sa.sa_handler == SIG_IGN;
}

void foreground(const quovel::cmd::Options& o) {
  const std::string& mode = o.server;
  if (mode == "report") {
    std::string s;
    s += "pid=" + std::to_string(::getpid()) + "\n";
    s += "ppid=" + std::to_string(::getppid()) + "\n";
    s += "sid=" + std::to_string(::getsid(0)) + "\n";
    s += "stdin=" + stdinKind() + "\n";
    s += "fds=" + openFds() + "\n";
    s += std::string("sighup=") + (sighupIgnored() ? "ignored" : "default") + "\n";
    s += "detach=" + std::to_string(o.detach) + "\n";
    for (const std::string& a : gArgs) s += "arg=" + a + "\n";
    quovel::log::WriteAll(1, s);
    return;
  }
  if (mode == "linger") {
    quovel::log::WriteAll(1, "pid=" + std::to_string(::getpid()) + "\n");
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close(null);
    ::sleep(30);
    ::_exit(0);
  }
  if (mode.rfind("emit-out:", 0) == 0) {
    quovel::log::WriteAll(1, quovel::test::ReadFile(mode.substr(9)));
    ::_exit(3);
  }
  if (mode.rfind("emit-err:", 0) == 0) {
    quovel::log::WriteAll(2, quovel::test::ReadFile(mode.substr(9)));
    ::_exit(1);
  }
  if (mode == "silent") return;
  quovel::log::Fatal("cmd_probe: unknown mode " + mode);
}

}  // namespace

int main(int argc, char** argv) {
  // A launcher that re-ran itself again and again would never end; stop the
  // chain after a few generations so a test sees the fault instead.
  const char* depthText = std::getenv("QUOVEL_PROBE_DEPTH");
  int depth = depthText ? std::atoi(depthText) : 0;
  if (depth >= 3) {
    quovel::log::WriteAll(2, "cmd_probe: re-run too deep\n");
    ::_exit(97);
  }
  ::setenv("QUOVEL_PROBE_DEPTH", std::to_string(depth + 1).c_str(), 1);
  for (int i = 1; i < argc; ++i) gArgs.emplace_back(argv[i]);
  quovel::cmd::Run(argc, argv, foreground);
}
