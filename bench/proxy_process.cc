/*
 * Runs a proxy binary as a child process for a benchmark and learns about it from outside, through
 * its log file and /proc. Start launches it and polls the log until the expected listening lines
 * appear, which also give the ports. The usage queries then read figures for pid_, so they belong
 * between Start and Stop. Stop ends the child and parses the counters from its final log line. A
 * pid_ of 0 means there is no child, and exited_ records that the child was already reaped.
 */
#include "bench/proxy_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "bench/bench_util.h"

namespace bench {

namespace {

// The port after the last ':' of the first log line holding `what`.
int PortAfter(const std::string& log, const std::string& what) {
  size_t at = log.find(what);
  if (at == std::string::npos) return 0;
  size_t eol = log.find('\n', at);
  std::string line = log.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
  size_t colon = line.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
}

}  // namespace

ProxyProcess::~ProxyProcess() {
  if (pid_ > 0) Stop();
}

std::vector<std::string> ProxyProcess::BaseArgs(const std::string& bin) {
  std::vector<std::string> a = {"--public-host", "127.0.0.1",          "--max-sessions", "0",
                                "--max-sessions-per-source", "0", "--session-rate", "0"};
  // Proxies with a public port range get one below the ephemeral range,
  // wide enough for every session of the run.
  int out[2];
  if (pipe2(out, O_CLOEXEC) == 0) {
    std::string err;
    pid_t p = Spawn({bin, "--help"}, out[1], -1, {}, &err);
    // The parent's write end has to go before the read loop, or read would never report end of
    // file.
    close(out[1]);
    std::string help;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) help.append(buf, size_t(n));
    close(out[0]);
    WaitGone(p, 5000);
    // The option is passed only to binaries whose help text names it.
    if (help.find("--public-ports") != std::string::npos) {
      a.push_back("--public-ports");
      a.push_back("10000-31999");
    }
  }
  return a;
}

bool ProxyProcess::Start(const Config& cfg, std::string* err) {
  log_ = cfg.log;
  int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *err = "cannot write " + log_;
    return false;
  }
  std::vector<std::string> argv;
  // The wrapper splits on whitespace alone, so quotes do not group words. An empty one adds
  // nothing and the binary comes first.
  std::stringstream ws(cfg.wrapper);
  for (std::string w; ws >> w;) argv.push_back(w);
  argv.push_back(cfg.bin);
  // Port 0 lets the kernel choose a free port, which PortAfter later recovers from the log.
  if (cfg.udp) argv.insert(argv.end(), {"--listen", "127.0.0.1:0"});
  if (cfg.grpc) argv.insert(argv.end(), {"--grpc-listen", "127.0.0.1:0"});
  argv.insert(argv.end(), cfg.extraArgs.begin(), cfg.extraArgs.end());
  pid_ = Spawn(argv, fd, fd, {}, err, /*newSession=*/true);
  close(fd);
  if (pid_ < 0) {
    pid_ = 0;
    return false;
  }
  if (cfg.nofile) {
    // Set from outside before it opens its sockets: the proxy starts with
    // the limit a service unit would give it.
    rlimit rl{cfg.nofile, cfg.nofile};
    if (prlimit(pid_, RLIMIT_NOFILE, &rl, nullptr) != 0) {
      *err = "prlimit: " + std::string(strerror(errno));
      Stop();
      return false;
    }
  }
  // A wrapped proxy gets 60 s to come up instead of 10 s.
  int64_t end = MonoNs() + (cfg.wrapper.empty() ? 10000000000LL : 60000000000LL);
  while (MonoNs() < end) {
    std::string log = Log();
    bool ready = (!cfg.udp || log.find("listening udp ") != std::string::npos) &&
                 (!cfg.grpc || log.find("listening grpc ") != std::string::npos) &&
                 log.find("public host ") != std::string::npos;
    if (ready) {
      udpPort_ = cfg.udp ? PortAfter(log, "listening udp ") : 0;
      grpcPort_ = cfg.grpc ? PortAfter(log, "listening grpc ") : 0;
      return true;
    }
    // A child that has already ended cannot become ready, so waiting for the deadline is
    // pointless.
    if (!Alive()) break;
    usleep(5000);
  }
  *err = "quovel-proxy did not start listening; its log: " + Log();
  Stop();
  return false;
}

// Once waitpid has reaped the child, the kernel may reuse its pid, so exited_ keeps the result and
// later calls skip waitpid.
bool ProxyProcess::Alive() const {
  if (pid_ <= 0 || exited_) return false;
  int st;
  if (waitpid(pid_, &st, WNOHANG) == pid_) exited_ = true;  // our child: reaped once it has ended
  return !exited_;
}

double ProxyProcess::Cpu() const { return CpuSeconds(pid_); }

bool ProxyProcess::Memory(long* rssKb, long* pssKb) const { return bench::Memory(pid_, rssKb, pssKb); }

int ProxyProcess::Threads() const { return bench::Threads(pid_); }

int ProxyProcess::Descriptors() const {
  DIR* d = opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

long ProxyProcess::NofileLimit() const {
  std::stringstream ss(ReadFile("/proc/" + std::to_string(pid_) + "/limits"));
  std::string line;
  while (std::getline(ss, line)) {
    // The label is 14 characters long, so the first number after it is the soft limit.
    if (line.rfind("Max open files", 0) == 0) {
      std::stringstream ls(line.substr(14));
      long soft = -1;
      ls >> soft;
      return soft;
    }
  }
  return -1;
}

// Returns an empty map when there is no child or no "stopped: " line; a second call therefore
// yields nothing.
std::map<std::string, uint64_t> ProxyProcess::Stop() {
  std::map<std::string, uint64_t> counters;
  if (pid_ <= 0) return counters;
  if (!exited_) bench::Stop(pid_, 10000);
  Untrack(pid_);
  pid_ = 0;
  exited_ = false;
  std::string log = Log();
  size_t at = log.rfind("stopped: ");
  if (at == std::string::npos) return counters;
  size_t eol = log.find('\n', at);
  // Skips the 9 characters of "stopped: ", so "stopped: a=5 b=7" gives a 5 and b 7.
  std::stringstream ss(log.substr(at + 9, eol == std::string::npos ? std::string::npos : eol - at - 9));
  std::string kv;
  while (ss >> kv) {
    size_t eq = kv.find('=');
    if (eq != std::string::npos) counters[kv.substr(0, eq)] = std::stoull(kv.substr(eq + 1));
  }
  return counters;
}

std::string ProxyProcess::Log() const { return ReadFile(log_); }

size_t ProxyProcess::CountLines(const std::string& text) const {
  auto lower = [](std::string s) {
    // tolower is undefined for negative values, which a plain char can hold.
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::stringstream ss(lower(Log()));
  std::string want = lower(text), line;
  size_t n = 0;
  while (std::getline(ss, line))
    if (line.find(want) != std::string::npos) ++n;
  return n;
}

}  // namespace bench
