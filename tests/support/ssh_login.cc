#include "tests/support/ssh_login.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "tests/support/file_io.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/search_path.h"
#include "tests/support/wait_until.h"

namespace quovel::test {

using namespace std::chrono_literals;

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string SshLoginSkipReason() {
  if (::geteuid() != 0) return "needs root: sshd with privilege separation logs in as root here";
  std::string missing =
      FirstMissing({"mosh", "mosh-server", "mosh-client", "tmux", "ssh", "ssh-keygen"});
  if (!missing.empty()) return missing + " is not installed (scripts/deps installs it)";
  if (::access("/usr/sbin/sshd", X_OK) != 0) {
    return "/usr/sbin/sshd is not installed (openssh-server; scripts/deps installs it)";
  }
  return "";
}

std::string SshLogin::Start(OrphanReaper* reaper, const std::string& dir) {
  reaper_ = reaper;
  dir_ = dir;
  std::string out;
  for (const char* key : {"host_key", "user_key"}) {
    if (reaper_->Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_ + "/" + key},
                     dir_ + "/keygen.out", 20000ms, &out) != 0) {
      return "ssh-keygen failed: " + out;
    }
  }
  std::filesystem::copy_file(dir_ + "/user_key.pub", dir_ + "/authorized_keys");
  ::mkdir("/run/sshd", 0755);  // privilege separation directory
  WriteFile(dir_ + "/sshd_config",
            "ListenAddress 127.0.0.1\n"
            "HostKey " + dir_ + "/host_key\n"
            "AuthorizedKeysFile " + dir_ + "/authorized_keys\n"
            "PermitRootLogin prohibit-password\n"
            "PasswordAuthentication no\n"
            "KbdInteractiveAuthentication no\n"
            "UsePAM no\n"
            "StrictModes no\n"
            "PidFile " + dir_ + "/sshd.pid\n"
            "AcceptEnv LANG LC_*\n"
            "LogLevel VERBOSE\n");
  std::string error;
  for (int attempt = 0; attempt < 3 && sshd_ < 0; ++attempt) {
    port_ = FreePort(SOCK_STREAM);
    std::string log = dir_ + "/sshd.log";
    pid_t pid = reaper_->Spawn(
        {"/usr/sbin/sshd", "-D", "-e", "-f", dir_ + "/sshd_config", "-p", std::to_string(port_)},
        log);
    if (pid < 0) break;
    int status;
    bool up = WaitUntil(
        [&] {
          return ReadFile(log).find("Server listening on 127.0.0.1 port") != std::string::npos ||
                 ::waitpid(pid, &status, WNOHANG) == pid;
        },
        10000ms, 50ms);
    if (up && ::kill(pid, 0) == 0 && ReadFile(log).find("Server listening") != std::string::npos) {
      sshd_ = pid;
    } else {
      reaper_->Stop(pid, SIGTERM, 5000ms);
      error = "sshd did not start: " + ReadFile(log);
    }
  }
  if (sshd_ < 0) return error.empty() ? "sshd did not start" : error;
  return "";
}

void SshLogin::Stop() {
  if (sshd_ > 0) reaper_->Stop(sshd_, SIGTERM, 5000ms);
  sshd_ = -1;
}

std::string SshLogin::SshCommand() const {
  return "ssh -p " + std::to_string(port_) + " -i " + dir_ +
         "/user_key -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
         " -o LogLevel=ERROR -o BatchMode=yes -o SendEnv=LANG";
}

void SshSuite::SetUp(const std::string& dirTemplate) {
  skip = SshLoginSkipReason();
  error.clear();
  if (!skip.empty()) return;
  reaper = std::make_unique<OrphanReaper>();
  std::vector<char> tmpl(dirTemplate.begin(), dirTemplate.end());
  tmpl.push_back('\0');
  if (!::mkdtemp(tmpl.data())) {
    error = "mkdtemp failed";
    return;
  }
  dir = tmpl.data();
  error = ssh.Start(reaper.get(), dir);
}

void SshSuite::TearDown() {
  if (reaper) {
    ssh.Stop();
    // Sessions that sshd still had open end with it; reap what is left.
    reaper->StopThread();
    reaper->EndOrphans();
    reaper.reset();
  }
  if (!dir.empty() && !::getenv("QUOVEL_KEEP_TEST_DIR")) std::filesystem::remove_all(dir);
}

std::string ReadStatus(const std::string& path) {
  std::string s = ReadFile(path);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string TmuxScreen::Start(const std::string& command) {
  std::string out;
  int rc = reaper_->Run({"tmux", "-L", socket_, "-f", "/dev/null", "new-session", "-d", "-s",
                         "main", "-x", "100", "-y", "30", command},
                        dir_ + "/tmux.out", 10000ms, &out);
  return rc == 0 ? "" : "tmux new-session failed: " + out;
}

std::string TmuxScreen::Tmux(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"tmux", "-L", socket_};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  reaper_->Run(argv, dir_ + "/tmux.out", 5000ms, &out);
  return out;
}

std::string TmuxScreen::Pane() {
  return Tmux({"capture-pane", "-p", "-J", "-S", "-100", "-t", "main"});
}

void TmuxScreen::Type(const std::string& keys) { Tmux({"send-keys", "-t", "main", keys, "Enter"}); }

void TmuxScreen::Kill() { Tmux({"kill-server"}); }

}  // namespace quovel::test
