// The completion-queue layer under a ProxyStream call: gRPC's asynchronous
// API driven with the rules of the callback API's bidirectional reactor,
// and the two threads of ours that every stream of the process shares.
//
// One completion queue and one thread wait for the completions of every
// stream, without a timeout: while no datagram moves the thread sleeps.
// (The callback API would need two polling threads of the library that
// wake several times a second while the session is idle.) That thread runs
// the reactions one at a time, in the order the callback API would: the
// header reaction first, OnDone last, once the call has ended, no read or
// write is in progress and every hold is given back. A stream the proxy
// ends without response headers (trailers-only) comes to the header
// reaction as a failure, as the callback API reports it.
//
// The reaper's thread runs work that belongs on neither a caller's thread
// nor the queue's: OnDone when the last hold goes on a caller's thread
// (which may hold locks that OnDone takes), and dropping the last reference
// to an ended stream (a stream holds its client context, the context holds
// the channel, and dropping the last reference to a channel inside a
// reaction would tear it down under the very call that reports to it).
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>

#include "proto/quovel.grpc.pb.h"

namespace quovel::helper {

class ProxyStreamReactor {
 public:
  ProxyStreamReactor(const ProxyStreamReactor&) = delete;
  ProxyStreamReactor& operator=(const ProxyStreamReactor&) = delete;

 protected:
  ProxyStreamReactor() = default;
  virtual ~ProxyStreamReactor() = default;

  // The call's client context: metadata goes in before PrepareCall; a
  // cancel may come at any time.
  grpc::ClientContext& context() { return context_; }

  // Prepares the ProxyStream call on `stub` (it starts with StartCall).
  void PrepareCall(quovel::proto::Quovel::Stub& stub) {
    rw_ = stub.PrepareAsyncProxyStream(&context_, queue());
  }

  // The operations of the call, with the callback API's rules: each
  // started read and write gets its reaction, a hold keeps OnDone back.
  // StartRead and StartWrite may be called before the call has got that
  // far (before the headers, before the start): the operation then starts
  // when it can.
  void StartCall();
  void StartRead(quovel::proto::ProxyDataResponse* resp);
  void StartWrite(const quovel::proto::ProxyDataRequest* req);
  void AddMultipleHolds(int n);
  void RemoveHold();

  // The reactions, run on the queue's thread (OnDone possibly on the
  // reaper's). `ok` false for the header: no headers (a trailers-only
  // answer, or the call failed).
  virtual void OnReadInitialMetadataDone(bool ok) = 0;
  virtual void OnReadDone(bool ok) = 0;
  virtual void OnWriteDone(bool ok) = 0;
  virtual void OnDone(const grpc::Status& s) = 0;

  // Runs `fn` on the reaper's thread.
  static void RunOnReaper(std::function<void()> fn);

 private:
  // What a completion on the queue stands for.
  enum class Op { kStart, kHeader, kRead, kWrite, kFinish };
  struct Tag {
    ProxyStreamReactor* reactor;
    Op op;
  };

  // The queue of every stream, and its thread (started with the first).
  static grpc::CompletionQueue* queue();
  static void runQueue(grpc::CompletionQueue* q);
  // Runs the reaction for one completion (the queue's thread only).
  void complete(Op op, bool ok);
  // One operation or hold less; runs OnDone when it was the last and the
  // call has ended. `this` may be gone afterwards.
  void release();

  grpc::ClientContext context_;
  // Lives in the call's arena: destroyed before context_, which frees it.
  std::unique_ptr<grpc::ClientAsyncReaderWriterInterface<quovel::proto::ProxyDataRequest,
                                                         quovel::proto::ProxyDataResponse>>
      rw_;
  Tag tagStart_{this, Op::kStart};
  Tag tagHeader_{this, Op::kHeader};
  Tag tagRead_{this, Op::kRead};
  Tag tagWrite_{this, Op::kWrite};
  Tag tagFinish_{this, Op::kFinish};
  // The call's own state (never held while a reaction runs).
  absl::Mutex callMu_;
  // Holds, and operations whose reaction has not run.
  int pendingOps_ ABSL_GUARDED_BY(callMu_) = 0;
  bool started_ ABSL_GUARDED_BY(callMu_) = false;  // the start has completed
  // A write that waits for the start.
  const quovel::proto::ProxyDataRequest* deferredWrite_ ABSL_GUARDED_BY(callMu_) = nullptr;
  bool headerRead_ ABSL_GUARDED_BY(callMu_) = false;  // the header reaction has run
  // A read that waits for the headers.
  quovel::proto::ProxyDataResponse* deferredRead_ ABSL_GUARDED_BY(callMu_) = nullptr;
  bool finished_ ABSL_GUARDED_BY(callMu_) = false;  // the final status is in
  bool doneRun_ ABSL_GUARDED_BY(callMu_) = false;
  // Filled in by the library when the finish completes; read only once
  // finished_ has been seen.
  grpc::Status finalStatus_;
};

}  // namespace quovel::helper
