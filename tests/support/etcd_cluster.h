// etcd for a test: one member or a cluster of several, all on loopback
// ports no other test is likely to pick (chosen at random below the
// system's ephemeral range, so that a member started again finds its ports
// free), each with its data in a directory of its own under a temporary
// directory that goes away with the cluster. Each member can be stopped,
// killed, paused and started again (etcd_process.h).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/etcd_process.h"

namespace quovel::test {

struct EtcdClusterOptions {
  int members = 1;
  // TLS on the client ports (a certificate for 127.0.0.1); with clientCA,
  // clients need a certificate that CA signed.
  std::string certFile, keyFile, clientCA;
};

class EtcdCluster {
 public:
  // Starts the members and waits until every one is healthy. Empty on
  // success, else why not (with etcd's log).
  static std::string Start(const EtcdClusterOptions& opts, std::unique_ptr<EtcdCluster>* out);
  // Kills the members and removes their data.
  ~EtcdCluster();
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  size_t size() const { return members_.size(); }
  EtcdProcess& member(size_t i) { return *members_.at(i); }
  // The members' client URLs, comma-separated, in member order.
  std::string Endpoints() const;
  // Starts a member that was stopped or killed again, on its data and
  // ports, and waits until it is healthy; empty on success.
  std::string Restart(size_t i, std::chrono::milliseconds limit = std::chrono::seconds(20));
  const std::string& dir() const { return dir_; }

 private:
  EtcdCluster() = default;
  std::string dir_;
  std::vector<std::unique_ptr<EtcdProcess>> members_;
};

}  // namespace quovel::test
