// The client end of one ProxyStream call, in relay mode: the stream
// receiver's and sender's work is done by the call's own reactions
// (StartRelay, StartSend), so that a datagram crosses no thread of ours
// between the connection and the local socket. Header waits for the
// response headers first; a stream the proxy ends without them
// (trailers-only) is seen as a failed header handshake. The completion
// queue, its thread and the call's rules are the reactor's
// (helper/proxy_stream_reactor.h).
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
#include "helper/proxy_stream_reactor.h"
#include "proto/quovel.grpc.pb.h"

namespace quovel::helper {

class ProxyStreamClient final : public ProxyStreamReactor {
 public:
  // Opens a ProxyStream call on `conn` with the metadata "session-token"
  // set to `token`. The call is cancelled when `ctx` fires (the stream keeps
  // `ctx` alive) or when `conn` is closed. Does not wait for anything.
  static Err Open(const std::shared_ptr<GRPCConn>& conn, const std::string& token,
                  const ContextPtr& ctx, std::shared_ptr<ProxyStreamClient>* out);

  ~ProxyStreamClient() override;

  // How many stream objects exist in the process (for leak checks).
  static int LiveCount();

  // Waits until the response headers have arrived (no error) or the call
  // has ended without them (an error with the call's final status).
  Err Header();

  // What the relay does with the call's events. The hooks run on the
  // completion queue's thread and must not block.
  struct RelayHooks {
    // A message arrived: true reads the next one, false ends receiving.
    std::function<bool(const quovel::proto::ProxyDataResponse&)> onMessage;
    // The write that StartSend started has finished, well or not (a failed
    // write shows as a refused StartSend later).
    std::function<void()> onSent;
    // The call has ended; the last hook to run. `recvFailed` when receiving
    // had not been ended by onMessage (a receive failed); `endErr` is the
    // error the call ended with: its final status, or "EOF" for OK.
    std::function<void(bool recvFailed, const Err& endErr)> onEnded;
  };
  // Sets the hooks and starts receiving. When the call has already ended,
  // runs onEnded at once, on this thread. Called once, before StartSend.
  void StartRelay(RelayHooks hooks);
  // Starts writing a ProxyDataRequest whose message is `message` (taken
  // over, even empty), without waiting. One write at a time: the next after
  // onSent. False when the call takes no more writes (it is ending, or a
  // write failed); then nothing was started and onSent does not run.
  bool StartSend(std::string&& message);

  // Cancels the call: operations in progress and later ones fail.
  void Cancel();

 private:
  ProxyStreamClient();
  // The reactions of the call (see ProxyStreamReactor).
  void OnReadInitialMetadataDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnDone(const grpc::Status& s) override;
  // Stops starting operations: gives back the hold of each side that has
  // no operation in progress. Returns how many holds to give back once mu_
  // is released.
  int closeLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void removeHolds(int n);
  // The error the call ended with. Waits for the end.
  Err endErrorLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // What Header waits for.
  bool headerSettled() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The hooks, for the read and write reactions (see hooks_).
  const RelayHooks& relayHooks() const ABSL_NO_THREAD_SAFETY_ANALYSIS { return hooks_; }

  // Set by Open before the call starts, then only read.
  std::shared_ptr<GRPCConn> conn_;
  uint64_t connHook_ = 0;
  ContextPtr ctx_;

  // The state the callers and the reactions share.
  absl::Mutex mu_;
  uint64_t ctxHook_ ABSL_GUARDED_BY(mu_) = 0;
  // Keeps the stream until OnDone.
  std::shared_ptr<ProxyStreamClient> self_ ABSL_GUARDED_BY(mu_);
  bool headerDone_ ABSL_GUARDED_BY(mu_) = false;
  bool headerOk_ ABSL_GUARDED_BY(mu_) = false;
  bool readInFlight_ ABSL_GUARDED_BY(mu_) = false;
  bool writeInFlight_ ABSL_GUARDED_BY(mu_) = false;
  bool writeFailed_ ABSL_GUARDED_BY(mu_) = false;
  bool cancelled_ ABSL_GUARDED_BY(mu_) = false;   // Cancel was called
  bool closing_ ABSL_GUARDED_BY(mu_) = false;     // no new operation is started
  bool readHold_ ABSL_GUARDED_BY(mu_) = false;    // the receive side's hold is still held
  bool writeHold_ ABSL_GUARDED_BY(mu_) = false;   // the send side's hold is still held
  bool done_ ABSL_GUARDED_BY(mu_) = false;
  grpc::Status status_ ABSL_GUARDED_BY(mu_);
  // The message of the write in progress: filled under mu_, then read by
  // the library until the write's reaction.
  quovel::proto::ProxyDataRequest writeBuf_ ABSL_GUARDED_BY(mu_);
  // Receiving has not been ended by onMessage.
  bool relayReading_ ABSL_GUARDED_BY(mu_) = false;
  // Set by StartRelay before the first read and taken by OnDone, both
  // under mu_. The read and write reactions in between call them through a
  // pointer, without the lock: OnDone never runs while a reaction does, so
  // the hooks stay in place meanwhile.
  RelayHooks hooks_ ABSL_GUARDED_BY(mu_);
  // Reused for every message; belongs to the read in progress.
  quovel::proto::ProxyDataResponse readBuf_;
};

}  // namespace quovel::helper
