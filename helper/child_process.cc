/*
 * Resolves a program name, starts it with its output on two pipes, and turns its wait status into
 * an error text. startProcess looks the name up before it makes a pipe, so a bad name costs no
 * descriptors. The pid it stores in *out is the one to hand to waitProcess, which reaps the child.
 */
#include "helper/child_process.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/spawn.h"
#include "base/text.h"

namespace quovel::helper {
namespace {

using quovel::ErrnoText;

bool isExecutableFile(const std::string& path, int* errnum) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *errnum = errno;
    return false;
  }
  // Directories usually carry execute bits too, so one named like the program would pass the test
  // below.
  if (S_ISDIR(st.st_mode)) {
    *errnum = EISDIR;
    return false;
  }
  // Both tests must hold: a file of mode 0644 fails the first, and another user's file of mode
  // 0700 fails the second for an ordinary user.
  if ((st.st_mode & 0111) == 0 || ::access(path.c_str(), X_OK) != 0) {
    *errnum = EACCES;
    return false;
  }
  return true;
}

// The error for a pipe that could not be made for the child's `what`
// ("stdout" or "stderr").
Err pipeError(const char* what, const Err& e) {
  return Err::Sys(e.Errno(), std::string(what) + ": pipe: " + ErrnoText(e.Errno()));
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
    // Numbers without a case, such as real-time signals, stay numbers: 40 reads "signal 40".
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
  // An unset PATH counts as one empty entry, so the loop still runs once, on the working
  // directory. "/bin::/opt" gives "/bin", "." and "/opt".
  std::string_view dirs = env ? env : "";
  for (;;) {
    size_t colon = dirs.find(':');
    std::string_view entry = dirs.substr(0, colon);
    std::string dir = entry.empty() ? std::string(".") : std::string(entry);
    std::string candidate = dir + "/" + name;
    // Why a candidate fails is dropped: the search goes on, and a name found nowhere ends as
    // ENOENT even if some directory held a file without execute permission.
    int e = 0;
    if (isExecutableFile(candidate, &e)) {
      // The first executable match decides: a relative one ends the search with an error, even if
      // a later absolute directory holds the program too.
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

  quovel::Pipe outPipe, errPipe;
  if (Err e = quovel::MakePipe(&outPipe)) return pipeError("stdout", e);
  if (Err e = quovel::MakePipe(&errPipe)) return pipeError("stderr", e);

  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(name);
  argv.insert(argv.end(), args.begin(), args.end());

  // Standard input stays as it is; standard output and standard error go to
  // the pipes; nothing else crosses over, whatever other threads have open.
  // The child starts with no signal blocked; ignored signals (the hang-up
  // signal in particular) stay ignored.
  quovel::SpawnOptions opts;
  opts.stdoutFd = outPipe.writeEnd.get();
  opts.stderrFd = errPipe.writeEnd.get();
  pid_t pid = -1;
  int rc = quovel::Spawn(path, argv, opts, &pid);
  // A started child has its own copies. If this process kept a write end open, a reader of that
  // pipe would never see end of file, so both are closed whether or not the start worked.
  outPipe.writeEnd.reset();
  errPipe.writeEnd.reset();
  if (rc != 0) return Err::Sys(rc, "fork/exec " + path + ": " + ErrnoText(rc));
  out->pid = pid;
  out->stdoutFd = std::move(outPipe.readEnd);
  out->stderrFd = std::move(errPipe.readEnd);
  return {};
}

std::string exitStatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string s = "signal: " + signalName(WTERMSIG(status));
    // On Linux, status 139 is signal 11 plus the core flag 128 and reads "signal: segmentation
    // fault (core dumped)".
    if (WCOREDUMP(status)) s += " (core dumped)";
    return s;
  }
  return "unknown wait status " + std::to_string(status);
}

Err waitProcess(pid_t pid) {
  int status = 0;
  for (;;) {
    // Without option flags waitpid reports a child that has ended, not one that merely stopped.
    // EINTR only means a signal handler interrupted the wait, so it starts again.
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    int e = r < 0 ? errno : ECHILD;
    return Err::Sys(e, "wait: " + ErrnoText(e));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return Err::New(exitStatusText(status));
}

}  // namespace quovel::helper
