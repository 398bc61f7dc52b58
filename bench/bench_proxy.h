// quovel-proxy as the proxy benchmarks run it: the harness's ProxyProcess
// (tests/support/proxy_process.h) in a session of its own (as a service
// runs) with the admission limits lifted and a descriptor limit of the
// benchmark's choosing, its output kept in a log file; started once it
// listens, with its ports; measured from /proc; stopped with SIGTERM,
// after which its closing counters are read from its "stopped:" line.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/proxy_process.h"

namespace bench {

class BenchProxy {
 public:
  struct Config {
    std::string bin;
    bool udp = true;    // --listen HOST:0 (or HOST:udpPort)
    std::string host = "127.0.0.1";  // of --listen, --grpc-listen and --client-listen
    int udpPort = 0;    // of --listen; 0: the system picks one
    bool grpc = false;  // --grpc-listen 127.0.0.1:0
    bool clients = false;  // --client-listen 127.0.0.1:0 (the Mosh clients' MoshClient service)
    long nofile = 0;    // RLIMIT_NOFILE (soft and hard); 0: inherited
    std::string log;    // its standard output and standard error
    std::vector<std::string> extraArgs;
    std::string wrapper;  // e.g. "valgrind --tool=callgrind": the proxy runs under it (same process)
  };

  BenchProxy() = default;
  ~BenchProxy();
  BenchProxy(const BenchProxy&) = delete;
  BenchProxy& operator=(const BenchProxy&) = delete;

  // The arguments every proxy of the benchmarks gets: public host
  // `publicHost`, no session cap, no per-source cap, no rate limit, and a
  // public port range wide enough for the run when the proxy has that
  // option.
  static std::vector<std::string> BaseArgs(const std::string& bin, const std::string& publicHost = "127.0.0.1");

  // Starts it and waits until it listens; false with *err (its log) when
  // it does not.
  bool Start(const Config& cfg, std::string* err);
  pid_t pid() const { return pid_; }
  int UdpPort() const { return udpPort_; }
  int GrpcPort() const { return grpcPort_; }
  int ClientPort() const { return clientPort_; }
  bool Alive() const;
  double Cpu() const;  // utime+stime so far, seconds
  bool Memory(long* rssKb, long* pssKb) const;
  int Descriptors() const;   // open descriptors, or -1
  long NofileLimit() const;  // soft RLIMIT_NOFILE as the process sees it, or -1
  int Threads() const;
  // SIGTERM, wait for the end (SIGKILL after 10 s), and the counters of
  // its "stopped:" line (empty when there was none).
  std::map<std::string, uint64_t> Stop();
  std::string Log() const;
  // Lines of the log that contain `text`, in any case.
  size_t CountLines(const std::string& text) const;

 private:
  std::unique_ptr<quovel::test::ProxyProcess> proc_;
  pid_t pid_ = 0;
  int udpPort_ = 0, grpcPort_ = 0, clientPort_ = 0;
};

}  // namespace bench
