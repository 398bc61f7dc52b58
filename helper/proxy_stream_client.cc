#include "helper/proxy_stream_client.h"

#include <pthread.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "proto/wire.h"

namespace helper {

using quovel::proto::ProxyDataRequest;
using quovel::proto::ProxyDataResponse;

namespace {

thread_local bool tOnQueueThread = false;

// The completion queue of every stream, and the one thread that waits on
// it, without a timeout: while no datagram moves it sleeps. Both live as
// long as the process.
grpc::CompletionQueue* completionQueue() {
  static grpc::CompletionQueue* cq = [] {
    auto* q = new grpc::CompletionQueue();
    std::thread([q] {
      pthread_setname_np(pthread_self(), "quovel-grpc");
      tOnQueueThread = true;
      void* tag;
      bool ok;
      while (q->Next(&tag, &ok)) {
        auto* t = static_cast<ProxyStreamClient::Tag*>(tag);
        t->stream->Complete(t->op, ok);
      }
    }).detach();
    return q;
  }();
  return cq;
}

// Tells a trailers-only answer (the call ended without response headers)
// from headers that came first, as the callback API itself does.
class TrailersOnlyProbe final : public grpc::ClientUnaryReactor {
 public:
  static bool Check(const grpc_call* call) {
    static const TrailersOnlyProbe probe{};
    return probe.InternalTrailersOnly(call);
  }
};

// Runs work away from the callers' threads and the queue's thread: OnDone
// when the last hold goes on a thread of ours (which may hold locks that
// OnDone takes), and the last reference to an ended stream. A stream holds
// its client context, and the context holds the channel: dropping the last
// reference to a channel inside a reaction would tear the channel down
// under the very call that reports to it.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper* r = new Reaper();  // lives as long as the process
    return *r;
  }
  void Run(std::function<void()> fn) {
    absl::MutexLock lk(&mu_);
    items_.push_back(std::move(fn));
  }
  void Dispose(std::shared_ptr<ProxyStreamClient> p) {
    Run([p = std::move(p)]() mutable { p.reset(); });
  }

 private:
  Reaper() { std::thread([this] { run(); }).detach(); }
  void run() {
    std::vector<std::function<void()>> batch;
    for (;;) {
      {
        absl::MutexLock lk(&mu_);
        mu_.Await(absl::Condition(this, &Reaper::hasItems));
        batch.swap(items_);
      }
      for (auto& fn : batch) fn();
      batch.clear();
    }
  }
  bool hasItems() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !items_.empty(); }

  absl::Mutex mu_;
  std::vector<std::function<void()>> items_ ABSL_GUARDED_BY(mu_);
};

}  // namespace

Err ProxyStreamClient::Open(const std::shared_ptr<GRPCConn>& conn, const std::string& token,
                            const ContextPtr& ctx, std::shared_ptr<ProxyStreamClient>* out) {
  if (!conn) return GRPCConn::ClosedError();
  std::shared_ptr<ProxyStreamClient> s(new ProxyStreamClient());
  s->conn_ = conn;
  s->ctx_ = ctx;
  s->context_.AddMetadata(quovel::proto::kSessionTokenMetadata, token);
  std::weak_ptr<ProxyStreamClient> weak = s;
  auto cancel = [weak] {
    if (auto p = weak.lock()) p->Cancel();
  };
  // A cancel that comes before the call has started takes effect when it
  // starts (the client context remembers it).
  s->connHook_ = conn->TrackCall(cancel);
  if (s->connHook_ == 0) return GRPCConn::ClosedError();

  s->rw_ = conn->Stub().PrepareAsyncProxyStream(&s->context_, completionQueue());
  // One hold per side keeps the call object alive while the relay may still
  // start a read or a write from its own threads.
  s->AddMultipleHolds(2);
  {
    absl::MutexLock lk(&s->mu_);
    s->self_ = s;
    s->readHold_ = true;
    s->writeHold_ = true;
  }
  s->StartCall();

  if (ctx) {
    uint64_t id = ctx->OnDone(cancel);  // runs at once when ctx has fired
    absl::MutexLock lk(&s->mu_);
    if (s->done_) {
      ctx->RemoveOnDone(id);
    } else {
      s->ctxHook_ = id;
    }
  }
  {
    // A cancel that came before the holds were in place could not release
    // them; do it now.
    int n = 0;
    {
      absl::MutexLock lk(&s->mu_);
      if (s->closing_) n = s->closeLocked();
    }
    s->removeHolds(n);
  }
  *out = std::move(s);
  return {};
}

namespace {

std::atomic<int> gLiveStreams{0};

}  // namespace

ProxyStreamClient::ProxyStreamClient() { gLiveStreams.fetch_add(1, std::memory_order_relaxed); }

ProxyStreamClient::~ProxyStreamClient() { gLiveStreams.fetch_sub(1, std::memory_order_relaxed); }

int ProxyStreamClient::LiveCount() { return gLiveStreams.load(std::memory_order_relaxed); }

int ProxyStreamClient::closeLocked() {
  closing_ = true;
  int n = 0;
  if (readHold_ && !readInFlight_) {
    readHold_ = false;
    ++n;
  }
  if (writeHold_ && !writeInFlight_) {
    writeHold_ = false;
    ++n;
  }
  return n;
}

void ProxyStreamClient::removeHolds(int n) {
  for (int i = 0; i < n; ++i) RemoveHold();
}

void ProxyStreamClient::StartCall() {
  {
    absl::MutexLock lk(&callMu_);
    pendingOps_ += 2;
  }
  rw_->StartCall(&tagStart_);
  rw_->ReadInitialMetadata(&tagHeader_);
}

void ProxyStreamClient::StartRead(ProxyDataResponse* resp) {
  {
    absl::MutexLock lk(&callMu_);
    ++pendingOps_;
    // A read started before the headers would ask for them a second time.
    if (!headerRead_) {
      deferredRead_ = resp;
      return;
    }
  }
  rw_->Read(resp, &tagRead_);
}

void ProxyStreamClient::StartWrite(const ProxyDataRequest* req) {
  {
    absl::MutexLock lk(&callMu_);
    ++pendingOps_;
    // The start sends the request headers with the same operation set that
    // a write uses: a write waits until the start has completed.
    if (!started_) {
      deferredWrite_ = req;
      return;
    }
  }
  rw_->Write(*req, &tagWrite_);
}

void ProxyStreamClient::AddMultipleHolds(int n) {
  absl::MutexLock lk(&callMu_);
  pendingOps_ += n;
}

void ProxyStreamClient::RemoveHold() { release(); }

void ProxyStreamClient::release() {
  {
    absl::MutexLock lk(&callMu_);
    --pendingOps_;
    if (pendingOps_ > 0 || !finished_ || doneRun_) return;
    doneRun_ = true;
  }
  if (tOnQueueThread) {
    OnDone(finalStatus_);
  } else {
    Reaper::Get().Run([this] { OnDone(finalStatus_); });  // self_ keeps it
  }
}

void ProxyStreamClient::Complete(Op op, bool ok) {
  switch (op) {
    case Op::kStart: {
      const ProxyDataRequest* deferred;
      {
        absl::MutexLock lk(&callMu_);
        started_ = true;
        deferred = deferredWrite_;
        deferredWrite_ = nullptr;
      }
      if (deferred) rw_->Write(*deferred, &tagWrite_);
      break;
    }
    case Op::kHeader: {
      bool trailersOnly = ok && TrailersOnlyProbe::Check(context_.c_call());
      ProxyDataResponse* deferred;
      {
        absl::MutexLock lk(&callMu_);
        headerRead_ = true;
        deferred = deferredRead_;
        deferredRead_ = nullptr;
      }
      rw_->Finish(&finalStatus_, &tagFinish_);
      if (deferred) rw_->Read(deferred, &tagRead_);
      OnReadInitialMetadataDone(ok && !trailersOnly);
      break;
    }
    case Op::kRead:
      OnReadDone(ok);
      break;
    case Op::kWrite:
      OnWriteDone(ok);
      break;
    case Op::kFinish: {
      {
        absl::MutexLock lk(&callMu_);
        finished_ = true;
        if (pendingOps_ > 0 || doneRun_) return;
        doneRun_ = true;
      }
      OnDone(finalStatus_);
      return;
    }
  }
  release();
}

namespace {

// What a receive or send reports once the call has ended.
Err endError(const grpc::Status& status) {
  if (status.ok()) return Err::New("EOF");
  return rpcStatusError(status);
}

}  // namespace

Err ProxyStreamClient::endErrorLocked() {
  mu_.Await(absl::Condition(&done_));
  return endError(status_);
}

bool ProxyStreamClient::headerSettled() const { return headerDone_ || done_; }

bool ProxyStreamClient::sendSlotFree() const {
  return !writeInFlight_ || !hasPending_ || writeFailed_ || closing_;
}

bool ProxyStreamClient::readSettled() const { return !readInFlight_; }

Err ProxyStreamClient::Header() {
  absl::MutexLock lk(&mu_);
  mu_.Await(absl::Condition(this, &ProxyStreamClient::headerSettled));
  // A call cancelled on this side may still report its header read as done
  // (with nothing in it); it has failed all the same.
  if (headerDone_ && headerOk_ && !cancelled_) return {};
  return endErrorLocked();
}

Err ProxyStreamClient::Send(ProxyDataRequest* req) {
  {
    absl::MutexLock lk(&mu_);
    // One write in progress and one waiting behind it: the reaction that
    // ends a write starts the waiting one at once, so back-to-back datagrams
    // do not wait for this thread to be woken.
    mu_.Await(absl::Condition(this, &ProxyStreamClient::sendSlotFree));
    if (writeFailed_ || closing_) return endErrorLocked();
    if (writeInFlight_) {
      pendingBuf_.Clear();
      pendingBuf_.Swap(req);
      hasPending_ = true;
      return {};
    }
    writeBuf_.Clear();
    writeBuf_.Swap(req);
    writeInFlight_ = true;
  }
  StartWrite(&writeBuf_);
  return {};
}

Err ProxyStreamClient::Recv(ProxyDataResponse* resp) {
  {
    absl::MutexLock lk(&mu_);
    if (closing_) return endErrorLocked();
    readInFlight_ = true;
    readOk_ = false;
  }
  StartRead(resp);
  absl::MutexLock lk(&mu_);
  mu_.Await(absl::Condition(this, &ProxyStreamClient::readSettled));
  if (readOk_) return {};
  return endErrorLocked();
}

void ProxyStreamClient::StartRelay(RelayHooks hooks) {
  bool ended;
  Err endErr;
  {
    absl::MutexLock lk(&mu_);
    ended = done_;
    relay_ = true;
    relayReading_ = true;
    if (done_) {
      endErr = endError(status_);
    } else {
      hooks_ = std::move(hooks);
      if (closing_) return;  // the first receive fails: OnDone reports it
      readInFlight_ = true;
    }
  }
  if (ended) {
    // The call ended before the relay began (cancelled meanwhile): the
    // first receive fails.
    if (hooks.onEnded) hooks.onEnded(true, endErr);
    return;
  }
  StartRead(&readBuf_);
}

bool ProxyStreamClient::StartSend(std::string&& message) {
  {
    absl::MutexLock lk(&mu_);
    if (writeFailed_ || closing_) return false;
    writeInFlight_ = true;
    // Moved, not copied: the library encodes straight from the datagram.
    writeBuf_.set_message(std::move(message));
  }
  StartWrite(&writeBuf_);
  return true;
}

void ProxyStreamClient::Cancel() {
  {
    absl::MutexLock lk(&mu_);
    cancelled_ = true;
  }
  context_.TryCancel();
  int n;
  {
    absl::MutexLock lk(&mu_);
    n = closeLocked();
  }
  removeHolds(n);
}

void ProxyStreamClient::OnReadInitialMetadataDone(bool ok) {
  int n = 0;
  {
    absl::MutexLock lk(&mu_);
    headerDone_ = true;
    headerOk_ = ok;
    // Without headers the call has ended (trailers-only) or is failing.
    if (!ok) n = closeLocked();
  }
  removeHolds(n);
}

void ProxyStreamClient::OnReadDone(bool ok) {
  int n = 0;
  const RelayHooks* relayHooks = nullptr;  // see hooks_
  {
    absl::MutexLock lk(&mu_);
    if (relay_) relayHooks = &hooks_;
  }
  if (relayHooks && ok) {
    // The message goes on from here, on the completion queue's thread; then the next
    // read starts unless the call is closing or the relay stopped receiving.
    bool more = relayHooks->onMessage(readBuf_);
    bool next = false;
    {
      absl::MutexLock lk(&mu_);
      if (more && !closing_) {
        next = true;  // readInFlight_ stays set
      } else {
        readInFlight_ = false;
        if (!more) relayReading_ = false;
        if (readHold_) {
          readHold_ = false;
          n = 1;
        }
      }
    }
    if (next) StartRead(&readBuf_);
    removeHolds(n);
    return;
  }
  {
    absl::MutexLock lk(&mu_);
    readInFlight_ = false;
    readOk_ = ok;
    if (!ok) {
      n = closeLocked();
    } else if (closing_ && readHold_) {
      readHold_ = false;
      n = 1;
    }
  }
  removeHolds(n);
}

void ProxyStreamClient::OnWriteDone(bool ok) {
  int n = 0;
  bool startNext = false;
  const RelayHooks* relayHooks = nullptr;  // see hooks_
  {
    absl::MutexLock lk(&mu_);
    if (relay_) relayHooks = &hooks_;
    if (!ok) {
      writeInFlight_ = false;
      hasPending_ = false;  // the call is over; the waiting message is lost with it
      writeFailed_ = true;
      n = closeLocked();
    } else if (hasPending_ && !closing_) {
      writeBuf_.Swap(&pendingBuf_);
      hasPending_ = false;
      startNext = true;  // writeInFlight_ stays set
    } else {
      writeInFlight_ = false;
      hasPending_ = false;
      if (closing_ && writeHold_) {
        writeHold_ = false;
        n = 1;
      }
    }
  }
  if (startNext) StartWrite(&writeBuf_);
  // Before the holds go: the hook may start the next write, which the
  // call then still takes unless it is closing.
  if (relayHooks && relayHooks->onSent) relayHooks->onSent();
  removeHolds(n);
}

void ProxyStreamClient::OnDone(const grpc::Status& s) {
  uint64_t ctxHook;
  RelayHooks hooks;
  bool recvFailed;
  {
    absl::MutexLock lk(&mu_);
    done_ = true;
    closing_ = true;
    status_ = s;
    ctxHook = ctxHook_;
    ctxHook_ = 0;
    hooks = std::move(hooks_);
    hooks_ = RelayHooks();
    recvFailed = relayReading_;
  }
  if (hooks.onEnded) hooks.onEnded(recvFailed, endError(s));
  // The hooks may hold references to this stream: they go while self_ still
  // holds one, so that the last goes on the reaper's thread.
  hooks = RelayHooks();
  conn_->UntrackCall(connHook_);
  if (ctx_ && ctxHook) ctx_->RemoveOnDone(ctxHook);
  std::shared_ptr<ProxyStreamClient> keep;
  {
    absl::MutexLock lk(&mu_);
    keep.swap(self_);
  }
  // `keep` may be the last reference; it is dropped on the reaper's thread.
  Reaper::Get().Dispose(std::move(keep));
}

}  // namespace helper
