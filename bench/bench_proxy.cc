/*
 * Runs one proxy process for a benchmark. Start builds the command line, spawns the proxy through
 * ProxyProcess and blocks until the log names its ports; the measuring methods then sample the
 * process by pid, and Stop ends it and parses its closing counters. They share pid_, which Stop
 * sets back to 0, so samples have to be taken before Stop. proc_ outlives Stop, which keeps the
 * log readable afterwards.
 */
#include "bench/bench_proxy.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "base/spawn.h"
#include "bench/children.h"
#include "tests/support/process_usage.h"

namespace bench {

BenchProxy::~BenchProxy() {
  // Stop zeroes pid_, so an object that was stopped already, or never started, has nothing to do
  // here.
  if (proc_ && pid_ > 0) Stop();
}

std::vector<std::string> BenchProxy::BaseArgs(const std::string& bin, const std::string& publicHost) {
  std::vector<std::string> a = {"--public-host", publicHost, "--max-sessions", "0",
                                "--max-sessions-per-source", "0", "--session-rate", "0"};
  // Proxies with a public port range get one below the ephemeral range,
  // wide enough for every session of the run.
  // (Not RunProgram: its guard against runaway programs counts the
  // benchmark's own sessions too.)
  std::string help;
  // The option is detected from the help text: when the pipe or the spawn fails, help stays empty
  // and --public-ports is left out.
  quovel::Pipe out;
  if (!quovel::MakePipe(&out)) {
    quovel::SpawnOptions so;
    so.stdinFromDevNull = true;
    so.stdoutFd = out.writeEnd.get();
    so.stderrFd = quovel::SpawnOptions::kDiscard;
    std::string err;
    pid_t p = bench::Start({bin, "--help"}, so, &err);
    // This process's copy of the write end has to be closed before reading, or read would never
    // see end of file and the loop would hang.
    out.writeEnd.reset();
    char buf[4096];
    for (ssize_t n; p > 0 && (n = read(out.readEnd.get(), buf, sizeof buf)) > 0;) help.append(buf, size_t(n));
    WaitGone(p, 5000);
  }
  if (help.find("--public-ports") != std::string::npos) {
    a.push_back("--public-ports");
    // That is 22000 ports, ending below 32768, where Linux starts its ephemeral range by default.
    a.push_back("10000-31999");
  }
  return a;
}

bool BenchProxy::Start(const Config& cfg, std::string* err) {
  std::vector<std::string> args;
  if (cfg.udp) args.insert(args.end(), {"--listen", cfg.host + ":" + std::to_string(cfg.udpPort)});
  if (cfg.grpc) args.insert(args.end(), {"--grpc-listen", cfg.host + ":0"});
  if (cfg.clients) args.insert(args.end(), {"--client-listen", cfg.host + ":0"});
  args.insert(args.end(), cfg.extraArgs.begin(), cfg.extraArgs.end());
  quovel::test::ProxyProcess::Options opts;
  opts.maxFds = static_cast<int>(cfg.nofile);
  opts.newSession = true;
  opts.collectStdout = true;
  opts.logFile = cfg.log;
  std::stringstream ws(cfg.wrapper);
  // Splits on whitespace without any quoting: "valgrind --tool=callgrind" becomes two words.
  for (std::string w; ws >> w;) opts.wrapper.push_back(w);
  proc_ = std::make_unique<quovel::test::ProxyProcess>(cfg.bin, args, opts);
  pid_ = proc_->pid();
  if (pid_ <= 0) {
    *err = "quovel-proxy did not start: " + proc_->err();
    proc_.reset();
    return false;
  }
  Track(pid_);
  // The limit applies to each wait below, not to the start as a whole; a wrapper gets 60 s instead
  // of 10 s.
  const std::chrono::milliseconds limit(cfg.wrapper.empty() ? 10000 : 60000);
  std::string hostPattern;
  for (char c : cfg.host) hostPattern += c == '.' ? std::string("\\.") : std::string(1, c);
  const auto port = [&](const std::string& what, const std::string& after = "") {
    std::vector<std::string> m = proc_->WaitFor("listening " + what + " " + hostPattern + ":(\\d+)" + after, limit);
    // A match holds the whole text and the captured port, hence size 2; otherwise the result is 0,
    // which the check below takes as not listening.
    return m.size() == 2 ? std::stoi(m[1]) : 0;
  };
  udpPort_ = cfg.udp ? port("udp") : 0;
  grpcPort_ = cfg.grpc ? port("grpc") : 0;
  clientPort_ = cfg.clients ? port("grpc", " for Mosh clients") : 0;
  if ((cfg.udp && !udpPort_) || (cfg.grpc && !grpcPort_) || (cfg.clients && !clientPort_) ||
      proc_->WaitFor("public host ", limit).empty()) {
    *err = "quovel-proxy did not start listening; its log: " + Log();
    Stop();
    return false;
  }
  return true;
}

bool BenchProxy::Alive() const { return proc_ && pid_ > 0 && proc_->Running(); }

double BenchProxy::Cpu() const { return quovel::test::CpuSeconds(pid_); }

bool BenchProxy::Memory(long* rssKb, long* pssKb) const { return quovel::test::Memory(pid_, rssKb, pssKb); }

int BenchProxy::Descriptors() const { return quovel::test::OpenFds(pid_); }

long BenchProxy::NofileLimit() const { return quovel::test::NofileLimit(pid_); }

int BenchProxy::Threads() const { return quovel::test::ThreadCount(pid_); }

std::map<std::string, uint64_t> BenchProxy::Stop() {
  std::map<std::string, uint64_t> counters;
  if (!proc_ || pid_ <= 0) return counters;
  proc_->Stop(SIGTERM);
  Untrack(pid_);
  pid_ = 0;
  std::string log = Log();
  size_t at = log.rfind("stopped: ");
  if (at == std::string::npos) return counters;
  size_t eol = log.find('\n', at);
  // Takes the rest of the last such line, 9 being the length of "stopped: ". For "stopped: a=1
  // b=2" the loop yields a = 1 and b = 2; words without '=' are skipped.
  std::stringstream ss(log.substr(at + 9, eol == std::string::npos ? std::string::npos : eol - at - 9));
  for (std::string kv; ss >> kv;) {
    size_t eq = kv.find('=');
    if (eq != std::string::npos) counters[kv.substr(0, eq)] = std::stoull(kv.substr(eq + 1));
  }
  return counters;
}

std::string BenchProxy::Log() const { return proc_ ? proc_->err() : std::string(); }

size_t BenchProxy::CountLines(const std::string& text) const { return proc_ ? proc_->CountLines(text) : 0; }

}  // namespace bench
