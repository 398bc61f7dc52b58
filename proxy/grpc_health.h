// gRPC's standard health service (grpc.health.v1.Health: Check and Watch)
// on the proxy's own completion queues (grpc_server_loop.h): the server as
// a whole (service name "") is SERVING while the proxy serves and
// NOT_SERVING once it stops; any other name is unknown, as with gRPC's
// default health service, which this replaces (that one is a callback
// service and would keep gRPC's own polling threads running).
#pragma once

#include <map>
#include <memory>
#include <string>

#include <absl/synchronization/mutex.h>

#include "proto/health.grpc.pb.h"
#include "proxy/grpc_server_loop.h"

namespace quovel::proxy {

class HealthWatch;

class HealthService {
 public:
  explicit HealthService(GrpcServerLoop* loop) : loop_(loop) {}

  grpc::Service* service() { return &async_; }
  // Requests the first call of each method on every queue; after
  // BuildAndStart.
  void Listen();
  // The server's status; every Watch hears of a change.
  void SetServing(bool serving);
  // NOT_SERVING, and every Watch ends (UNAVAILABLE) after saying so:
  // before grpc::Server::Shutdown, which would otherwise wait for them.
  void Shutdown();

  // For the calls.
  GrpcServerLoop* loop() const { return loop_; }
  grpc::health::v1::Health::AsyncService* async() { return &async_; }
  grpc::health::v1::HealthCheckResponse::ServingStatus StatusOf(const std::string& service);
  // A Watch of the server's status joins or leaves; false when it is
  // shutting down (the watch ends).
  bool AddWatch(const std::shared_ptr<HealthWatch>& w);
  void RemoveWatch(HealthWatch* w);

 private:
  GrpcServerLoop* loop_;
  grpc::health::v1::Health::AsyncService async_;
  absl::Mutex mu_;
  bool serving_ ABSL_GUARDED_BY(mu_) = true;
  bool shutdown_ ABSL_GUARDED_BY(mu_) = false;
  std::map<HealthWatch*, std::shared_ptr<HealthWatch>> watches_ ABSL_GUARDED_BY(mu_);
};

}  // namespace quovel::proxy
