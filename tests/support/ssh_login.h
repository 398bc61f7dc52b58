// A real sshd on loopback for the end-to-end tests that log in the way
// users do (the mosh wrapper over ssh), and the terminal they run in: a
// tmux server of the test's own, whose screen the test reads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/orphan_reaper.h"

namespace quovel::test {

// Single-quotes a word for sh.
std::string ShellQuote(const std::string& s);

// Why the tests cannot run here (not root, a program missing), or empty.
std::string SshLoginSkipReason();

class SshLogin {
 public:
  // Makes keys and a configuration in `dir` and starts sshd on a free
  // loopback port through `reaper`. Empty on success, else what failed.
  std::string Start(OrphanReaper* reaper, const std::string& dir);
  // Ends sshd.
  void Stop();

  // The ssh command (for mosh --ssh) that logs in as root with the key.
  std::string SshCommand() const;

 private:
  OrphanReaper* reaper_ = nullptr;
  std::string dir_;
  pid_t sshd_ = -1;
  int port_ = -1;
};

// What an end-to-end suite over ssh sets up once: a reaper of orphaned
// descendants (the detached quovel child, the detached mosh-server, the
// tmux server become this process's children, so the tests see and end
// exactly the processes they caused), a scratch directory and sshd.
struct SshSuite {
  std::string skip, error;  // why the suite cannot run, or what failed
  std::unique_ptr<OrphanReaper> reaper;
  std::string dir;
  SshLogin ssh;

  // Makes the directory from the template `dirTemplate` (ending in
  // XXXXXX) and starts sshd; sets skip or error instead.
  void SetUp(const std::string& dirTemplate);
  // Ends sshd and the orphans, and removes the directory (kept when
  // QUOVEL_KEEP_TEST_DIR is set).
  void TearDown();
};

// The file's text without trailing line feeds and blanks (an exit status
// a script wrote).
std::string ReadStatus(const std::string& path);

// A tmux server on a socket of its own, with one window "main" of 100x30.
class TmuxScreen {
 public:
  TmuxScreen(OrphanReaper* reaper, std::string dir, std::string socket)
      : reaper_(reaper), dir_(std::move(dir)), socket_(std::move(socket)) {}
  // Starts the window running `command` (sh). Empty on success.
  std::string Start(const std::string& command);
  // Runs tmux with `args` on this socket; its output.
  std::string Tmux(const std::vector<std::string>& args);
  // The window's text, with 100 lines of history.
  std::string Pane();
  // Types `keys` and Enter.
  void Type(const std::string& keys);
  // Ends the tmux server.
  void Kill();

 private:
  OrphanReaper* reaper_;
  std::string dir_, socket_;
};

}  // namespace quovel::test
