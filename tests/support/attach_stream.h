// A Mosh client's Attach stream to quovel-proxy (the MoshClient service),
// on the callback API: the metadata it names the session with, every
// datagram it receives, and the final status.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "proto/client.grpc.pb.h"

namespace quovel::test {

class AttachStream
    : public grpc::ClientBidiReactor<client::ClientDatagram, client::ServerDatagram> {
 public:
  // Attaches with "public-port" = `port` and "public-host" = `host` (each
  // left out when null).
  AttachStream(client::MoshClient::Stub* stub, const std::string* port,
               const std::string* host = nullptr);
  // The port as decimal text, no host.
  AttachStream(client::MoshClient::Stub* stub, int port);
  ~AttachStream() override;

  void OnReadInitialMetadataDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnDone(const grpc::Status& s) override;

  // Whether headers came (false for a stream that ended without them, as a
  // refused attach does); nullopt while neither happened within `limit`.
  std::optional<bool> WaitHeaders(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next datagram received within `limit`.
  bool Recv(std::string* out, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Sends one datagram; whether it was written.
  bool Send(const std::string& datagram);
  std::optional<grpc::Status> WaitDone(std::chrono::milliseconds limit);
  void Cancel() { ctx_.TryCancel(); }

 private:
  void start(client::MoshClient::Stub* stub);

  grpc::ClientContext ctx_;
  client::ServerDatagram in_;
  client::ClientDatagram out_;
  absl::Mutex mu_;
  std::optional<bool> headers_ ABSL_GUARDED_BY(mu_);
  std::deque<std::string> received_ ABSL_GUARDED_BY(mu_);
  bool writing_ ABSL_GUARDED_BY(mu_) = false;
  bool writeOk_ ABSL_GUARDED_BY(mu_) = false;
  std::optional<grpc::Status> status_ ABSL_GUARDED_BY(mu_);
};

}  // namespace quovel::test
