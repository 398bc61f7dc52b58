/*
 * Turns the relay's callbacks into blocking calls: the hooks update a shared State under its
 * mutex, and Send and Recv wait there for a free write slot, a message or the end. These waits
 * have no time limit, so they last until a hook changes the state.
 */
#include "tests/support/blocking_proxy_stream.h"

#include <string>
#include <utility>

namespace quovel::test {

BlockingProxyStream::BlockingProxyStream(std::shared_ptr<helper::ProxyStreamClient> stream)
    : stream_(std::move(stream)), state_(std::make_shared<State>()) {
  helper::ProxyStreamClient::RelayHooks hooks;
  hooks.onMessage = [s = state_](const quovel::proto::ProxyDataResponse& resp) {
    absl::MutexLock lk(&s->mu);
    s->received.push_back(resp);
    return true;
  };
  hooks.onSent = [s = state_] {
    absl::MutexLock lk(&s->mu);
    s->writing = false;
  };
  hooks.onEnded = [s = state_](bool, const Err& endErr) {
    absl::MutexLock lk(&s->mu);
    s->ended = true;
    s->endErr = endErr;
  };
  stream_->StartRelay(std::move(hooks));
}

Err BlockingProxyStream::Send(quovel::proto::ProxyDataRequest* req) {
  // Only the message text is passed on; an unset one becomes an empty string.
  std::string message = std::move(*req->mutable_message());
  req->Clear();
  State& s = *state_;
  {
    absl::MutexLock lk(&s.mu);
    auto slotFree = [&s]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu) { return !s.writing || s.ended; };
    s.mu.Await(absl::Condition(&slotFree));
    if (!s.ended) s.writing = true;
  }
  if (stream_->StartSend(std::move(message))) return {};
  // Refused: the call is ending, or a write failed; its end tells why.
  absl::MutexLock lk(&s.mu);
  // Frees the slot for other senders, then waits for onEnded, which sets endErr.
  s.writing = false;
  s.mu.Await(absl::Condition(&s.ended));
  return s.endErr;
}

Err BlockingProxyStream::Recv(quovel::proto::ProxyDataResponse* resp) {
  State& s = *state_;
  absl::MutexLock lk(&s.mu);
  auto settled = [&s]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu) { return !s.received.empty() || s.ended; };
  s.mu.Await(absl::Condition(&settled));
  // Queued messages outlive the end: with two waiting, two calls succeed and the third returns
  // endErr.
  if (s.received.empty()) return s.endErr;
  *resp = std::move(s.received.front());
  s.received.pop_front();
  return {};
}

}  // namespace quovel::test
