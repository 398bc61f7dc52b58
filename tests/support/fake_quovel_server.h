// An in-test proxy server for the gRPC transport: a real gRPC server on
// 127.0.0.1 (plaintext or TLS) serving the Quovel service with scripted
// NewSession answers, ProxyStream calls that it accepts (response headers at
// once) or refuses (status without headers), and a record of what arrived:
// metadata, stream messages and closed tokens. The test can send messages on
// the live streams and break them.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "proto/quovel.grpc.pb.h"
#include "tests/support/test_certificates.h"

namespace quovel::test {

// One scripted answer to NewSession.
struct NewSessionAnswer {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string errorMessage;  // for a non-OK code
  std::vector<std::pair<std::string, std::string>> trailers;
  bool hasToken = true;
  std::string token = "60001.fake-session";
  std::string host = "203.0.113.7";
  uint32_t port = 60001;

  static NewSessionAnswer Unavailable(std::vector<std::string> retryAfter);
};

struct StreamRecord {
  bool hasToken = false;             // a "session-token" entry was sent
  std::vector<std::string> tokens;   // every "session-token" value
  bool accepted = false;
  std::chrono::steady_clock::time_point at;
};

struct ReceivedMessage {
  bool hasMessage = false;
  std::string message;
  int stream = 0;  // index into Streams()
};

class FakeQuovelServer {
 public:
  struct Options {
    bool tls = false;
    bool requireClientCert = false;  // TLS only: demand kTestClientCertPEM
    int port = 0;                    // 0: the system picks one
  };
  // Whether 127.0.0.1:port could be bound (a server with a fixed port
  // aborts when it cannot listen).
  static bool CanListen(int port);
  FakeQuovelServer();
  explicit FakeQuovelServer(Options opts);
  ~FakeQuovelServer();
  FakeQuovelServer(const FakeQuovelServer&) = delete;
  FakeQuovelServer& operator=(const FakeQuovelServer&) = delete;

  int Port() const { return port_; }
  std::string Address() const;  // "127.0.0.1:PORT"

  // ---- NewSession ----
  // Answers used in order, one per call; then the default answer.
  void ScriptNewSession(std::vector<NewSessionAnswer> answers);
  void SetDefaultNewSession(NewSessionAnswer answer);
  std::vector<std::chrono::steady_clock::time_point> NewSessionCalls() const;

  // ---- ProxyStream ----
  // Refuses the next `n` stream calls (n < 0: all of them until
  // AcceptStreams) by ending them with `status` and no response headers.
  void RefuseStreams(int n, grpc::Status status);
  // Refuses every stream call until AcceptStreams, with these statuses in
  // turn (the first call gets the first one).
  void RefuseStreamsInTurn(std::vector<grpc::Status> statuses);
  void AcceptStreams();
  std::vector<StreamRecord> Streams() const;
  // Waits until `n` stream calls (accepted or refused) have come.
  bool WaitForStreams(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until `n` accepted stream calls are live at once... or have come.
  bool WaitForAccepted(size_t n, std::chrono::milliseconds timeout) const;
  size_t LiveStreams() const;
  // Every message received on any stream, in order of arrival.
  std::vector<ReceivedMessage> Received() const;
  bool WaitForReceived(size_t n, std::chrono::milliseconds timeout) const;
  // Sends on the newest live stream; false when none is live.
  bool Send(const quovel::proto::ProxyDataResponse& msg);
  // Ends every live stream (the client sees it cancelled).
  void BreakStreams();
  // Waits until no stream is live.
  bool WaitForNoLiveStreams(std::chrono::milliseconds timeout) const;

  // ---- CloseSession ----
  std::vector<std::string> ClosedTokens() const;
  bool WaitForClosed(size_t n, std::chrono::milliseconds timeout) const;
  // While set, CloseSession waits until its caller gives up.
  void SetCloseSessionHangs(bool hang);

  // Stops the server; live streams are ended.
  void Shutdown();

 private:
  class Service;
  struct Live;
  friend class Service;

  // Waits until `done` holds (true) or `timeout` has passed (false).
  template <typename F>
  bool await(F done, std::chrono::milliseconds timeout) const {
    absl::MutexLock lk(&mu_);
    return mu_.AwaitWithTimeout(absl::Condition(&done), absl::FromChrono(timeout));
  }

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;

  mutable absl::Mutex mu_;
  std::deque<NewSessionAnswer> script_ ABSL_GUARDED_BY(mu_);
  NewSessionAnswer default_ ABSL_GUARDED_BY(mu_);
  std::vector<std::chrono::steady_clock::time_point> newSessionCalls_ ABSL_GUARDED_BY(mu_);
  int refuse_ ABSL_GUARDED_BY(mu_) = 0;
  grpc::Status refuseStatus_ ABSL_GUARDED_BY(mu_);
  std::vector<grpc::Status> refuseInTurn_ ABSL_GUARDED_BY(mu_);  // empty: refuseStatus_
  size_t refuseNext_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<StreamRecord> streams_ ABSL_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Live>> live_ ABSL_GUARDED_BY(mu_);
  size_t accepted_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<ReceivedMessage> received_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> closed_ ABSL_GUARDED_BY(mu_);
  bool closeHangs_ ABSL_GUARDED_BY(mu_) = false;
  bool shutdown_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace quovel::test
