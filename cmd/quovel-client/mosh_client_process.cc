/*
 * Runs mosh-client as a child process and makes the parent behave as if it were that child. One
 * table of signals serves both the mask set at start-up and the sigwait loop that passes them on,
 * so the two cannot drift apart. The wait status from WaitChild goes unchanged to ExitLike, which
 * reproduces it.
 */
#include "cmd/quovel-client/mosh_client_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "base/spawn.h"
#include "helper/child_process.h"

namespace quovel::client {
namespace {

constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

sigset_t forwardedSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kForwarded) sigaddset(&set, s);
  return set;
}

}  // namespace

Err FindMoshClient(const EnvLookup& env, std::string* path) {
  std::string name = "mosh-client";
  if (auto v = env("QUOVEL_MOSH_CLIENT"); v && !v->empty()) name = *v;
  if (Err e = helper::lookPath(name, path)) {
    return Err::Wrap("cannot run " + name + " (install mosh, or name it in QUOVEL_MOSH_CLIENT): ",
                     e);
  }
  return {};
}

void BlockForwardedSignals() {
  sigset_t set = forwardedSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Err StartMoshClient(const std::string& path, const std::vector<std::string>& args, pid_t* pid) {
  SpawnOptions so;
  if (int err = Spawn(path, args, so, pid)) {
    return Err::Sys(err, "cannot start " + path + ": " + ErrnoText(err));
  }
  return {};
}

void ForwardSignalsTo(pid_t pid) {
  std::thread([pid] {
    sigset_t set = forwardedSet();
    for (;;) {
      int sig = 0;
      // sigwait takes a pending signal without running a handler. This relies on the signals being
      // blocked in every thread; one left unblocked anywhere could end quovel-client by its
      // default action instead.
      if (sigwait(&set, &sig) != 0) continue;
      ::kill(pid, sig);
    }
  }).detach();
}

int WaitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

void ExitLike(int waitStatus) {
  std::fflush(stderr);
  if (WIFEXITED(waitStatus)) _exit(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) {
    const int sig = WTERMSIG(waitStatus);
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    // The signal may be one that start-up blocked, and a blocked signal would only stay pending
    // after raise.
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    _exit(128 + sig);
  }
  _exit(1);
}

}  // namespace quovel::client
