// One streaming call carried to the session's owner over the peer link:
// the client half of a forwarded ProxyStream or Attach, on gRPC's callback
// API (no thread of its own). What the caller sends is queued (bounded;
// datagrams beyond the bound are dropped, as on any stream of the proxy)
// and written one at a time; what the owner sends, its headers and its
// final status go to the caller's call through `Ends`, on gRPC's threads.
//
// Lifetime: the relay keeps itself alive until OnDone, and whoever holds
// it may call Send and Cancel at any time. A hold (AddHold) keeps OnDone
// from running while a write may still be started: it is dropped once the
// owner's side has ended (reads fail) and no write is in flight, so that
// no write ever starts after OnDone.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/client_callback.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

namespace quovel::proxy {

// Metadata as gRPC hands it over.
using PeerMetadata = std::multimap<grpc::string_ref, grpc::string_ref>;

// Set by the instance that carries a call to the owner: the caller's
// address (grpc::ServerContext::peer()), which the owner's peer listener
// takes for the caller's; never taken from a caller.
inline constexpr char kForwardedForMetadata[] = "quovel-forwarded-for";

// Copies the metadata a caller or owner set on a call (gRPC's own and
// pseudo headers left out) into `add(key, value)`.
template <typename Add>
void CopyPeerMetadata(const PeerMetadata& md, Add add) {
  for (const auto& [k, v] : md) {
    const std::string key(k.data(), k.size());
    if (key.empty() || key[0] == ':' || key.rfind("grpc-", 0) == 0 || key == "user-agent" ||
        key == "content-type" || key == "te" || key == kForwardedForMetadata) {
      continue;
    }
    add(key, std::string(v.data(), v.size()));
  }
}

// The status a forwarded call answers with for the owner's `st`: NOT_FOUND
// and UNAVAILABLE (the owner is gone, or its session is moving to another
// instance right now) as UNAVAILABLE, which quovel answers by asking
// again; anything else as it is.
inline grpc::Status PeerCallStatus(const grpc::Status& st) {
  if (st.error_code() == grpc::StatusCode::NOT_FOUND ||
      st.error_code() == grpc::StatusCode::UNAVAILABLE) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                        "the session's owner cannot serve it now: " + st.error_message());
  }
  return st;
}

template <typename Req, typename Resp>
class PeerStreamRelay final : public grpc::ClientBidiReactor<Req, Resp> {
 public:
  struct Ends {
    // The owner accepted the call: its headers.
    std::function<void(const PeerMetadata& headers)> headers;
    // One message from the owner.
    std::function<void(const Resp& m)> message;
    // The call ended: the owner's status (or the link's) and trailers.
    std::function<void(const grpc::Status& st, const PeerMetadata& trailers)> done;
  };
  // Starts the call: start(ctx, reactor) is the stub's async()->METHOD.
  using StartFn = std::function<void(grpc::ClientContext*, grpc::ClientBidiReactor<Req, Resp>*)>;

  // A call with the metadata `md` of the caller at `from`; at most
  // `maxQueued` messages wait to be written.
  static std::shared_ptr<PeerStreamRelay> Start(const PeerMetadata& md, const std::string& from,
                                                size_t maxQueued, Ends ends,
                                                const StartFn& start) {
    std::shared_ptr<PeerStreamRelay> r(new PeerStreamRelay(maxQueued, std::move(ends)));
    CopyPeerMetadata(md, [&](const std::string& k, const std::string& v) {
      r->ctx_.AddMetadata(k, v);
    });
    r->ctx_.AddMetadata(kForwardedForMetadata, from);
    r->self_ = r;
    start(&r->ctx_, r.get());
    r->AddHold();
    r->StartRead(&r->in_);
    r->StartCall();
    return r;
  }

  // Queues one message for the owner; false when it was dropped (the
  // queue is full or the call has ended).
  bool Send(const Req& m) {
    Req* next = nullptr;
    {
      absl::MutexLock l(&mu_);
      if (closing_ || queue_.size() >= maxQueued_) return false;
      queue_.push_back(m);
      if (writing_) return true;
      writing_ = true;
      next = &queue_.front();
    }
    this->StartWrite(next);
    return true;
  }
  // Ends the call (the caller has gone); any thread, any time.
  void Cancel() { ctx_.TryCancel(); }

  void OnReadInitialMetadataDone(bool ok) override {
    if (ok && ends_.headers) ends_.headers(ctx_.GetServerInitialMetadata());
  }
  void OnReadDone(bool ok) override {
    if (ok) {
      if (ends_.message) ends_.message(in_);
      in_.Clear();
      this->StartRead(&in_);
      return;
    }
    bool release = false;
    {
      absl::MutexLock l(&mu_);
      closing_ = true;
      release = !writing_ && !released_;
      released_ = released_ || release;
    }
    if (release) this->RemoveHold();
  }
  void OnWriteDone(bool ok) override {
    Req* next = nullptr;
    bool release = false;
    {
      absl::MutexLock l(&mu_);
      queue_.pop_front();
      if (!ok) closing_ = true;
      if (closing_ || queue_.empty()) {
        writing_ = false;
        release = closing_ && !released_;
        released_ = released_ || release;
      } else {
        next = &queue_.front();
      }
    }
    if (next) this->StartWrite(next);
    if (release) this->RemoveHold();
  }
  void OnDone(const grpc::Status& st) override {
    Ends ends = std::move(ends_);
    std::shared_ptr<PeerStreamRelay> last = std::move(self_);
    if (ends.done) ends.done(st, ctx_.GetServerTrailingMetadata());
  }

 private:
  PeerStreamRelay(size_t maxQueued, Ends ends) : maxQueued_(maxQueued), ends_(std::move(ends)) {}

  const size_t maxQueued_;
  grpc::ClientContext ctx_;
  Resp in_;      // reactions only
  Ends ends_;    // reactions only
  std::shared_ptr<PeerStreamRelay> self_;  // until OnDone
  absl::Mutex mu_;
  std::deque<Req> queue_ ABSL_GUARDED_BY(mu_);  // the front one is being written
  bool writing_ ABSL_GUARDED_BY(mu_) = false;
  bool closing_ ABSL_GUARDED_BY(mu_) = false;  // no more writes
  bool released_ ABSL_GUARDED_BY(mu_) = false;  // the hold is gone
};

}  // namespace quovel::proxy
