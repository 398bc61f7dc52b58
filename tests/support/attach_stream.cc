/*
 * Runs one Attach call in which gRPC's callbacks record headers, datagrams, write results and the
 * final status under mu_, while blocking methods wait on that state with a time limit. The
 * constructors fill in the metadata before start() begins the call. From then on a successful read
 * queues its datagram and starts the next read, until a read fails.
 */
#include "tests/support/attach_stream.h"

#include "proto/wire.h"

namespace quovel::test {

AttachStream::AttachStream(client::MoshClient::Stub* stub, const std::string* port,
                           const std::string* host) {
  if (port) ctx_.AddMetadata(proto::kPublicPortMetadata, *port);
  if (host) ctx_.AddMetadata(proto::kPublicHostMetadata, *host);
  start(stub);
}

AttachStream::AttachStream(client::MoshClient::Stub* stub, int port) {
  ctx_.AddMetadata(proto::kPublicPortMetadata, std::to_string(port));
  start(stub);
}

void AttachStream::start(client::MoshClient::Stub* stub) {
  stub->async()->Attach(&ctx_, this);
  // Queued before StartCall, so a read is already pending when the call begins.
  StartRead(&in_);
  StartCall();
}

AttachStream::~AttachStream() {
  // gRPC uses this object until OnDone, so cancel to hasten that and wait for it.
  ctx_.TryCancel();
  WaitDone(std::chrono::seconds(10));
}

void AttachStream::OnReadInitialMetadataDone(bool ok) {
  absl::MutexLock lk(&mu_);
  headers_ = ok;
}

void AttachStream::OnReadDone(bool ok) {
  if (!ok) return;
  {
    absl::MutexLock lk(&mu_);
    received_.push_back(in_.datagram());
  }
  // in_ is reused, so the next read starts only once its datagram is in the queue.
  StartRead(&in_);
}

void AttachStream::OnWriteDone(bool ok) {
  absl::MutexLock lk(&mu_);
  writing_ = false;
  writeOk_ = ok;
}

void AttachStream::OnDone(const grpc::Status& s) {
  absl::MutexLock lk(&mu_);
  // An end without headers settles WaitHeaders as false; a value already recorded stays.
  if (!headers_) headers_ = false;
  status_ = s;
}

std::optional<bool> AttachStream::WaitHeaders(std::chrono::milliseconds limit) {
  absl::MutexLock lk(&mu_);
  auto came = [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return headers_.has_value(); };
  mu_.AwaitWithTimeout(absl::Condition(&came), absl::FromChrono(limit));
  return headers_;
}

bool AttachStream::Recv(std::string* out, std::chrono::milliseconds limit) {
  absl::MutexLock lk(&mu_);
  auto came = [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return !received_.empty(); };
  if (!mu_.AwaitWithTimeout(absl::Condition(&came), absl::FromChrono(limit))) return false;
  *out = std::move(received_.front());
  received_.pop_front();
  return true;
}

bool AttachStream::Send(const std::string& datagram) {
  {
    absl::MutexLock lk(&mu_);
    if (status_) return false;
    // Set before StartWrite, since OnWriteDone may run before that call returns.
    writing_ = true;
  }
  out_.set_datagram(datagram);
  StartWrite(&out_);
  absl::MutexLock lk(&mu_);
  auto written = [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return !writing_; };
  mu_.AwaitWithTimeout(absl::Condition(&written), absl::Seconds(5));
  return !writing_ && writeOk_;
}

std::optional<grpc::Status> AttachStream::WaitDone(std::chrono::milliseconds limit) {
  absl::MutexLock lk(&mu_);
  auto ended = [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return status_.has_value(); };
  mu_.AwaitWithTimeout(absl::Condition(&ended), absl::FromChrono(limit));
  return status_;
}

}  // namespace quovel::test
