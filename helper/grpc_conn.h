// The client connection to the proxy server on the gRPC transport: one
// channel, created without connecting, and the calls in progress on it so
// that Close can end them.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "proto/quovel.grpc.pb.h"

namespace quovel::helper {

struct TLSClientConfig;

// The error for a failed call: its status code and a text in the form
// "rpc error: code = Unavailable desc = ...".
Err rpcStatusError(const grpc::Status& status);
// The name of a status code as the proxy's logs spell it ("Unavailable").
std::string rpcCodeName(int code);

class GRPCConn {
 public:
  // Creates the channel for `addr` with the transport's fixed settings.
  // Nothing is sent until the first call.
  static Err Dial(const std::string& addr, bool useTLS, bool insecure,
                  const TLSClientConfig* tlsBase, std::shared_ptr<GRPCConn>* out);

  GRPCConn(const GRPCConn&) = delete;
  GRPCConn& operator=(const GRPCConn&) = delete;

  const std::shared_ptr<grpc::Channel>& Channel() const { return channel_; }
  quovel::proto::Quovel::Stub& Stub() { return *stub_; }

  // Registers the cancel action of a call about to start. Returns 0 when
  // the connection is closed: the call must then fail at once. Close runs
  // every registered action while holding the registry's lock, so whatever
  // an action touches stays alive until it is unregistered.
  uint64_t TrackCall(std::function<void()> cancel);
  void UntrackCall(uint64_t id);

  // Closes the connection: calls in progress on it fail, later ones too.
  void Close();
  bool Closed() const;

  // The error of a call attempted on a closed connection.
  static Err ClosedError();

 private:
  GRPCConn() = default;

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<quovel::proto::Quovel::Stub> stub_;
  mutable absl::Mutex mu_;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t nextId_ ABSL_GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::function<void()>> calls_ ABSL_GUARDED_BY(mu_);
};

// Runs one unary call on `conn` under the connection's call registry, so
// that Close cancels it.
template <typename Fn>
grpc::Status callTracked(GRPCConn& conn, grpc::ClientContext& ctx, Fn&& fn) {
  uint64_t id = conn.TrackCall([&ctx] { ctx.TryCancel(); });
  if (id == 0) {
    return grpc::Status(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing");
  }
  grpc::Status st = fn();
  conn.UntrackCall(id);
  return st;
}

}  // namespace quovel::helper
