#include "helper/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/text.h"

extern char** environ;

namespace helper {
namespace {

using quovel::ErrnoText;

bool isExecutableFile(const std::string& path, int* errnum) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *errnum = errno;
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *errnum = EISDIR;
    return false;
  }
  if ((st.st_mode & 0111) == 0 || ::access(path.c_str(), X_OK) != 0) {
    *errnum = EACCES;
    return false;
  }
  return true;
}

// Moves `fd` to a number of 3 or more, keeping close-on-exec, so that the
// child's dup2 onto 1 or 2 never meets a descriptor that is already there
// (which would leave it close-on-exec in the child).
int aboveStdio(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int e = errno;
  ::close(fd);
  errno = e;
  return moved;
}

Err makePipe(const char* what, int fds[2]) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Err::Sys(errno, std::string(what) + ": pipe: " + ErrnoText(errno));
  p[0] = aboveStdio(p[0]);
  int e0 = errno;
  p[1] = aboveStdio(p[1]);
  int e1 = errno;
  if (p[0] < 0 || p[1] < 0) {
    if (p[0] >= 0) ::close(p[0]);
    if (p[1] >= 0) ::close(p[1]);
    int e = p[0] < 0 ? e0 : e1;
    return Err::Sys(e, std::string(what) + ": pipe: " + ErrnoText(e));
  }
  fds[0] = p[0];
  fds[1] = p[1];
  return {};
}

void closeAll(std::initializer_list<int> fds) {
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGABRT: return "aborted";
    case SIGALRM: return "alarm clock";
    case SIGBUS: return "bus error";
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGFPE: return "floating point exception";
    case SIGHUP: return "hangup";
    case SIGILL: return "illegal instruction";
    case SIGINT: return "interrupt";
    case SIGIO: return "I/O possible";
    case SIGKILL: return "killed";
    case SIGPIPE: return "broken pipe";
    case SIGPROF: return "profiling timer expired";
    case SIGPWR: return "power failure";
    case SIGQUIT: return "quit";
    case SIGSEGV: return "segmentation fault";
    case SIGSTKFLT: return "stack fault";
    case SIGSTOP: return "stopped (signal)";
    case SIGSYS: return "bad system call";
    case SIGTERM: return "terminated";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGUSR1: return "user defined signal 1";
    case SIGUSR2: return "user defined signal 2";
    case SIGVTALRM: return "virtual timer expired";
    case SIGWINCH: return "window changed";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    default: return "signal " + std::to_string(sig);
  }
}

}  // namespace

Err lookPath(const std::string& name, std::string* path) {
  int errnum = ENOENT;
  if (name.find('/') != std::string::npos) {
    if (!isExecutableFile(name, &errnum))
      return Err::Sys(errnum, "exec: " + quovel::Quote(name) + ": " + ErrnoText(errnum));
    *path = name;
    return {};
  }
  const char* env = std::getenv("PATH");
  std::string_view dirs = env ? env : "";
  for (;;) {
    size_t colon = dirs.find(':');
    std::string_view entry = dirs.substr(0, colon);
    std::string dir = entry.empty() ? std::string(".") : std::string(entry);
    std::string candidate = dir + "/" + name;
    int e = 0;
    if (isExecutableFile(candidate, &e)) {
      if (dir[0] != '/')
        return Err::New("exec: " + quovel::Quote(name) +
                        ": cannot run executable found relative to current directory");
      *path = candidate;
      return {};
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Err::Sys(ENOENT, "exec: " + quovel::Quote(name) + ": executable file not found in $PATH");
}

Err startProcess(const std::string& name, const std::vector<std::string>& args,
                 ChildProcess* out) {
  std::string path;
  if (Err e = lookPath(name, &path)) return e;

  int outPipe[2], errPipe[2];
  if (Err e = makePipe("stdout", outPipe)) return e;
  if (Err e = makePipe("stderr", errPipe)) {
    closeAll({outPipe[0], outPipe[1]});
    return e;
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // Standard input stays as it is; standard output and standard error go to
  // the pipes; nothing else crosses over, whatever other threads have open.
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // The child starts with no signal blocked; ignored signals (the hang-up
  // signal in particular) stay ignored.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  closeAll({outPipe[1], errPipe[1]});
  if (rc != 0) {
    closeAll({outPipe[0], errPipe[0]});
    return Err::Sys(rc, "fork/exec " + path + ": " + ErrnoText(rc));
  }
  out->pid = pid;
  out->stdoutFd = outPipe[0];
  out->stderrFd = errPipe[0];
  return {};
}

std::string exitStatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string s = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) s += " (core dumped)";
    return s;
  }
  return "unknown wait status " + std::to_string(status);
}

Err waitProcess(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    int e = r < 0 ? errno : ECHILD;
    return Err::Sys(e, "wait: " + ErrnoText(e));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return Err::New(exitStatusText(status));
}

}  // namespace helper
