/*
 * Moves envelopes between this instance and the owners of their sessions, over one two-way gRPC
 * stream per peer address. Take finds the owner, finds or opens its stream and queues the envelope
 * there; the stream writes its queue one message at a time and hands what it reads to send_. The
 * carrier's lock guards the table of streams, and each stream's own lock guards its queue and its
 * closing state. A stream's life runs from Open through Begin to OnDone, which reports back to
 * ended, and the destructor waits for that report.
 */
#include "proxy/peer_envelope_carrier.h"

#include <grpcpp/client_context.h>
#include <grpcpp/support/client_callback.h>

#include "base/log.h"
#include "proxy/carried_address.h"
#include "proxy/message_ring.h"
#include "proxy/token.h"

namespace quovel::proxy {

// One Carry stream to an owner, made by Open under the carrier's lock and
// started by Begin outside it (no reaction runs before). It keeps itself alive until OnDone; a hold
// keeps OnDone from running while a write may still start (as in
// peer_stream_relay.h).
class PeerEnvelopeCarrier::Stream final
    : public grpc::ClientBidiReactor<peer::CarriedEnvelope, peer::CarriedEnvelope> {
 public:
  static std::shared_ptr<Stream> Open(PeerEnvelopeCarrier* carrier,
                                      const PeerForwarder::Peer& peer, std::string owner) {
    std::shared_ptr<Stream> s(new Stream(carrier, peer.address, std::move(owner)));
    // The object refers to itself, so it lives on even when the table lets go of it; OnDone breaks
    // the cycle.
    s->self_ = s;
    peer.datagrams->async()->Carry(&s->ctx_, s.get());
    s->AddHold();
    s->StartRead(&s->in_);
    return s;
  }
  // Starts the call Open made; nothing of it runs before this.
  void Begin() { StartCall(); }

  const std::string& Owner() const { return owner_; }

  enum class Queued { kYes, kEnded, kFull };
  // While a stream is neither writing nor closing, its ring is empty, so the message added here is
  // also the front one, and this call starts its write. If a write is under way, OnWriteDone gets
  // to the message later.
  Queued Push(const uint8_t* data, size_t n, const net::UDPAddr& from,
              const net::UDPAddr& local) {
    const peer::CarriedEnvelope* next = nullptr;
    {
      absl::MutexLock l(&mu_);
      if (closing_) return Queued::kEnded;
      peer::CarriedEnvelope* m = ring_.Push();
      if (!m) return Queued::kFull;
      m->set_envelope(data, n);
      EncodeCarriedAddress(from, m->mutable_quovel());
      EncodeCarriedAddress(local, m->mutable_local());
      if (writing_) return Queued::kYes;
      // Set before the lock is released, so that OnReadDone cannot give up the hold between here
      // and StartWrite.
      writing_ = true;
      next = &ring_.Front();
    }
    StartWrite(next);
    return Queued::kYes;
  }
  void Cancel() { ctx_.TryCancel(); }

  void OnReadDone(bool ok) override {
    if (ok) {
      net::UDPAddr to, local;
      const std::string& env = in_.envelope();
      if (DecodeCarriedAddress(in_.quovel(), &to) && DecodeCarriedAddress(in_.local(), &local) &&
          !env.empty()) {
        carrier_->counters_->peerFromOwner++;
        // env points into in_, so in_ is cleared and reused only after send_ has returned.
        carrier_->send_(to, local, reinterpret_cast<const uint8_t*>(env.data()), env.size());
      } else {
        carrier_->counters_->dropGarbage++;
      }
      in_.Clear();
      StartRead(&in_);
      return;
    }
    bool release = false;
    {
      absl::MutexLock l(&mu_);
      closing_ = true;
      // With a write in flight the hold is left to OnWriteDone, which then sees closing_ and
      // removes it. released_ makes sure that only one of the two does so.
      release = !writing_ && !released_;
      released_ = released_ || release;
    }
    if (release) RemoveHold();
  }
  void OnWriteDone(bool ok) override {
    const peer::CarriedEnvelope* next = nullptr;
    bool release = false;
    {
      absl::MutexLock l(&mu_);
      // The written message stays at the front until now, because gRPC needs it unchanged while
      // the write runs.
      ring_.Pop();
      if (!ok) closing_ = true;
      if (closing_ || ring_.Size() == 0) {
        writing_ = false;
        release = closing_ && !released_;
        released_ = released_ || release;
      } else {
        next = &ring_.Front();
      }
    }
    if (next) StartWrite(next);
    if (release) RemoveHold();
  }
  void OnDone(const grpc::Status& st) override {
    // Takes over the self-reference, so that the object, with the address_ and owner_ passed by
    // reference below, outlasts the table entry that ended erases.
    std::shared_ptr<Stream> last = std::move(self_);
    // Envelopes still queued were never written.
    size_t unsent = 0;
    {
      absl::MutexLock l(&mu_);
      closing_ = true;
      unsent = ring_.Size();
    }
    carrier_->counters_->dropPeerLink += unsent;
    carrier_->ended(this, address_, owner_,
                    st.ok() ? "ended" : "ended: " + st.error_message());
  }

 private:
  Stream(PeerEnvelopeCarrier* carrier, std::string address, std::string owner)
      : carrier_(carrier), address_(std::move(address)), owner_(std::move(owner)), ring_(kMaxQueued) {}

  PeerEnvelopeCarrier* const carrier_;
  const std::string address_;
  const std::string owner_;
  grpc::ClientContext ctx_;
  peer::CarriedEnvelope in_;  // reactions only
  std::shared_ptr<Stream> self_;  // until OnDone
  absl::Mutex mu_;
  MessageRing<peer::CarriedEnvelope> ring_ ABSL_GUARDED_BY(mu_);  // the front one is in flight
  bool writing_ ABSL_GUARDED_BY(mu_) = false;
  bool closing_ ABSL_GUARDED_BY(mu_) = false;   // no more writes
  bool released_ ABSL_GUARDED_BY(mu_) = false;  // the hold is gone
};

PeerEnvelopeCarrier::PeerEnvelopeCarrier(PeerForwarder* forward, Counters* counters,
                                         Sender send, bool debug)
    : forward_(forward), counters_(counters), send_(std::move(send)), debug_(debug) {}

PeerEnvelopeCarrier::~PeerEnvelopeCarrier() {
  std::vector<std::shared_ptr<Stream>> streams;
  {
    absl::MutexLock l(&mu_);
    closing_ = true;
    for (auto& [address, s] : streams_) streams.push_back(s);
  }
  // Cancelled from a copy and without the lock, which ended needs in order to finish a stream.
  for (auto& s : streams) s->Cancel();
  streams.clear();
  absl::MutexLock l(&mu_);
  // Counts live streams rather than table entries, since a replaced stream has left the table but
  // may still be running. absl tests the condition again when the mutex is released, so ended
  // needs no signal.
  auto allEnded = [this]() ABSL_SHARED_LOCKS_REQUIRED(mu_) { return live_ == 0; };
  if (!mu_.AwaitWithTimeout(absl::Condition(&allEnded), absl::Seconds(10))) {
    log::Print("peer link: envelope streams did not end within 10s");
  }
}

size_t PeerEnvelopeCarrier::Streams() const {
  absl::ReaderMutexLock l(&mu_);
  return streams_.size();
}

bool PeerEnvelopeCarrier::Take(std::string_view token, const uint8_t* data, size_t n,
                               const net::UDPAddr& from, const net::UDPAddr& local) {
  const int port = TokenPort(token);
  if (port <= 0) return false;
  const PeerForwarder::Peer* peer = nullptr;
  PeerRoutes::Route r = forward_->Find(port, &peer);
  switch (r.kind) {
    case PeerRoutes::Route::Kind::kNone:
      return false;
    case PeerRoutes::Route::Kind::kWait:
      counters_->dropPeerUnreachable++;
      return true;
    case PeerRoutes::Route::Kind::kPeer:
      break;
  }
  std::shared_ptr<Stream> s, replaced;
  bool opened = false;
  {
    absl::MutexLock l(&mu_);
    if (closing_) {
      counters_->dropPeerLink++;
      return true;
    }
    // Creates an empty slot for a new address. It must be filled or erased before the lock is
    // released, as the destructor calls Cancel on each entry.
    std::shared_ptr<Stream>& slot = streams_[peer->address];
    if (slot && slot->Owner() != r.owner) {
      // Another instance serves that peer address now: a fresh stream.
      replaced = std::move(slot);
    }
    if (!slot) {
      auto when = reopenAt_.find(peer->address);
      // If a stream ended at 0 ms, an envelope at 200 ms is dropped and one at 500 ms opens a new
      // stream.
      if (when != reopenAt_.end() && Clock::now() < when->second) {
        streams_.erase(peer->address);
        counters_->dropPeerLink++;
        return true;
      }
      slot = Stream::Open(this, *peer, r.owner);
      ++live_;
      opened = true;
    }
    // This copy keeps the stream alive after the lock is released, even if ended erases its entry.
    s = slot;
  }
  if (replaced) replaced->Cancel();
  if (opened) {
    s->Begin();
    uint64_t held = 0;
    if (debug_ || openLog_.Pass(Clock::now(), &held)) {
      log::Print("peer link: carrying envelopes for the sessions of instance " + r.owner +
                 " to " + peer->address +
                 (held ? " (" + std::to_string(held) + " more streams since the last line)" : ""));
    }
  }
  switch (s->Push(data, n, from, local)) {
    case Stream::Queued::kYes:
      counters_->peerToOwner++;
      break;
    case Stream::Queued::kEnded:
      counters_->dropPeerLink++;
      break;
    case Stream::Queued::kFull:
      counters_->dropPeerQueueFull++;
      break;
  }
  // True even when the envelope was dropped: it belongs to another instance's session either way.
  return true;
}

void PeerEnvelopeCarrier::ended(Stream* s, const std::string& address, const std::string& owner,
                                const std::string& why) {
  {
    absl::MutexLock l(&mu_);
    auto it = streams_.find(address);
    // A replaced stream no longer matches its slot, so its end neither removes its successor nor
    // delays the next opening.
    if (it != streams_.end() && it->second.get() == s) {
      streams_.erase(it);
      reopenAt_[address] = Clock::now() + kReopenAfter;
    }
  }
  uint64_t held = 0;
  if (debug_ || endLog_.Pass(Clock::now(), &held)) {
    log::Print("peer link: envelope stream to instance " + owner + " at " + address + " " + why +
               (held ? " (" + std::to_string(held) + " more since the last line)" : ""));
  }
  // Last: the destructor may return once this is 0.
  absl::MutexLock l(&mu_);
  --live_;
}

}  // namespace quovel::proxy
