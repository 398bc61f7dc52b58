/*
 * Runs one bidirectional call as a reactor: gRPC's callbacks advance stage_ under mu_, while
 * callers block on it or queue datagrams. The constructor starts the call, WaitAccepted then tells
 * whether Write can succeed, and WaitDone yields the final status. Reads go straight to the sink
 * and bypass the queue.
 */
#include "cmd/quovel-client/attach_stream.h"

#include "proto/wire.h"

namespace quovel::client {

AttachStream::AttachStream(quovel::client::MoshClient::Stub& stub, int publicPort,
                           const std::string& host, bool waitForReady, Sink sink)
    : sink_(std::move(sink)) {
  // Metadata and the wait-for-ready flag must be set on the context before the call is created
  // from it.
  ctx_.AddMetadata(quovel::proto::kPublicPortMetadata, std::to_string(publicPort));
  if (!host.empty()) ctx_.AddMetadata(quovel::proto::kPublicHostMetadata, host);
  ctx_.set_wait_for_ready(waitForReady);
  stub.async()->Attach(&ctx_, this);
  // Writes may start from other threads until the call is ending: the hold
  // keeps OnDone back until OnReadDone(false) has closed the queue, so no
  // write ever starts after OnDone.
  AddHold();
  StartRead(&in_);
  StartCall();
}

bool AttachStream::WaitAccepted(std::chrono::milliseconds limit) {
  absl::MutexLock l(&mu_);
  auto decided = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return stage_ != Stage::kStarting;
  };
  if (!mu_.AwaitWithTimeout(absl::Condition(&decided), absl::FromChrono(limit))) {
    // Cancelling does not end the call at once; WaitDone still has to see OnDone.
    ctx_.TryCancel();
    return false;
  }
  return stage_ == Stage::kAccepted;
}

grpc::Status AttachStream::WaitDone() {
  absl::MutexLock l(&mu_);
  auto done = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return stage_ == Stage::kDone; };
  mu_.Await(absl::Condition(&done));
  return status_;
}

bool AttachStream::Done() {
  absl::MutexLock l(&mu_);
  return stage_ == Stage::kDone;
}

bool AttachStream::Write(const std::string& datagram) {
  absl::MutexLock l(&mu_);
  // The element in flight stays in queue_, so 65 entries means one being written and 64 waiting;
  // the next datagram is dropped.
  if (stage_ != Stage::kAccepted || queue_.size() > kMaxQueued) return false;
  queue_.emplace_back().set_datagram(datagram);
  if (!writing_) startNextWriteLocked();
  return true;
}

void AttachStream::startNextWriteLocked() {
  if (queue_.empty()) return;
  writing_ = true;
  // gRPC reads the message until OnWriteDone, so the front must stay put; appending to a deque
  // leaves references to its elements valid.
  StartWrite(&queue_.front());
}

void AttachStream::OnReadInitialMetadataDone(bool ok) {
  absl::MutexLock l(&mu_);
  if (stage_ == Stage::kStarting) stage_ = ok ? Stage::kAccepted : Stage::kEnding;
}

void AttachStream::OnReadDone(bool ok) {
  if (ok) {
    // Runs without mu_, so the sink may call Write; in_ is reused only once the sink has returned.
    sink_(in_.datagram());
    StartRead(&in_);
    return;
  }
  // The call is over: no write starts from here on.
  {
    absl::MutexLock l(&mu_);
    stage_ = Stage::kEnding;
  }
  RemoveHold();
}

void AttachStream::OnWriteDone(bool ok) {
  absl::MutexLock l(&mu_);
  writing_ = false;
  if (!queue_.empty()) queue_.pop_front();
  if (!ok || stage_ != Stage::kAccepted) {
    queue_.clear();
    return;
  }
  startNextWriteLocked();
}

void AttachStream::OnDone(const grpc::Status& status) {
  absl::MutexLock l(&mu_);
  status_ = status;
  stage_ = Stage::kDone;
}

}  // namespace quovel::client
