#include "helper/proxy_stream_client.h"

#include <atomic>
#include <utility>

#include "proto/wire.h"

namespace quovel::helper {

using quovel::proto::ProxyDataRequest;
using quovel::proto::ProxyDataResponse;

Err ProxyStreamClient::Open(const std::shared_ptr<GRPCConn>& conn, const std::string& token,
                            const ContextPtr& ctx, std::shared_ptr<ProxyStreamClient>* out) {
  if (!conn) return GRPCConn::ClosedError();
  std::shared_ptr<ProxyStreamClient> s(new ProxyStreamClient());
  s->conn_ = conn;
  s->ctx_ = ctx;
  s->context().AddMetadata(quovel::proto::kSessionTokenMetadata, token);
  std::weak_ptr<ProxyStreamClient> weak = s;
  auto cancel = [weak] {
    if (auto p = weak.lock()) p->Cancel();
  };
  // A cancel that comes before the call has started takes effect when it
  // starts (the client context remembers it).
  s->connHook_ = conn->TrackCall(cancel);
  if (s->connHook_ == 0) return GRPCConn::ClosedError();

  s->PrepareCall(conn->Stub());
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

namespace {

// The error a call ended with `status` reports.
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

Err ProxyStreamClient::Header() {
  absl::MutexLock lk(&mu_);
  mu_.Await(absl::Condition(this, &ProxyStreamClient::headerSettled));
  // A call cancelled on this side may still report its header read as done
  // (with nothing in it); it has failed all the same.
  if (headerDone_ && headerOk_ && !cancelled_) return {};
  return endErrorLocked();
}

void ProxyStreamClient::StartRelay(RelayHooks hooks) {
  bool ended;
  Err endErr;
  {
    absl::MutexLock lk(&mu_);
    ended = done_;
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
  context().TryCancel();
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
  if (ok) {
    // The message goes on from here, on the completion queue's thread; then
    // the next read starts unless the call is closing or the relay stopped
    // receiving. Reads start only once StartRelay has set the hooks.
    bool more = relayHooks().onMessage(readBuf_);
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
    n = closeLocked();
  }
  removeHolds(n);
}

void ProxyStreamClient::OnWriteDone(bool ok) {
  int n = 0;
  {
    absl::MutexLock lk(&mu_);
    writeInFlight_ = false;
    if (!ok) {
      writeFailed_ = true;
      n = closeLocked();
    } else if (closing_ && writeHold_) {
      writeHold_ = false;
      n = 1;
    }
  }
  // Before the holds go: the hook may start the next write, which the
  // call then still takes unless it is closing. Writes start only once
  // StartRelay has set the hooks.
  const RelayHooks& h = relayHooks();
  if (h.onSent) h.onSent();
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
  RunOnReaper([keep = std::move(keep)]() mutable { keep.reset(); });
}

}  // namespace quovel::helper
