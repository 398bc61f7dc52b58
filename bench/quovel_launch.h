// Starting quovel the way the Mosh wrapper does (detaching launcher,
// "-server udp://..." or "grpc://...", connect lines read from its output)
// with the stand-in mosh-server first on PATH, and ending its session the
// way it ends in use. Shared by the relay benchmark and the proxy
// benchmark; the caller is a child subreaper, so quovel's detached child
// and the echo responder end up as its children.
#pragma once

#include <sys/types.h>

#include <cmath>
#include <string>
#include <vector>

namespace bench {

struct LaunchSetup {
  std::string out;               // directory for the pid files
  std::string quovel;            // the quovel binary
  std::string fakebin;           // directory of the stand-in mosh-server
  std::string path;              // PATH with fakebin first
  std::string foregroundPrefix;  // e.g. "valgrind --tool=callgrind": quovel -detach=false under it
};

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
                                 int drainMs);

// The environment of every process the benchmark starts: PATH with the
// stand-in first, the pid file the stand-in writes, and the owner whose end
// ends the echo responders.
std::vector<std::string> BenchEnv(const LaunchSetup& setup, const std::string& pidfile);

// Runs the stand-in mosh-server directly on `port`. Returns its time to
// the connect line (NaN on failure, with *error set); *echo gets the
// detached responder.
double StartStandIn(const LaunchSetup& setup, int port, pid_t* echo, std::string* error);

// One quovel session and the processes it is made of.
struct QuovelProcs {
  pid_t relay = 0;     // quovel's detached child (the measured process)
  pid_t echo = 0;      // echo responder ("detached mosh-server")
  pid_t launcher = 0;  // quovel launcher
  double connectMs = NAN;
  std::string moshIp;  // from the "MOSH IP" line
  int moshPort = 0;    // from the "MOSH CONNECT" line
  bool cleanExit = false;
};

// Starts quovel against `target` and waits for its connect lines, its
// detached child and the echo responder. False (with *error) when any of
// them is missing.
bool StartQuovel(const LaunchSetup& setup, const std::string& target, QuovelProcs* q, std::string* error);

// Ends the session the way it ends in use: the detached mosh-server goes,
// quovel notices, closes the session and exits (q->cleanExit says whether
// it did within 6 s).
void StopQuovel(QuovelProcs* q);

}  // namespace bench
