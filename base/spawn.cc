/*
 * Makes pipes and starts children through posix_spawn. A caller takes pipe ends from MakePipe,
 * names the child's ends in SpawnOptions and calls Spawn, which turns the options into attributes
 * and an ordered list of file actions that run in the child before the program does. EnvironWith
 * builds a complete environment that fits the env option.
 */
#include "base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

extern char** environ;

namespace quovel {
namespace {

// Moves `fd` to a number of 3 or more, keeping close-on-exec. On failure
// the result is empty, `fd` is closed all the same and *errnum is set
// unless an earlier failure set it already.
UniqueFd aboveStdio(UniqueFd fd, int* errnum) {
  if (fd.get() > 2) return fd;
  // The duplicate gets the lowest free number from 3 up, and the original closes when the
  // parameter goes away: an end numbered 1 might become 5, say.
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!moved && *errnum == 0) *errnum = errno;
  return moved;
}

// posix_spawn's file actions and attributes, destroyed on the way out.
class SpawnSetup {
 public:
  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    // Destroys just what Init got ready: when the attributes fail to initialise, the file actions
    // alone are released.
    if (attrReady_) posix_spawnattr_destroy(&attr);
    if (actionsReady_) posix_spawn_file_actions_destroy(&actions);
  }

  int Init() {
    if (int rc = posix_spawn_file_actions_init(&actions)) return rc;
    actionsReady_ = true;
    if (int rc = posix_spawnattr_init(&attr)) return rc;
    attrReady_ = true;
    return 0;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;

 private:
  bool actionsReady_ = false;
  bool attrReady_ = false;
};

}  // namespace

Err MakePipe(Pipe* out) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    int e = errno;
    return Err::Sys(e, "pipe2: " + ErrnoText(e));
  }
  int e = 0;
  UniqueFd readEnd = aboveStdio(UniqueFd(p[0]), &e);
  // Called even when the first end failed, so that p[1] gets an owner and is closed too; e keeps
  // the first error.
  UniqueFd writeEnd = aboveStdio(UniqueFd(p[1]), &e);
  if (!readEnd || !writeEnd) return Err::Sys(e, "fcntl: " + ErrnoText(e));
  out->readEnd = std::move(readEnd);
  out->writeEnd = std::move(writeEnd);
  return {};
}

int Spawn(const std::string& path, const std::vector<std::string>& argv,
          const SpawnOptions& opts, pid_t* pid) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointer arrays refer to the strings of argv and opts.env, which must stay unchanged until
  // the spawn call returns.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (opts.env) {
    envp.reserve(opts.env->size() + 1);
    for (const std::string& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  SpawnSetup s;
  if (int rc = s.Init()) return rc;
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (opts.newSession) flags |= POSIX_SPAWN_SETSID;
  if (!opts.defaultSignals.empty()) flags |= POSIX_SPAWN_SETSIGDEF;
  sigset_t none, def;
  sigemptyset(&none);
  sigemptyset(&def);
  for (int sig : opts.defaultSignals) sigaddset(&def, sig);
  // From here on the first failing step leaves its error number in rc and the later steps are
  // skipped, the spawn itself included.
  int rc = posix_spawnattr_setflags(&s.attr, flags);
  if (!rc) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (!rc && !opts.defaultSignals.empty()) rc = posix_spawnattr_setsigdefault(&s.attr, &def);
  if (!rc && !opts.workDir.empty()) rc = posix_spawn_file_actions_addchdir_np(&s.actions, opts.workDir.c_str());
  // stdinFd wins over stdinFromDevNull when both are set.
  if (!rc && opts.stdinFd >= 0) {
    rc = posix_spawn_file_actions_adddup2(&s.actions, opts.stdinFd, 0);
  } else if (!rc && opts.stdinFromDevNull) {
    rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // Standard output and standard error: a descriptor, /dev/null or ours.
  const std::pair<int, int> outputs[] = {{opts.stdoutFd, 1}, {opts.stderrFd, 2}};
  for (auto [from, to] : outputs) {
    if (rc) break;
    // kInherit matches neither branch, so no action is added and the child keeps this process's
    // descriptor.
    if (from >= 0) {
      rc = posix_spawn_file_actions_adddup2(&s.actions, from, to);
    } else if (from == SpawnOptions::kDiscard) {
      rc = posix_spawn_file_actions_addopen(&s.actions, to, "/dev/null", O_WRONLY, 0);
    }
  }
  // Must come after the dup2 actions, because it closes their source descriptors in the child.
  if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  char** childEnv = opts.env ? envp.data() : environ;
  if (!rc) {
    rc = opts.searchPath
             ? ::posix_spawnp(pid, path.c_str(), &s.actions, &s.attr, args.data(), childEnv)
             : ::posix_spawn(pid, path.c_str(), &s.actions, &s.attr, args.data(), childEnv);
  }
  return rc;
}

std::vector<std::string> EnvironWith(const std::vector<std::string>& changes) {
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool changed = false;
    // Names are compared up to the first '='. With B=2 inherited and B=3 among the changes, B=2 is
    // left out here and B=3 is appended below.
    for (const std::string& c : changes) changed = changed || nameOf(c) == nameOf(entry);
    if (!changed) env.push_back(std::move(entry));
  }
  env.insert(env.end(), changes.begin(), changes.end());
  return env;
}

}  // namespace quovel
