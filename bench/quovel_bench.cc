// The relay benchmark: quovel (datagram and gRPC transports) beside a
// minimal two-thread forwarder (the floor), socat and the direct path, all
// under the same load, in one run. See bench/README.md.
//
// quovel is run exactly as the Mosh wrapper runs it (detaching launcher,
// "-server udp://..." or "grpc://...", connect lines read from its output)
// with a stand-in mosh-server first on PATH that detaches an echo
// responder. This program plays the proxy server, so the only work the
// measured process does is quovel's own.
//
// Threads (what starts each; what ends it): main runs the phases and ends
// the process with _exit. Each path's Load starts a receiver (load.cc),
// joined when the Load goes. UdpProxy::StartHandshake starts the session
// answerer (proxy_roles.cc), which ends once it has answered or is told to
// quit. GrpcProxy's server and gRPC's own threads: started by the library.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/load.h"
#include "bench/proxy_roles.h"

using namespace bench;

namespace {

// ------------------------------------------------------------------ options

struct Options {
  bool smoke = false;
  std::string out = ".";
  std::string quovel = QUOVEL_BIN;
  std::string fakebin = BENCH_FAKEBIN;
  std::string floor = BENCH_FLOOR_BIN;
  std::string socat = "socat";
  uint64_t cpuRoundTrips = 200000;
  int window = 16;
  double idleSeconds = 60;
  double latencySeconds = 10;
  double rateSeconds = 2;
  int rateTrials = 9;
  double rateStart = 4000;
  int startupRuns = 5;
  std::string foregroundPrefix;  // e.g. "valgrind --tool=callgrind"
  std::set<std::string> paths = {"direct", "floor", "socat", "quovel-udp", "quovel-grpc"};
};

const std::vector<std::string> kAllPaths = {"direct", "floor", "socat", "quovel-udp", "quovel-grpc"};

void Usage() {
  std::fprintf(stderr,
               "usage: quovel_bench [--smoke] [--out=DIR] [--quovel=BIN] [--paths=a,b,...]\n"
               "  [--cpu-roundtrips=N] [--idle-seconds=S] [--latency-seconds=S] [--rate-seconds=S]\n"
               "  [--rate-trials=N] [--rate-start=R] [--startup-runs=N] [--window=N]\n"
               "  [--fakebin=DIR] [--floor=BIN] [--socat=BIN]\n"
               "  [--foreground-prefix='valgrind --tool=callgrind'] (quovel -detach=false under a wrapper)\n"
               "paths: direct floor socat quovel-udp quovel-grpc\n");
}

bool ParseOptions(int argc, char** argv, Options* o) {
  bool smokeSeen = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--smoke") == 0) smokeSeen = true;
  if (smokeSeen) {  // defaults of the fast mode; later options still count
    o->smoke = true;
    o->cpuRoundTrips = 3000;
    o->idleSeconds = 2;
    o->latencySeconds = 1;
    o->rateSeconds = 0.25;
    o->rateTrials = 3;
    o->rateStart = 2000;
    o->startupRuns = 1;
  }
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--smoke") continue;
    if (a == "-h" || a == "--help") return false;
    auto eq = a.find('=');
    if (a.rfind("--", 0) != 0 || eq == std::string::npos) {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return false;
    }
    std::string k = a.substr(2, eq - 2), v = a.substr(eq + 1);
    if (k == "out") o->out = v;
    else if (k == "quovel") o->quovel = v;
    else if (k == "fakebin") o->fakebin = v;
    else if (k == "floor") o->floor = v;
    else if (k == "socat") o->socat = v;
    else if (k == "cpu-roundtrips") o->cpuRoundTrips = std::stoull(v);
    else if (k == "window") o->window = std::stoi(v);
    else if (k == "idle-seconds") o->idleSeconds = std::stod(v);
    else if (k == "latency-seconds") o->latencySeconds = std::stod(v);
    else if (k == "rate-seconds") o->rateSeconds = std::stod(v);
    else if (k == "rate-trials") o->rateTrials = std::stoi(v);
    else if (k == "rate-start") o->rateStart = std::stod(v);
    else if (k == "startup-runs") o->startupRuns = std::stoi(v);
    else if (k == "foreground-prefix") o->foregroundPrefix = v;
    else if (k == "paths") {
      o->paths.clear();
      std::stringstream ss(v);
      std::string p;
      while (std::getline(ss, p, ','))
        if (!p.empty()) {
          if (std::find(kAllPaths.begin(), kAllPaths.end(), p) == kAllPaths.end()) {
            std::fprintf(stderr, "unknown path %s\n", p.c_str());
            return false;
          }
          o->paths.insert(p);
        }
    } else {
      std::fprintf(stderr, "unknown option --%s\n", k.c_str());
      return false;
    }
  }
  return true;
}

void Progress(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Progress(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::fprintf(stderr, "[bench] ");
  std::vfprintf(stderr, fmt, ap);
  std::fprintf(stderr, "\n");
  va_end(ap);
}

// ------------------------------------------------------------------ results

struct Lat {
  double rate = NAN, achieved = NAN, loss = NAN, p50 = NAN, p99 = NAN, p999 = NAN;
  uint64_t samples = 0;
};

Lat LatOf(const TrialResult& r) {
  Lat l;
  l.rate = r.targetRate;
  l.achieved = r.achievedRate;
  l.loss = r.Loss();
  l.samples = r.received;
  l.p50 = r.PercentileUs(0.5);
  l.p99 = r.PercentileUs(0.99);
  l.p999 = r.PercentileUs(0.999);
  return l;
}

struct CpuRun {
  size_t payload = 0;
  uint64_t roundTrips = 0, sent = 0;
  double cpuSeconds = NAN, wallSeconds = NAN, usPerDatagram = NAN;
  long long switches = 0;  // context switches of the relay's threads
  double switchesPerDatagram = NAN;
};

struct PathResult {
  std::string name;
  bool started = false;
  std::string error;
  std::vector<double> startupMs;
  std::vector<CpuRun> cpu;
  Lat lat1000;
  std::vector<Lat> rateTrials;
  double maxRate = NAN;  // highest achieved rate with < 0.1% loss
  Lat atMaxZeroLoss;     // highest rate with no loss at all
  int threads = -1;  // of the relay, after load
  long rssStartKb = -1, pssStartKb = -1, rssLoadKb = -1, pssLoadKb = -1;
  double idlePct = NAN;
  bool cleanExit = false;  // quovel ended by itself once its mosh-server was gone
  uint64_t relayedPhases = 0, phases = 0;
  std::vector<uint32_t> cdfNs;  // sorted RTTs at 1,000/s
};

struct PathRun {
  PathResult res;
  pid_t relay = 0;     // measured process
  pid_t echo = 0;      // echo responder ("detached mosh-server")
  pid_t launcher = 0;  // quovel launcher
  pid_t helper = 0;    // floor relay or socat when `relay` is not it
  std::unique_ptr<Transport> tr;
  std::unique_ptr<Load> load;
};

Options opt;
std::string fakebinPath;  // PATH with the stand-in first

double Median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// ------------------------------------------------------------------ launching

struct LaunchOutcome {
  pid_t pid = -1;
  bool connected = false;
  double connectMs = NAN;
  std::string out, err;
};

// Starts argv with piped stdout/stderr and reads them until the
// "MOSH CONNECT" line (timed from just before the spawn), then drains both
// until they end (the caller detaches) or drainMs passes.
LaunchOutcome LaunchUntilConnect(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                 int drainMs) {
  LaunchOutcome r;
  int o[2], e[2];
  if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0) {
    r.err = "pipe failed";
    return r;
  }
  std::string err;
  int64_t t0 = MonoNs();
  r.pid = Spawn(argv, o[1], e[1], env, &err);
  close(o[1]);
  close(e[1]);
  if (r.pid < 0) {
    r.err = err;
    close(o[0]);
    close(e[0]);
    return r;
  }
  std::string line;
  bool outOpen = true, errOpen = true;
  int64_t deadline = t0 + 40000000000LL;  // quovel may wait out a grace period
  while ((outOpen || errOpen) && MonoNs() < deadline) {
    pollfd p[2] = {{o[0], short(outOpen ? POLLIN : 0), 0}, {e[0], short(errOpen ? POLLIN : 0), 0}};
    int left = int((deadline - MonoNs()) / 1000000);
    if (poll(p, 2, std::max(left, 1)) <= 0) continue;
    char buf[4096];
    if (p[0].revents) {
      ssize_t n = read(o[0], buf, sizeof buf);
      if (n <= 0) outOpen = false;
      else {
        for (ssize_t i = 0; i < n; ++i) {
          r.out.push_back(buf[i]);
          if (buf[i] == '\n') {
            if (!r.connected && line.rfind("MOSH CONNECT ", 0) == 0) {
              r.connected = true;
              r.connectMs = double(MonoNs() - t0) / 1e6;
              deadline = std::min(deadline, MonoNs() + int64_t(drainMs) * 1000000);
            }
            line.clear();
          } else {
            line.push_back(buf[i]);
          }
        }
      }
    }
    if (p[1].revents) {
      ssize_t n = read(e[0], buf, sizeof buf);
      if (n <= 0) errOpen = false;
      else r.err.append(buf, size_t(n));
    }
  }
  close(o[0]);
  close(e[0]);
  return r;
}

pid_t ReadPidFile(const std::string& path, int timeoutMs) {
  int64_t end = MonoNs() + int64_t(timeoutMs) * 1000000;
  do {
    std::string s = ReadFile(path);
    if (!s.empty()) return pid_t(std::atol(s.c_str()));
    usleep(2000);
  } while (MonoNs() < end);
  return 0;
}

std::vector<std::string> BenchEnv(const std::string& pidfile) {
  return {"PATH=" + fakebinPath, "QUOVEL_BENCH_PIDFILE=" + pidfile,
          "QUOVEL_BENCH_OWNER=" + std::to_string(getpid())};
}

int sessionCounter = 0;

// Runs the stand-in mosh-server directly. Returns its time to the connect
// line; *echo gets the detached responder.
double StartStandIn(int port, pid_t* echo, std::string* error) {
  std::string pidfile = opt.out + "/standin-" + std::to_string(++sessionCounter) + ".pid";
  unlink(pidfile.c_str());
  LaunchOutcome l = LaunchUntilConnect(
      {opt.fakebin + "/mosh-server", "new", "-c", "256", "-p", std::to_string(port), "-l", "LANG=C.UTF-8"},
      BenchEnv(pidfile), 5000);
  WaitGone(l.pid, 5000);
  *echo = ReadPidFile(pidfile, 1000);
  unlink(pidfile.c_str());
  if (*echo) Track(*echo);
  if (!l.connected || !*echo) {
    *error = "stand-in mosh-server did not start: " + l.err;
    return NAN;
  }
  return l.connectMs;
}

// Starts quovel in `mode` ("udp" or "grpc") the way the Mosh wrapper does.
bool StartQuovel(const std::string& mode, GrpcProxy* grpc, PathRun* run, double* connectMs) {
  std::string pidfile = opt.out + "/quovel-" + std::to_string(++sessionCounter) + ".pid";
  unlink(pidfile.c_str());
  std::unique_ptr<UdpProxy> udp;
  std::string target, token;
  if (mode == "udp") {
    udp = std::make_unique<UdpProxy>();
    if (!udp->ok()) {
      run->res.error = "cannot bind the proxy socket";
      return false;
    }
    target = "udp://127.0.0.1:" + std::to_string(udp->port());
    udp->StartHandshake("bench-udp-" + std::to_string(sessionCounter));
  } else {
    target = "grpc://127.0.0.1:" + std::to_string(grpc->port());
    token = grpc->NextToken();
  }
  std::vector<std::string> argv;
  if (!opt.foregroundPrefix.empty()) {
    // Profiling: quovel in the foreground under a wrapper (valgrind runs the
    // program in its own process, so the measured pid is the started one).
    std::stringstream ss(opt.foregroundPrefix);
    std::string w;
    while (ss >> w) argv.push_back(w);
    argv.insert(argv.end(), {opt.quovel, "--detach=false", "-server", target});
  } else {
    argv = {opt.quovel, "-server", target};
  }
  LaunchOutcome l = LaunchUntilConnect(argv, BenchEnv(pidfile), 10000);
  run->launcher = l.pid;
  if (!opt.foregroundPrefix.empty()) {
    run->relay = l.pid;
    run->launcher = 0;
  }
  if (l.connected) {
    run->echo = ReadPidFile(pidfile, 2000);
    if (run->echo) Track(run->echo);
  }
  unlink(pidfile.c_str());
  // The detached child: re-run with "--detach=false"; its parent is the
  // launcher or, once the launcher has gone, this process (subreaper).
  for (int i = 0; i < 200 && run->launcher > 0 && !run->relay; ++i) {
    run->relay = FindProcess({run->launcher, getpid()}, {"--detach=false", target});
    if (!run->relay) usleep(5000);
  }
  if (run->relay) Track(run->relay);
  bool launcherGone = run->launcher <= 0 || WaitGone(run->launcher, 5000);
  if (!l.connected) {
    run->res.error = "quovel printed no MOSH CONNECT line; stdout: \"" + l.out + "\" stderr: \"" + l.err + "\"";
    return false;
  }
  if (!launcherGone) Progress("warning: the quovel launcher did not exit after the connect lines");
  if (!run->relay || !run->echo) {
    run->res.error = "could not find the detached quovel child or the echo responder";
    return false;
  }
  *connectMs = l.connectMs;
  std::string err;
  run->tr = mode == "udp" ? udp->Session(5000, &err) : grpc->Session(token, 5000, &err);
  if (!run->tr) {
    run->res.error = err;
    return false;
  }
  return true;
}

// Ends a quovel session the way it ends in use: the detached mosh-server
// goes, quovel notices, closes the session and exits.
void StopQuovel(PathRun* run) {
  if (run->echo) Stop(run->echo, 2000);
  if (run->relay) {
    run->res.cleanExit = WaitGone(run->relay, 6000);
    if (!run->res.cleanExit) Stop(run->relay, 1000);
  }
  run->load.reset();
  run->tr.reset();
  if (run->launcher > 0) Stop(run->launcher, 500);
}

bool StartPath(const std::string& name, GrpcProxy* grpc, PathRun* run) {
  run->res.name = name;
  std::string err;
  if (name == "direct") {
    int port = FreeUdpPort();
    double ms = StartStandIn(port, &run->echo, &run->res.error);
    if (std::isnan(ms)) return false;
    run->res.startupMs.push_back(ms);
    run->tr = NewRawUdpTransport(port);
  } else if (name == "floor" || name == "socat") {
    int echoPort = FreeUdpPort(), listenPort = FreeUdpPort();
    auto env = BenchEnv("");
    // The relay and the echo responder each run in a session of their own,
    // as quovel's detached child and the stand-in's responder do.
    run->echo = Spawn({opt.fakebin + "/mosh-server", "--echo-port", std::to_string(echoPort)}, -1, -1, env, &err,
                      /*newSession=*/true);
    if (name == "floor")
      run->relay = Spawn({opt.floor, std::to_string(listenPort), std::to_string(echoPort)}, -1, 2, env, &err,
                         /*newSession=*/true);
    else
      run->relay = Spawn({opt.socat, "-T", "3600", "UDP4-LISTEN:" + std::to_string(listenPort) +
                                                       ",bind=127.0.0.1,reuseaddr",
                          "UDP4:127.0.0.1:" + std::to_string(echoPort)},
                         -1, 2, env, &err, /*newSession=*/true);
    if (run->echo < 0 || run->relay < 0) {
      run->res.error = err;
      return false;
    }
    usleep(100000);  // let both bind
    run->tr = NewRawUdpTransport(listenPort);
  } else {
    double ms;
    if (!StartQuovel(name == "quovel-udp" ? "udp" : "grpc", grpc, run, &ms)) return false;
    run->res.startupMs.push_back(ms);
  }
  if (!run->tr) {
    run->res.error = "no transport";
    return false;
  }
  run->load = std::make_unique<Load>(run->tr.get());
  run->res.started = true;
  return true;
}

void StopPath(PathRun* run) {
  if (run->res.name.rfind("quovel", 0) == 0) {
    StopQuovel(run);
    return;
  }
  run->load.reset();
  run->tr.reset();
  if (run->relay) Stop(run->relay, 1000);
  if (run->echo) Stop(run->echo, 1000);
}

// ------------------------------------------------------------------ phases

void Count(PathResult* r, uint64_t received) {
  r->phases++;
  if (received > 0) r->relayedPhases++;
}

bool WarmUp(PathRun* run) {
  for (int i = 0; i < 50; ++i) {
    TrialResult r = run->load->RunClosed(1, 100, 1, 100);
    if (r.received) {
      run->load->RunClosed(opt.smoke ? 200 : 2000, 100, opt.window, 200);
      return true;
    }
  }
  return false;
}

// The paths take turns, kRounds slices each, so a change in what else runs
// on the machine weighs on every path alike.
constexpr int kRounds = 4;

void CpuPhase(std::vector<PathRun*>& runs) {
  for (size_t payload : {size_t(100), size_t(1200)}) {
    std::vector<CpuRun> acc(runs.size());
    std::vector<uint64_t> received(runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
      acc[i].payload = payload;
      acc[i].cpuSeconds = acc[i].wallSeconds = 0;
    }
    uint64_t slice = std::max<uint64_t>(1, opt.cpuRoundTrips / kRounds);
    for (int round = 0; round < kRounds; ++round) {
      for (size_t i = 0; i < runs.size(); ++i) {
        PathRun* run = runs[i];
        double before = run->relay ? CpuSeconds(run->relay) : NAN;
        long long sw0 = run->relay ? ContextSwitches(run->relay) : 0;
        TrialResult r = run->load->RunClosed(slice, payload, opt.window, 200);
        double after = run->relay ? CpuSeconds(run->relay) : NAN;
        long long sw1 = run->relay ? ContextSwitches(run->relay) : 0;
        acc[i].switches += sw1 - sw0;
        acc[i].roundTrips += r.received;
        acc[i].sent += r.sent;
        acc[i].wallSeconds += r.seconds;
        acc[i].cpuSeconds += after - before;
      }
    }
    for (size_t i = 0; i < runs.size(); ++i) {
      CpuRun& c = acc[i];
      if (c.roundTrips) {
        c.usPerDatagram = c.cpuSeconds * 1e6 / double(2 * c.roundTrips);
        if (runs[i]->relay) c.switchesPerDatagram = double(c.switches) / double(2 * c.roundTrips);
      }
      Count(&runs[i]->res, c.roundTrips);
      Progress("  %s %zu B: %llu/%llu round trips in %.2f s, relay CPU %.3f s = %.2f us/datagram, "
               "%.2f context switches/datagram",
               runs[i]->res.name.c_str(), payload, (unsigned long long)c.roundTrips, (unsigned long long)c.sent,
               c.wallSeconds, c.cpuSeconds, c.usPerDatagram, c.switchesPerDatagram);
      runs[i]->res.cpu.push_back(c);
    }
  }
}

void LatencyPhase(std::vector<PathRun*>& runs) {
  std::vector<std::vector<uint32_t>> samples(runs.size());
  std::vector<uint64_t> sent(runs.size()), received(runs.size());
  for (int round = 0; round < kRounds; ++round) {
    for (size_t i = 0; i < runs.size(); ++i) {
      TrialResult r = runs[i]->load->RunPaced(1000, opt.latencySeconds / kRounds, 100);
      samples[i].insert(samples[i].end(), r.rttNs.begin(), r.rttNs.end());
      sent[i] += r.sent;
      received[i] += r.received;
    }
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    TrialResult all;
    all.targetRate = 1000;
    all.achievedRate = 1000;
    all.sent = sent[i];
    all.received = received[i];
    all.rttNs = std::move(samples[i]);
    std::sort(all.rttNs.begin(), all.rttNs.end());
    PathResult& res = runs[i]->res;
    res.lat1000 = LatOf(all);
    res.cdfNs = all.rttNs;
    Count(&res, all.received);
    Progress("  %s 1000/s: p50 %.1f p99 %.1f p99.9 %.1f us, loss %.3f%%", res.name.c_str(), res.lat1000.p50,
             res.lat1000.p99, res.lat1000.p999, 100 * all.Loss());
  }
}

void RatePhase(PathRun* run) {
  double lo = 0, hi = INFINITY, rate = opt.rateStart;
  uint64_t received = 0;
  for (int i = 0; i < opt.rateTrials; ++i) {
    // A trial that fails is run once more: on a shared machine one burst of
    // someone else's work must not decide the rate.
    TrialResult r;
    bool pass = false;
    for (int attempt = 0; attempt < 2 && !pass; ++attempt) {
      r = run->load->RunPaced(rate, opt.rateSeconds, 100);
      received += r.received;
      run->res.rateTrials.push_back(LatOf(r));
      pass = r.achievedRate >= 0.95 * rate && r.Loss() < 0.001;
    }
    Lat l = LatOf(r);
    Progress("  %s rate %.0f/s: achieved %.0f/s, loss %.3f%%, p50 %.1f us -> %s", run->res.name.c_str(), rate,
             r.achievedRate, 100 * r.Loss(), l.p50, pass ? "ok" : "too fast");
    if (pass) {
      lo = std::max(lo, rate);
      if (std::isnan(run->res.maxRate) || r.achievedRate > run->res.maxRate) run->res.maxRate = r.achievedRate;
      if (r.received == r.sent && (std::isnan(run->res.atMaxZeroLoss.rate) || rate > run->res.atMaxZeroLoss.rate))
        run->res.atMaxZeroLoss = l;
    } else {
      hi = std::min(hi, rate);
    }
    if (std::isinf(hi)) rate *= 2;
    else if (hi / std::max(lo, 1.0) < 1.08) break;
    else rate = lo > 0 ? std::sqrt(lo * hi) : hi / 4;
    rate = std::round(rate / 100) * 100;
    if (rate > 1e6) break;
  }
  if (run->res.rateTrials.size()) Count(&run->res, received);
}

// ------------------------------------------------------------------ report

std::string F(double v, int prec = 1) {
  if (std::isnan(v) || std::isinf(v)) return "—";
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", prec, v);
  return b;
}

std::string J(double v) {
  if (std::isnan(v) || std::isinf(v)) return "null";
  char b[64];
  std::snprintf(b, sizeof b, "%.6g", v);
  return b;
}

std::string Q(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\', o += c;
    else if (c == '\n') o += "\\n";
    else if (static_cast<unsigned char>(c) < 0x20) o += ' ';
    else o += c;
  }
  return o + "\"";
}

std::string LatJson(const Lat& l) {
  return "{\"rate\": " + J(l.rate) + ", \"achieved_rate\": " + J(l.achieved) + ", \"loss\": " + J(l.loss) +
         ", \"samples\": " + std::to_string(l.samples) + ", \"p50_us\": " + J(l.p50) + ", \"p99_us\": " + J(l.p99) +
         ", \"p999_us\": " + J(l.p999) + "}";
}

std::string Json(const std::vector<PathRun>& runs, const std::string& table) {
  std::ostringstream o;
  o << "{\n  \"mode\": " << Q(opt.smoke ? "smoke" : "full") << ",\n";
  o << "  \"settings\": {\"cpu_roundtrips\": " << opt.cpuRoundTrips << ", \"window\": " << opt.window
    << ", \"idle_seconds\": " << J(opt.idleSeconds) << ", \"latency_seconds\": " << J(opt.latencySeconds)
    << ", \"rate_seconds\": " << J(opt.rateSeconds) << ", \"rate_trials\": " << opt.rateTrials
    << ", \"startup_runs\": " << opt.startupRuns << ", \"quovel\": " << Q(opt.quovel)
    << ", \"cpus\": " << sysconf(_SC_NPROCESSORS_ONLN) << "},\n";
  o << "  \"paths\": {\n";
  for (size_t i = 0; i < runs.size(); ++i) {
    const PathResult& r = runs[i].res;
    o << "    " << Q(r.name) << ": {\n";
    o << "      \"started\": " << (r.started ? "true" : "false") << ", \"error\": " << Q(r.error) << ",\n";
    o << "      \"startup_ms\": [";
    for (size_t k = 0; k < r.startupMs.size(); ++k) o << (k ? ", " : "") << J(r.startupMs[k]);
    o << "], \"startup_ms_median\": " << J(Median(r.startupMs)) << ",\n";
    o << "      \"cpu\": [";
    for (size_t k = 0; k < r.cpu.size(); ++k) {
      const CpuRun& c = r.cpu[k];
      o << (k ? ", " : "") << "{\"payload\": " << c.payload << ", \"round_trips\": " << c.roundTrips
        << ", \"sent\": " << c.sent << ", \"cpu_seconds\": " << J(c.cpuSeconds)
        << ", \"wall_seconds\": " << J(c.wallSeconds) << ", \"us_per_datagram\": " << J(c.usPerDatagram)
        << ", \"context_switches_per_datagram\": " << J(c.switchesPerDatagram) << "}";
    }
    o << "],\n";
    o << "      \"latency_1000\": " << LatJson(r.lat1000) << ",\n";
    o << "      \"rate_trials\": [";
    for (size_t k = 0; k < r.rateTrials.size(); ++k) o << (k ? ", " : "") << LatJson(r.rateTrials[k]);
    o << "],\n";
    o << "      \"max_rate\": " << J(r.maxRate) << ", \"latency_at_max_zero_loss\": " << LatJson(r.atMaxZeroLoss)
      << ",\n";
    o << "      \"rss_start_kb\": " << r.rssStartKb << ", \"pss_start_kb\": " << r.pssStartKb
      << ", \"rss_load_kb\": " << r.rssLoadKb << ", \"pss_load_kb\": " << r.pssLoadKb << ",\n";
    o << "      \"threads\": " << r.threads << ",\n";
    o << "      \"idle_cpu_percent\": " << J(r.idlePct) << ", \"clean_exit\": " << (r.cleanExit ? "true" : "false")
      << ", \"phases_relayed\": " << r.relayedPhases << ", \"phases\": " << r.phases << "\n";
    o << "    }" << (i + 1 < runs.size() ? "," : "") << "\n";
  }
  o << "  },\n  \"table_markdown\": " << Q(table) << "\n}\n";
  return o.str();
}

const PathResult* Find(const std::vector<PathRun>& runs, const std::string& name) {
  for (const auto& r : runs)
    if (r.res.name == name && r.res.started) return &r.res;
  return nullptr;
}

std::string Verdict(bool have, bool pass) { return have ? (pass ? "PASS" : "MISS") : "n/a"; }

std::string Markdown(const std::vector<PathRun>& runs) {
  const PathResult *d = Find(runs, "direct"), *fl = Find(runs, "floor"), *so = Find(runs, "socat"),
                   *qu = Find(runs, "quovel-udp"), *qg = Find(runs, "quovel-grpc");
  using Get = std::function<double(const PathResult&)>;
  auto val = [](const PathResult* r, const Get& g) { return r ? g(*r) : NAN; };
  auto ratio = [](double a, double b) { return (std::isnan(a) || std::isnan(b) || b <= 0) ? NAN : a / b; };
  std::ostringstream o;
  o << "| Metric | direct | floor | socat | quovel UDP | UDP÷floor | UDP÷socat | quovel gRPC | gRPC÷floor | "
       "gRPC÷socat | Target | Result |\n";
  o << "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---|\n";
  auto row = [&](const std::string& name, const Get& g, int prec, const std::string& target,
                 const std::string& result, bool ratios = true) {
    double vd = val(d, g), vf = val(fl, g), vs = val(so, g), vu = val(qu, g), vg = val(qg, g);
    o << "| " << name << " | " << F(vd, prec) << " | " << F(vf, prec) << " | " << F(vs, prec) << " | " << F(vu, prec)
      << " | " << (ratios ? F(ratio(vu, vf), 2) : "—") << " | " << (ratios ? F(ratio(vu, vs), 2) : "—") << " | "
      << F(vg, prec) << " | " << (ratios ? F(ratio(vg, vf), 2) : "—") << " | "
      << (ratios ? F(ratio(vg, vs), 2) : "—") << " | " << target << " | " << result << " |\n";
  };
  auto both = [&](const Get& g, const std::function<bool(double, double)>& udpOk,
                  const std::function<bool(double, double)>& grpcOk) {
    double vf = val(fl, g), vu = val(qu, g), vg = val(qg, g);
    return "UDP " + Verdict(!std::isnan(vu) && !std::isnan(vf), udpOk(vu, vf)) + " · gRPC " +
           Verdict(!std::isnan(vg) && !std::isnan(vf), grpcOk(vg, vf));
  };
  for (size_t k = 0; k < 2; ++k) {
    size_t payload = k ? 1200 : 100;
    Get g = [k](const PathResult& r) { return r.cpu.size() > k ? r.cpu[k].usPerDatagram : NAN; };
    row("CPU per relayed datagram, " + std::to_string(payload) + " B (µs)", g, 2,
        "UDP ≤ 1.25× floor · gRPC ≤ 4× floor",
        both(g, [](double u, double f) { return u <= 1.25 * f; }, [](double v, double f) { return v <= 4 * f; }));
  }
  Get p50 = [](const PathResult& r) { return r.lat1000.p50; };
  Get directP50 = [&](const PathResult&) { return d ? d->lat1000.p50 : NAN; };
  Get added = [&](const PathResult& r) { return r.lat1000.p50 - (d ? d->lat1000.p50 : NAN); };
  row("RTT p50 at 1,000/s (µs)", p50, 1, "", "");
  {
    double af = val(fl, added), au = val(qu, added), ag = val(qg, added);
    // A path faster than the direct one means the machine was too busy for
    // the comparison to mean anything: no verdict then.
    std::string res = "UDP " + Verdict(!std::isnan(au) && !std::isnan(af) && af > 0 && au > 0, au <= 1.25 * af) +
                      " · gRPC " + Verdict(!std::isnan(ag) && ag > 0, ag <= 150);
    row("Added RTT p50 at 1,000/s (µs, path − direct)", added, 1, "UDP ≤ 1.25× floor's · gRPC ≤ 150 µs", res);
  }
  row("RTT p99 at 1,000/s (µs)", [](const PathResult& r) { return r.lat1000.p99; }, 1, "", "");
  row("RTT p99.9 at 1,000/s (µs)", [](const PathResult& r) { return r.lat1000.p999; }, 1, "", "");
  row("Loss at 1,000/s (%)", [](const PathResult& r) { return 100 * r.lat1000.loss; }, 3, "", "", false);
  {
    Get g = [](const PathResult& r) { return r.maxRate; };
    double vf = val(fl, g), vu = val(qu, g), vg = val(qg, g);
    std::string res = "UDP " + Verdict(!std::isnan(vu) && !std::isnan(vf), vu >= 0.8 * vf) + " · gRPC " +
                      Verdict(!std::isnan(vg), vg >= 20000);
    row("Max sustained rate, < 0.1% loss (datagrams/s each way)", g, 0, "UDP ≥ 80% of floor's · gRPC ≥ 20,000/s",
        res);
  }
  row("Highest rate with no loss (/s)", [](const PathResult& r) { return r.atMaxZeroLoss.rate; }, 0, "", "");
  row("RTT p50 at that rate (µs)", [](const PathResult& r) { return r.atMaxZeroLoss.p50; }, 1, "", "");
  row("RTT p99 at that rate (µs)", [](const PathResult& r) { return r.atMaxZeroLoss.p99; }, 1, "", "");
  row("RTT p99.9 at that rate (µs)", [](const PathResult& r) { return r.atMaxZeroLoss.p999; }, 1, "", "");
  auto mib = [](long kb) { return kb < 0 ? NAN : double(kb) / 1024; };
  row("RSS after start (MiB)", [&](const PathResult& r) { return mib(r.rssStartKb); }, 2, "", "");
  {
    Get g = [&](const PathResult& r) { return mib(std::max(r.rssLoadKb, r.rssStartKb)); };
    double vu = val(qu, g), vg = val(qg, g);
    std::string res = "UDP " + Verdict(!std::isnan(vu), vu <= 8) + " · gRPC " + Verdict(!std::isnan(vg), vg <= 16);
    row("RSS after load (MiB)", [&](const PathResult& r) { return mib(r.rssLoadKb); }, 2,
        "UDP ≤ 8 MiB · gRPC ≤ 16 MiB", res);
  }
  row("PSS after start (MiB)", [&](const PathResult& r) { return mib(r.pssStartKb); }, 2, "", "");
  row("PSS after load (MiB)", [&](const PathResult& r) { return mib(r.pssLoadKb); }, 2, "", "");
  {
    Get g = [](const PathResult& r) { return r.idlePct; };
    double vu = val(qu, g), vg = val(qg, g);
    std::string res =
        "UDP " + Verdict(!std::isnan(vu), vu <= 0.1) + " · gRPC " + Verdict(!std::isnan(vg), vg <= 0.1);
    row("Idle CPU over " + F(opt.idleSeconds, 0) + " s (% of one core)", g, 3, "≤ 0.1% (both)", res, false);
  }
  row("Start to MOSH CONNECT, median (ms; direct = stand-in mosh-server alone)",
      [](const PathResult& r) { return Median(r.startupMs); }, 1, "", "", false);
  (void)directP50;
  for (const auto& r : runs)
    if (!r.res.started) o << "\n**" << r.res.name << " did not run:** " << r.res.error << "\n";
  return o.str();
}

void WriteCdf(const std::vector<PathRun>& runs) {
  std::ostringstream gp;
  gp << "set terminal pngcairo size 1000,600 noenhanced\n"
     << "set output '" << opt.out << "/latency_cdf.png'\n"
     << "set title 'Round-trip latency at 1,000 datagrams/s (100 B)'\n"
     << "set xlabel 'RTT (µs)'\nset ylabel 'fraction of datagrams'\nset logscale x\nset grid\n"
     << "set key bottom right\nset yrange [0:1]\n";
  std::vector<std::string> plots;
  for (const auto& r : runs) {
    if (r.res.cdfNs.empty()) continue;
    std::ostringstream d;
    const auto& v = r.res.cdfNs;
    size_t points = std::min<size_t>(v.size(), 2000);
    for (size_t i = 0; i < points; ++i) {
      size_t idx = points == 1 ? 0 : i * (v.size() - 1) / (points - 1);
      d << v[idx] / 1000.0 << " " << double(idx + 1) / double(v.size()) << "\n";
    }
    std::string file = opt.out + "/latency_" + r.res.name + ".dat";
    WriteFile(file, d.str());
    plots.push_back("'" + file + "' using 1:2 with lines lw 2 title '" + r.res.name + "'");
  }
  if (plots.empty()) return;
  gp << "plot ";
  for (size_t i = 0; i < plots.size(); ++i) gp << (i ? ", \\\n     " : "") << plots[i];
  gp << "\n";
  WriteFile(opt.out + "/latency_cdf.gp", gp.str());
}

void OnSignal(int) {
  KillAll();
  _exit(130);
}

}  // namespace

int main(int argc, char** argv) {
  if (!ParseOptions(argc, argv, &opt)) {
    Usage();
    return 2;
  }
  mkdir(opt.out.c_str(), 0755);
  {
    char buf[4096];
    if (realpath(opt.out.c_str(), buf)) opt.out = buf;
  }
  const char* path = std::getenv("PATH");
  fakebinPath = opt.fakebin + ":" + (path ? path : "/usr/bin:/bin");
  // Orphaned descendants (quovel's detached child, the echo responders)
  // become our children: we can find, measure, reap and clean them up.
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  signal(SIGHUP, OnSignal);
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> order;
  for (const auto& p : kAllPaths)
    if (opt.paths.count(p)) order.push_back(p);
  if (opt.paths.count("socat") && opt.socat.find('/') == std::string::npos) {
    if (system(("command -v " + opt.socat + " >/dev/null 2>&1").c_str()) != 0) {
      Progress("socat not found: the socat baseline is left out");
      order.erase(std::remove(order.begin(), order.end(), "socat"), order.end());
    }
  }
  std::unique_ptr<GrpcProxy> grpc;
  if (opt.paths.count("quovel-grpc")) {
    grpc = std::make_unique<GrpcProxy>();
    if (!grpc->ok()) {
      Progress("cannot start the gRPC proxy");
      return 1;
    }
  }
  int64_t runStart = MonoNs();
  std::vector<PathRun> runs(order.size());
  for (size_t i = 0; i < order.size(); ++i) runs[i].res.name = order[i];

  // (f) time to the connect line: extra sessions before the measured ones.
  for (int k = 0; k + 1 < opt.startupRuns; ++k) {
    for (auto& run : runs) {
      if (run.res.name == "direct") {
        pid_t echo = 0;
        std::string err;
        double ms = StartStandIn(FreeUdpPort(), &echo, &err);
        if (!std::isnan(ms)) run.res.startupMs.push_back(ms);
        Stop(echo, 1000);
      } else if (run.res.name.rfind("quovel", 0) == 0) {
        PathRun tmp;
        tmp.res.name = run.res.name;
        double ms;
        if (StartQuovel(run.res.name == "quovel-udp" ? "udp" : "grpc", grpc.get(), &tmp, &ms))
          run.res.startupMs.push_back(ms);
        StopQuovel(&tmp);
      }
    }
  }

  // Start every path; (d) memory after start.
  for (auto& run : runs) {
    Progress("starting %s", run.res.name.c_str());
    if (!StartPath(run.res.name, grpc.get(), &run)) {
      Progress("%s failed to start: %s", run.res.name.c_str(), run.res.error.c_str());
      run.res.started = false;
      StopPath(&run);
      continue;
    }
    if (run.relay) Memory(run.relay, &run.res.rssStartKb, &run.res.pssStartKb);
  }

  // (e) idle CPU, every path at once.
  {
    Progress("idle for %.0f s", opt.idleSeconds);
    std::vector<double> before(runs.size(), NAN);
    for (size_t i = 0; i < runs.size(); ++i)
      if (runs[i].res.started && runs[i].relay) before[i] = CpuSeconds(runs[i].relay);
    int64_t t0 = MonoNs();
    usleep(useconds_t(opt.idleSeconds * 1e6));
    double secs = double(MonoNs() - t0) / 1e9;
    for (size_t i = 0; i < runs.size(); ++i)
      if (!std::isnan(before[i])) runs[i].res.idlePct = 100 * (CpuSeconds(runs[i].relay) - before[i]) / secs;
  }

  // (a) CPU per datagram and (b) latency at 1,000/s, the paths taking
  // turns; (c) sustained rate path by path; then (d) memory.
  std::vector<PathRun*> live;
  for (auto& run : runs) {
    if (!run.res.started) continue;
    if (!WarmUp(&run)) {
      run.res.error = "no datagram came back through the path";
      Progress("%s: %s", run.res.name.c_str(), run.res.error.c_str());
      Count(&run.res, 0);
      continue;
    }
    live.push_back(&run);
  }
  Progress("CPU per datagram, %llu round trips per payload size", (unsigned long long)opt.cpuRoundTrips);
  CpuPhase(live);
  Progress("latency at 1,000/s for %.0f s", opt.latencySeconds);
  LatencyPhase(live);
  for (PathRun* run : live) {
    Progress("highest sustained rate of %s", run->res.name.c_str());
    RatePhase(run);
  }
  for (PathRun* run : live)
    if (run->relay) {
      Memory(run->relay, &run->res.rssLoadKb, &run->res.pssLoadKb);
      run->res.threads = Threads(run->relay);
    }

  for (auto& run : runs)
    if (run.res.started) StopPath(&run);
  if (grpc) {
    Progress("gRPC CloseSession calls seen: %d", grpc->Closes());
    grpc->Shutdown();
  }

  std::string table = Markdown(runs);
  WriteFile(opt.out + "/bench.md", table);
  WriteFile(opt.out + "/bench.json", Json(runs, table));
  WriteCdf(runs);
  std::printf("%s", table.c_str());
  std::fflush(stdout);
  Progress("done in %.0f s; results in %s/bench.json, bench.md, latency_cdf.gp", double(MonoNs() - runStart) / 1e9,
           opt.out.c_str());

  // Every path must have carried data in every phase.
  int rc = 0;
  for (const auto& run : runs) {
    if (!run.res.started || run.res.phases == 0 || run.res.relayedPhases != run.res.phases) {
      std::fprintf(stderr, "FAIL: %s relayed no data in %llu of %llu phases%s%s\n", run.res.name.c_str(),
                   (unsigned long long)(run.res.phases - run.res.relayedPhases), (unsigned long long)run.res.phases,
                   run.res.error.empty() ? "" : ": ", run.res.error.c_str());
      rc = 1;
    }
  }
  std::fflush(stderr);
  KillAll();
  _exit(rc);  // gRPC threads may still be winding down: no static destructors
}
