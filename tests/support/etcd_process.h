// One etcd member as a real process of the test: started with its data
// directory, client, peer and metrics URLs on loopback and a quiet log (in
// a file the test can read), waited for until it answers as healthy, and
// then stopped (SIGTERM), killed (SIGKILL), paused (SIGSTOP), resumed
// (SIGCONT) or started again on the same data and ports. The object kills
// a member still running when it goes away, and the kernel kills it when
// the thread that started it ends (so the thread that starts a member
// must outlive it: the test's main thread). Clusters of them:
// etcd_cluster.h.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace quovel::test {

struct EtcdMemberConfig {
  std::string name;          // member name ("m0")
  std::string dataDir;
  std::string logFile;       // etcd's output, added to on every start
  int clientPort = 0;
  int peerPort = 0;
  int metricsPort = 0;       // plain HTTP: /health, /metrics
  std::string initialCluster;  // "m0=http://127.0.0.1:P0,m1=..."
  std::string clusterToken;
  // TLS on the client port when certFile is set; with clientCA, clients
  // need a certificate that CA signed.
  std::string certFile, keyFile, clientCA;
};

class EtcdProcess {
 public:
  explicit EtcdProcess(EtcdMemberConfig cfg) : cfg_(std::move(cfg)) {}
  // Kills the member when it still runs.
  ~EtcdProcess();
  EtcdProcess(const EtcdProcess&) = delete;
  EtcdProcess& operator=(const EtcdProcess&) = delete;

  // Starts the process (on the data directory as it is); does not wait for
  // it. Empty on success, else why not.
  std::string Start();
  // Waits until it answers /health with "true" (a leader, reads served);
  // empty on success, else why not (the log's end included).
  std::string WaitReady(std::chrono::milliseconds limit);
  // Whether /health says "true" now.
  bool Healthy() const;
  // Whether the member says (in /metrics) that it is the cluster's leader.
  bool IsLeader() const;
  // Its /metrics page (Prometheus text); empty when it did not answer.
  std::string Metrics() const;
  // SIGTERM, then SIGKILL after `limit`; reaps it. True when it ended by
  // itself.
  bool Stop(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // SIGKILL; reaps it.
  void Kill();
  void Pause();   // SIGSTOP
  void Resume();  // SIGCONT
  bool Running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // "http://127.0.0.1:PORT" (https with TLS): the client URL.
  std::string Endpoint() const;
  const EtcdMemberConfig& config() const { return cfg_; }
  // Everything etcd wrote to its log file so far.
  std::string Log() const;

 private:
  EtcdMemberConfig cfg_;
  pid_t pid_ = -1;
  bool paused_ = false;
};

}  // namespace quovel::test
