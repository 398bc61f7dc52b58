// The client end of one ProxyStream call. A stream the proxy ends without
// response headers (trailers-only) is seen as a failed header handshake.
// Two ways to move messages: the blocking Send and Recv (one of each may be
// in progress at the same time), or relay mode, in which the call's own
// reactions do the work (StartRelay, StartSend).
//
// The call runs on the asynchronous API, with one completion queue and one
// thread of ours for every stream of the process, which waits without a
// timeout. (The callback API would need two polling threads of the library
// that wake several times a second while the session is idle.) That thread
// runs the reactions below one at a time, in the order the callback API
// would: the header reaction first, the end (OnDone) last, once the call
// has ended, no read or write is in progress and both holds are given back.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "helper/context.h"
#include "helper/grpc_conn.h"
#include "proto/quovel.grpc.pb.h"

namespace helper {

class ProxyStreamClient final {
 public:
  // Opens a ProxyStream call on `conn` with the metadata "session-token"
  // set to `token`. The call is cancelled when `ctx` fires (the stream keeps
  // `ctx` alive) or when `conn` is closed. Does not wait for anything.
  static Err Open(const std::shared_ptr<GRPCConn>& conn, const std::string& token,
                  const ContextPtr& ctx, std::shared_ptr<ProxyStreamClient>* out);

  ~ProxyStreamClient();

  // How many stream objects exist in the process (for leak checks).
  static int LiveCount();

  // Waits until the response headers have arrived (no error) or the call
  // has ended without them (an error with the call's final status).
  Err Header();

  // Sends one message; its contents are taken over (req is left cleared).
  // Returns once the message is handed to the call (at most one more may
  // wait behind the write in progress); a failure shows on a later Send.
  Err Send(quovel::proto::ProxyDataRequest* req);

  // Waits for the next message. The end of the call and its failure both
  // come back as the error.
  Err Recv(quovel::proto::ProxyDataResponse* resp);

  // Relay mode: the stream receiver's and sender's work done by the call's
  // reactions, so that a datagram crosses no thread of ours between the
  // connection and the local socket. The hooks run on the completion
  // queue's thread and must not block.
  struct RelayHooks {
    // A message arrived: true reads the next one, false ends receiving.
    std::function<bool(const quovel::proto::ProxyDataResponse&)> onMessage;
    // The write that StartSend started has finished, well or not (a failed
    // write shows as a refused StartSend later, as with Send).
    std::function<void()> onSent;
    // The call has ended; the last hook to run. `recvFailed` when receiving
    // had not been ended by onMessage (a receive failed, as Recv would);
    // `endErr` is the error Recv and Send report after the end.
    std::function<void(bool recvFailed, const Err& endErr)> onEnded;
  };
  // Sets the hooks and starts receiving. When the call has already ended,
  // runs onEnded at once, on this thread. Called once, and never together
  // with Recv or Send on the same stream.
  void StartRelay(RelayHooks hooks);
  // Starts writing a ProxyDataRequest whose message is `message` (taken
  // over, even empty), without waiting. One write at a time: the next after
  // onSent. False when the call takes no more writes (it is ending, or a
  // write failed); then nothing was started and onSent does not run.
  bool StartSend(std::string&& message);

  // Cancels the call: operations in progress and later ones fail.
  void Cancel();

  // The reactions of the call (run on the completion queue's thread).
  void OnReadInitialMetadataDone(bool ok);
  void OnReadDone(bool ok);
  void OnWriteDone(bool ok);
  void OnDone(const grpc::Status& s);

  // What a completion on the queue stands for.
  enum class Op { kStart, kHeader, kRead, kWrite, kFinish };
  struct Tag {
    ProxyStreamClient* stream;
    Op op;
  };
  // Runs the reaction for one completion (the queue's thread only).
  void Complete(Op op, bool ok);

 private:
  ProxyStreamClient();
  // The operations of the call, with the callback API's rules: each started
  // read and write gets its reaction, a hold keeps OnDone back.
  void StartCall();
  void StartRead(quovel::proto::ProxyDataResponse* resp);
  void StartWrite(const quovel::proto::ProxyDataRequest* req);
  void AddMultipleHolds(int n);
  void RemoveHold();
  // One operation or hold less; runs OnDone when it was the last and the
  // call has ended. `this` may be gone afterwards.
  void release();
  // Stops starting operations: gives back the hold of each side that has
  // no operation in progress. Returns how many holds to give back once mu_
  // is released.
  int closeLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void removeHolds(int n);
  // The error that ends an operation: the final status, or "EOF" when the
  // call ended with OK. Waits for the end.
  Err endErrorLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // What Header, Send and Recv wait for.
  bool headerSettled() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool sendSlotFree() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool readSettled() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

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
  // The call's own state, under callMu_ (never held while a reaction runs).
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
  // Set by Open before the call starts, then only read.
  std::shared_ptr<GRPCConn> conn_;
  uint64_t connHook_ = 0;
  ContextPtr ctx_;

  // The state the callers and the reactions share.
  absl::Mutex mu_;
  uint64_t ctxHook_ ABSL_GUARDED_BY(mu_) = 0;
  // Keeps the reactor until OnDone.
  std::shared_ptr<ProxyStreamClient> self_ ABSL_GUARDED_BY(mu_);
  bool headerDone_ ABSL_GUARDED_BY(mu_) = false;
  bool headerOk_ ABSL_GUARDED_BY(mu_) = false;
  bool readInFlight_ ABSL_GUARDED_BY(mu_) = false;
  bool readOk_ ABSL_GUARDED_BY(mu_) = false;
  bool writeInFlight_ ABSL_GUARDED_BY(mu_) = false;
  bool writeFailed_ ABSL_GUARDED_BY(mu_) = false;
  bool cancelled_ ABSL_GUARDED_BY(mu_) = false;   // Cancel was called
  bool closing_ ABSL_GUARDED_BY(mu_) = false;     // no new operation is started
  bool readHold_ ABSL_GUARDED_BY(mu_) = false;    // the receive side's hold is still held
  bool writeHold_ ABSL_GUARDED_BY(mu_) = false;   // the send side's hold is still held
  bool done_ ABSL_GUARDED_BY(mu_) = false;
  grpc::Status status_ ABSL_GUARDED_BY(mu_);
  // pendingBuf_ waits for the write in progress.
  bool hasPending_ ABSL_GUARDED_BY(mu_) = false;
  // The message of the write in progress: filled under mu_, then read by
  // the library until the write's reaction.
  quovel::proto::ProxyDataRequest writeBuf_ ABSL_GUARDED_BY(mu_);
  quovel::proto::ProxyDataRequest pendingBuf_ ABSL_GUARDED_BY(mu_);
  // Relay mode.
  bool relay_ ABSL_GUARDED_BY(mu_) = false;
  // Receiving has not been ended by onMessage.
  bool relayReading_ ABSL_GUARDED_BY(mu_) = false;
  // Set by StartRelay before the first read and taken by OnDone, both
  // under mu_. The read and write reactions in between call them through a
  // pointer taken under mu_, without the lock: OnDone never runs while a
  // reaction does, so the hooks stay in place meanwhile.
  RelayHooks hooks_ ABSL_GUARDED_BY(mu_);
  // Reused for every message; belongs to the read in progress.
  quovel::proto::ProxyDataResponse readBuf_;
};

}  // namespace helper
