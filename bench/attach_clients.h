// Mosh clients of the proxy benchmark that reach their sessions over
// quovel-proxy's MoshClient.Attach streams instead of UDP to the public
// port, as quovel-client does on a network without UDP: per client a
// channel of its own (quovel-client makes one per client process), here
// over a TCP connection from the client's own loopback address
// (loopback_net.h), so that the proxy sees one source per client as it
// would from real ones. All streams run on the asynchronous
// completion-queue API, on one thread for any number of them.
//
// What reaches a client goes to the sink, on the queue's thread, with the
// time it arrived; a datagram for the proxy is queued on the stream and
// written one at a time, as quovel-client does.
#pragma once

#include <grpcpp/grpcpp.h>

#include <absl/synchronization/mutex.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "proto/client.grpc.pb.h"

namespace bench {

class AttachClients {
 public:
  // Datagram that reached session s's client, and when (MonoNs()).
  using Sink = std::function<void(uint32_t s, const uint8_t* p, size_t n, int64_t arrivedNs)>;

  // Room for sessions [0, capacity); the proxy's MoshClient service on
  // 127.0.0.1:port.
  AttachClients(int port, size_t capacity, Sink sink);
  // Cancels every stream and waits for their ends.
  ~AttachClients();
  AttachClients(const AttachClients&) = delete;
  AttachClients& operator=(const AttachClients&) = delete;

  struct Result {
    size_t asked = 0, attached = 0, refused = 0;
    std::string firstRefusal;
    double seconds = 0;  // first attach to the last answer
  };
  // Attaches the clients of sessions [a, b) to the public ports that
  // publicPort(s) names, at most `inflight` waiting for the proxy's answer
  // at a time; gives up on what is unanswered after timeoutMs.
  Result Attach(size_t a, size_t b, const std::function<int(size_t)>& publicPort, int inflight, int timeoutMs);
  // Sends one datagram from session s's client; false when it was dropped
  // (no stream, ended, or its queue full).
  bool Send(uint32_t s, const uint8_t* p, size_t n);
  // Streams that have ended since they were attached.
  size_t Ended() const { return ended_.load(); }
  // Cancels every stream; whether all have ended within timeoutMs.
  bool CancelAll(int timeoutMs);

 private:
  enum OpKind : uint8_t { kStart, kHeader, kRead, kWrite, kFinish, kOps };
  struct Client;
  struct Op {
    Client* c;
    OpKind kind;
  };
  struct Client {
    uint32_t index = 0;
    std::atomic<int> pending{0};  // operations the queue has yet to report
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<quovel::client::MoshClient::Stub> stub;
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientAsyncReaderWriter<quovel::client::ClientDatagram, quovel::client::ServerDatagram>>
        rw;
    quovel::client::ServerDatagram in;  // the read in flight
    grpc::Status status;
    Op ops[kOps];

    absl::Mutex mu;
    bool started ABSL_GUARDED_BY(mu) = false;
    bool attached ABSL_GUARDED_BY(mu) = false;
    bool writing ABSL_GUARDED_BY(mu) = false;
    bool ended ABSL_GUARDED_BY(mu) = false;
    quovel::client::ClientDatagram out ABSL_GUARDED_BY(mu);  // the write in flight
    std::deque<std::string> queue ABSL_GUARDED_BY(mu);
  };

  bool startAttach(Client& c, int port, std::string* err);
  void onOp(Op* op, bool ok);
  void startWriteLocked(Client& c) ABSL_EXCLUSIVE_LOCKS_REQUIRED(c.mu);

  int port_;
  size_t capacity_;
  Sink sink_;
  std::unique_ptr<Client[]> clients_;
  std::unique_ptr<bool[]> made_;  // main thread: client i has a call
  grpc::CompletionQueue cq_;
  std::thread thread_;
  std::atomic<size_t> answered_{0}, attached_{0}, refused_{0}, ended_{0};
  std::atomic<int64_t> lastAnswer_{0};
  absl::Mutex refusalMu_;
  std::string firstRefusal_ ABSL_GUARDED_BY(refusalMu_);
};

}  // namespace bench
