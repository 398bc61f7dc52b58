// One Attach call to the proxy's MoshClient service: the metadata that
// names the session, the wait for the proxy to accept the stream (its
// response headers) or refuse it, the datagrams both ways and the end.
//
// The proxy sends its response headers as soon as it has joined the stream
// to the session; a refusal (no such session, say) ends the call without
// them, which the callback API reports as a failed header read. Writes
// queue behind each other (one in flight at a time); a full queue or a
// stream that is ending drops the datagram, as the network would.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "proto/client.grpc.pb.h"

namespace quovel::client {

class AttachStream : public grpc::ClientBidiReactor<quovel::client::ClientDatagram,
                                                    quovel::client::ServerDatagram> {
 public:
  // Datagrams that may wait behind the one being written.
  static constexpr size_t kMaxQueued = 64;

  // Called on gRPC's threads with each datagram from the proxy.
  using Sink = std::function<void(const std::string& datagram)>;

  // Starts the call. `host` may be empty (no public-host metadata).
  // `waitForReady`: wait for the channel to connect instead of failing at
  // once while it cannot.
  AttachStream(quovel::client::MoshClient::Stub& stub, int publicPort, const std::string& host,
               bool waitForReady, Sink sink);

  // Waits until the proxy has accepted the stream (true) or the call has
  // ended (false); gives up after `limit` by cancelling the call (false).
  bool WaitAccepted(std::chrono::milliseconds limit);
  // Waits for the call's end and gives its status.
  grpc::Status WaitDone();
  // Whether the call has ended (OnDone has run).
  bool Done();

  // Queues one datagram for the proxy; false when it was dropped.
  bool Write(const std::string& datagram);
  // Ends the call from this side.
  void Cancel() { ctx_.TryCancel(); }

 private:
  void OnReadInitialMetadataDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnDone(const grpc::Status& status) override;
  void startNextWriteLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  grpc::ClientContext ctx_;
  Sink sink_;
  quovel::client::ServerDatagram in_;  // the read in progress
  absl::Mutex mu_;
  enum class Stage { kStarting, kAccepted, kEnding, kDone };
  Stage stage_ ABSL_GUARDED_BY(mu_) = Stage::kStarting;
  grpc::Status status_ ABSL_GUARDED_BY(mu_);
  std::deque<quovel::client::ClientDatagram> queue_ ABSL_GUARDED_BY(mu_);
  bool writing_ ABSL_GUARDED_BY(mu_) = false;  // queue_.front() is in flight
};

}  // namespace quovel::client
