// The quovel sides over gRPC, on the asynchronous completion-queue API:
// per session a NewSession call, then a ProxyStream with the token in its
// metadata that carries the datagrams both ways, one write in flight and a
// queue behind it, as quovel does. Channels carry quovel's keepalive
// settings. By default every session has a connection of its own, as every
// quovel process has; `sessionsPerConnection` > 1 shares one channel (one
// HTTP/2 connection) among that many sessions.
//
// The completion-queue threads run the quovel sides (the answers to what
// the Mosh clients send); the fleet's event loop runs the clients and the
// programs, which write on the streams too (heartbeats, keepalives).
#pragma once

#include <grpcpp/grpcpp.h>

#include <absl/synchronization/mutex.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/fleet.h"
#include "proto/quovel.grpc.pb.h"

namespace bench {

class GrpcFleet : public Fleet {
 public:
  GrpcFleet(std::string name, size_t capacity, int proxyPort, int sessionsPerConnection, int cqThreads);
  ~GrpcFleet() override;

  // Starts the completion-queue threads (after Start).
  void StartQueues();
  OpenResult Open(size_t total, int inflight, bool stopAtRefusal, int timeoutMs) override;
  size_t Size() const override { return size_.load(); }
  bool IsOpen(size_t i) const override;
  int PublicPort(size_t i) const override;
  size_t Connections() const { return channelCount_.load(); }
  // Streams that have ended (the proxy ended them or they broke).
  size_t StreamsEnded() const { return streamsEnded_.load(); }
  // Cancels every call and waits (up to timeoutMs) until all have ended.
  bool CancelAll(int timeoutMs);

 protected:
  void QuovelSend(uint32_t s, const uint8_t* p, size_t n) override;
  void QuovelKeepalive(uint32_t s) override;

 private:
  enum OpKind : uint8_t { kNewSession, kStart, kHeader, kRead, kWrite, kFinish };
  struct Side;
  struct Op {
    Side* side;
    OpKind kind;
  };
  enum State : uint8_t { kNone, kRequested, kOpen, kRefused, kEnded };
  struct Side {
    uint32_t index = 0;
    std::atomic<uint8_t> state{kNone};
    std::atomic<int> port{0};
    std::atomic<int> pending{0};  // operations the queue has yet to report
    std::unique_ptr<quovel::proto::Quovel::Stub> stub;
    grpc::ClientContext nsCtx;
    quovel::proto::NewSessionRequest nsReq;
    quovel::proto::NewSessionResponse nsResp;
    grpc::Status nsStatus;
    std::unique_ptr<grpc::ClientAsyncResponseReader<quovel::proto::NewSessionResponse>> ns;
    grpc::ClientContext ctx;  // the stream's
    std::unique_ptr<grpc::ClientAsyncReaderWriter<quovel::proto::ProxyDataRequest,
                                                  quovel::proto::ProxyDataResponse>>
        rw;
    quovel::proto::ProxyDataResponse in;  // the read in flight
    grpc::Status finalStatus;
    Op ops[6];

    absl::Mutex mu;
    bool started ABSL_GUARDED_BY(mu) = false;   // the call's start has completed
    bool attached ABSL_GUARDED_BY(mu) = false;  // response headers came
    bool writing ABSL_GUARDED_BY(mu) = false;
    bool ended ABSL_GUARDED_BY(mu) = false;
    quovel::proto::ProxyDataRequest out ABSL_GUARDED_BY(mu);  // the write in flight
    std::deque<std::string> queue ABSL_GUARDED_BY(mu);
  };

  std::shared_ptr<grpc::Channel> channelFor(size_t i);
  void startOpen(size_t i);
  void onOp(Op* op, bool ok);
  void startWriteLocked(Side& s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu);
  void drive(grpc::CompletionQueue* cq);

  int proxyPort_;
  int perConnection_;
  int cqThreads_;
  std::vector<std::unique_ptr<grpc::CompletionQueue>> cqs_;
  std::vector<std::thread> cqThreadsRunning_;
  std::unique_ptr<Side[]> sides_;
  std::atomic<size_t> size_{0};

  absl::Mutex channelMu_;
  std::vector<std::shared_ptr<grpc::Channel>> channels_ ABSL_GUARDED_BY(channelMu_);
  std::atomic<size_t> channelCount_{0};

  // The open in progress.
  std::atomic<size_t> next_{0}, total_{0};
  std::atomic<bool> stopAtRefusal_{false}, stop_{false};
  std::atomic<size_t> requested_{0}, opened_{0}, refused_{0}, failed_{0}, attached_{0}, headerFailed_{0};
  std::atomic<int64_t> t0_{0}, lastAnswer_{0}, lastAttach_{0};
  absl::Mutex openMu_;
  std::vector<int64_t> answerNs_ ABSL_GUARDED_BY(openMu_);
  std::string firstRefusal_ ABSL_GUARDED_BY(openMu_);
  std::atomic<int> deadlineMs_{30000};
  std::atomic<size_t> streamsEnded_{0};
};

}  // namespace bench
