// One bidirectional etcd stream (a lease keep-alive or a watch) driven by
// the one thread that owns it, through a completion queue of its own, so
// that every step waits for at most a deadline: Write and Read return an
// error when the deadline passes, and Cancel, from any thread, ends a wait
// at once. An object serves one stream; after a failure the owner closes it
// and opens another (on another endpoint, maybe).
//
// The stream carries etcd's "require leader" metadata: a member without a
// leader ends it instead of keeping it open and silent.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "proxy/etcd_api.h"

namespace quovel::proxy {

template <class Req, class Resp>
class EtcdStream {
 public:
  using ReaderWriter = grpc::ClientAsyncReaderWriter<Req, Resp>;
  // Makes the call without starting it (a stub's PrepareAsyncX).
  using Prepare = std::function<std::unique_ptr<ReaderWriter>(grpc::ClientContext*,
                                                              grpc::CompletionQueue*)>;

  EtcdStream() = default;
  ~EtcdStream() { Close().Ignore(); }  // nobody waits for its status any more
  EtcdStream(const EtcdStream&) = delete;
  EtcdStream& operator=(const EtcdStream&) = delete;

  // Starts the call; a stream that cannot be had shows in the first Read
  // or Write.
  void Open(const Prepare& prepare) {
    EtcdRequireLeader(&ctx_);
    rw_ = prepare(&ctx_, &cq_);
    rw_->StartCall(tag(kStart));
    pending_ |= kStart;
  }

  // Sends one message; waits until it is on its way.
  Err Write(const Req& req, EtcdDeadline deadline) {
    if (!rw_ || broken_) return Err::New("etcd stream closed");
    // The start of the call uses the same slot as a write.
    if (!waitFor(kStart | kWrite, deadline)) return Err::Timeout("etcd stream: write timed out");
    if (broken_) return Err::New("etcd stream closed");
    rw_->Write(req, tag(kWrite));
    pending_ |= kWrite;
    if (!waitFor(kWrite, deadline)) return Err::Timeout("etcd stream: write timed out");
    if (broken_) return Err::New("etcd stream closed");
    return {};
  }

  // The next message. On a timeout the read stays posted: the next Read
  // waits for the same message.
  Err Read(Resp* out, EtcdDeadline deadline) {
    if (!rw_ || broken_) return Err::New("etcd stream closed");
    if (!(pending_ & kRead)) {
      rw_->Read(&in_, tag(kRead));
      pending_ |= kRead;
    }
    if (!waitFor(kRead, deadline)) return Err::Timeout("etcd stream: no message in time");
    if (broken_) return Err::New("etcd stream ended");
    *out = std::move(in_);
    in_.Clear();
    return {};
  }

  // Ends the stream; a Read or Write waiting on the owner's thread returns
  // at once. Any thread.
  void Cancel() { ctx_.TryCancel(); }

  // Ends the stream and collects what is outstanding; returns how it ended
  // (an empty Err when this side ended it). Idempotent.
  Err Close() {
    if (closed_) return final_;
    closed_ = true;
    if (rw_) {
      // When a read found the stream ended, the server's status is there
      // already; else this side ends it.
      if (!readEnded_) ctx_.TryCancel();
      waitFor(kStart | kWrite | kRead, EtcdDeadline::max());
      rw_->Finish(&status_, tag(kFinish));
      pending_ |= kFinish;
      waitFor(kFinish, EtcdDeadline::max());
      if (!status_.ok() && status_.error_code() != grpc::StatusCode::CANCELLED) {
        final_ = Err::Rpc(status_.error_code(), status_.error_message());
      }
    }
    cq_.Shutdown();
    void* t;
    bool ok;
    while (cq_.Next(&t, &ok)) {
    }
    return final_;
  }

 private:
  enum : unsigned { kStart = 1, kWrite = 2, kRead = 4, kFinish = 8 };
  static void* tag(unsigned op) { return reinterpret_cast<void*>(static_cast<uintptr_t>(op)); }

  // Takes events until none of the operations in `ops` is outstanding;
  // false at the deadline.
  bool waitFor(unsigned ops, EtcdDeadline deadline) {
    while (pending_ & ops) {
      void* t = nullptr;
      bool ok = false;
      auto r = deadline == EtcdDeadline::max()
                   ? (cq_.Next(&t, &ok) ? grpc::CompletionQueue::GOT_EVENT
                                        : grpc::CompletionQueue::SHUTDOWN)
                   : cq_.AsyncNext(&t, &ok, EtcdSystemTime(deadline));
      if (r == grpc::CompletionQueue::TIMEOUT) return false;
      if (r == grpc::CompletionQueue::SHUTDOWN) return true;
      unsigned op = static_cast<unsigned>(reinterpret_cast<uintptr_t>(t));
      pending_ &= ~op;
      if (!ok && op != kFinish) broken_ = true;
      if (!ok && op == kRead) readEnded_ = true;
    }
    return true;
  }

  grpc::ClientContext ctx_;
  grpc::CompletionQueue cq_;
  std::unique_ptr<ReaderWriter> rw_;
  Resp in_;
  unsigned pending_ = 0;
  bool broken_ = false;     // an operation failed: the stream is over
  bool readEnded_ = false;  // a read failed: the call has its status
  bool closed_ = false;
  grpc::Status status_;
  Err final_;
};

}  // namespace quovel::proxy
