// A gRPC client of quovel-proxy for the proxy tests: a plaintext channel,
// a session opened with NewSession, and one ProxyStream call on the callback API, which (unlike the sync API)
// tells whether response headers arrived before the stream ended.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "proto/quovel.grpc.pb.h"

namespace quovel::test {

std::shared_ptr<grpc::Channel> PlainChannel(const std::string& target,
                                            grpc::ChannelArguments args = {});

// A session: its token and public port.
struct GrpcSession {
  std::string token;
  int port = 0;
};
// NewSession at `target` (plaintext); the status, and the "retry-after"
// trailer in *retryAfter when asked for.
grpc::Status OpenGrpcSession(const std::string& target, GrpcSession* s,
                             std::string* retryAfter = nullptr);

// One ProxyStream call. Records whether headers came first, every message
// received, and the final status.
class TestStream
    : public grpc::ClientBidiReactor<proto::ProxyDataRequest, proto::ProxyDataResponse> {
 public:
  // token == nullptr sends no "session-token" at all.
  TestStream(proto::Quovel::Stub* stub, const std::string* token);
  ~TestStream() override;

  void OnReadInitialMetadataDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnDone(const grpc::Status& s) override;

  // Headers: nullopt while none came yet; false for a stream that ended
  // without them.
  std::optional<bool> WaitHeaders(std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool HeadersBeforeMessage();
  // Next message's `message` field (nullopt inside when absent).
  bool WaitMessage(std::optional<std::string>* out,
                   std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Sends one message (no `message` field when null); whether it was written.
  bool Send(const std::string* payload);
  std::optional<grpc::Status> WaitDone(std::chrono::milliseconds limit);
  void Cancel() { ctx_.TryCancel(); }

 private:
  grpc::ClientContext ctx_;
  proto::ProxyDataResponse in_;
  proto::ProxyDataRequest out_;
  absl::Mutex mu_;
  std::optional<bool> headers_ ABSL_GUARDED_BY(mu_);
  bool headersBeforeMessage_ ABSL_GUARDED_BY(mu_) = false;
  std::deque<std::optional<std::string>> received_ ABSL_GUARDED_BY(mu_);
  bool writing_ ABSL_GUARDED_BY(mu_) = false;
  bool writeOk_ ABSL_GUARDED_BY(mu_) = false;
  std::optional<grpc::Status> status_ ABSL_GUARDED_BY(mu_);
};

}  // namespace quovel::test
