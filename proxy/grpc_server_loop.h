// The threads that serve the proxy's gRPC calls: completion queues of our
// own on gRPC's asynchronous API, each drained by one thread that runs the
// tag of every operation that completes on it, and the order in which they
// stop. A call's operations all complete on the queue it was accepted on,
// so a call's handlers never run on two threads at once; what other
// threads do to a call (queue a write, end it) needs the call's own lock.
//
// How a service is served here (grpc_service.cc and grpc_health.cc are
// the examples):
// - The service object is the generated `NAME::AsyncService` (or
//   `WithAsyncMethod_...` of it), registered with the builder before
//   BuildAndStart, with no method left synchronous or callback: a callback
//   method would bring back gRPC's own polling threads.
// - One class per method holds one call: its grpc::ServerContext, the
//   stream or responder, the messages it reuses, and a GrpcTag for each
//   kind of operation it can have in flight (MemberTag routes a tag to a
//   member function). Its static `Listen(queue)` creates one and requests
//   the next call of that method on that queue with its accept tag.
// - When the accept tag comes back ok, the call first `Listen`s again on
//   the same queue (so that the method keeps one request waiting per
//   queue), then serves; not ok means the server is stopping: it ends
//   without listening again.
// - Every call takes a GrpcServerLoop::Hold when it is created and drops
//   it when it is destroyed; Stop waits for them before it shuts the queues
//   down (an operation started on a queue that is shut down aborts).
// - A call ends itself when its last operation in flight has completed
//   (count them) and it has finished (Finish's tag came back).
// - At start, after BuildAndStart, the front end calls each method's
//   `Listen` once for every queue (ForEachQueue), then Start.
//
// Adding a bidirectional streaming service is one new file in that shape
// (grpc_stream_call.h holds what such a call needs; grpc_service.cc's
// StreamCall and grpc_client_service.cc's AttachCall use it, and the
// outline below is what it does: headers, a read always in
// flight, a queue of reused messages written one at a time, Finish from any
// thread), plus two lines in grpc_frontend.cc: RegisterService before
// BuildAndStart, Listen after it. Within a stream: at most one read, one
// write (SendInitialMetadata counts as one) and one Finish in flight at a
// time; Finish may start while a read or a write is still in flight, and
// a failed read is how the call learns that the client has gone. In
// outline:
//
//   class AttachCall {  // one call of Attach(stream Req) returns (stream Resp)
//    public:
//     static void Listen(AttachService* svc, grpc::ServerCompletionQueue* cq) {
//       auto* c = new AttachCall(svc, cq);  // takes svc->loop()->Hold()
//       svc->async()->RequestAttach(&c->ctx_, &c->stream_, cq, cq, &c->acceptTag_);
//     }
//    private:
//     void onAccept(bool ok);  // !ok: delete; else Listen(svc_, cq_), then serve
//     void onRead(bool ok);    // !ok: Finish; else handle req_, Read again
//     void onWrite(bool ok);   // next queued message, if any
//     void onFinish(bool ok);  // done once nothing else is in flight
//     grpc::ServerContext ctx_;
//     grpc::ServerAsyncReaderWriter<Resp, Req> stream_{&ctx_};
//     MemberTag<AttachCall, &AttachCall::onAccept> acceptTag_{this};
//     ...
//   };
//
// A service on a listener of its own (another address, other credentials)
// is a second grpc::Server, built as GrpcFrontend builds its one, with a
// GrpcServerLoop of its own: a queue belongs to the server it was added to.
#pragma once

#include <grpcpp/completion_queue.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <absl/synchronization/mutex.h>

namespace quovel::proxy {

// What a loop thread runs when an operation completes. `ok` is what gRPC
// reports for it (false: the call or the server ended first).
class GrpcTag {
 public:
  virtual void Done(bool ok) = 0;

 protected:
  ~GrpcTag() = default;
};

// A tag that runs `(owner->*F)(ok)`.
template <typename T, void (T::*F)(bool)>
class MemberTag final : public GrpcTag {
 public:
  explicit MemberTag(T* owner) : owner_(owner) {}
  void Done(bool ok) override { (owner_->*F)(ok); }

 private:
  T* owner_;
};

class GrpcServerLoop {
 public:
  // `threads` queues, each with its own thread; 0 means one per core.
  explicit GrpcServerLoop(int threads);
  // Stops the threads if Stop did not (see Stop for the order).
  ~GrpcServerLoop();
  GrpcServerLoop(const GrpcServerLoop&) = delete;
  GrpcServerLoop& operator=(const GrpcServerLoop&) = delete;

  // Adds the queues to the builder; before BuildAndStart.
  void AddTo(grpc::ServerBuilder* b);
  size_t Queues() const { return queues_.size(); }
  // Runs `f` for every queue (to post the first requests).
  void ForEachQueue(const std::function<void(grpc::ServerCompletionQueue*)>& f);
  // Starts the threads ("grpc-cq-N"); after BuildAndStart.
  void Start();

  // A call that may still start operations on a queue.
  void Hold();
  void Release();

  // After grpc::Server::Shutdown has returned: waits up to `limit` for the
  // calls to end (they end by themselves once the server has cancelled
  // them), then shuts the queues down, drains them and joins the threads.
  // Returns false, and leaves the queues and threads running, when calls
  // were still held at the limit.
  bool Stop(std::chrono::milliseconds limit);

 private:
  void run(grpc::ServerCompletionQueue* cq);
  bool noneHeld() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return held_ == 0; }

  size_t threads_;
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues_;
  std::vector<std::thread> workers_;
  absl::Mutex mu_;
  long held_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopped_ = false;
};

}  // namespace quovel::proxy
