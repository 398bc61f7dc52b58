/*
 * Makes plaintext gRPC calls for tests: a blocking NewSession, and one bidirectional ProxyStream
 * driven by reactor callbacks. gRPC runs the callbacks, which store headers, messages, write
 * results and the final status under one mutex, while the test's thread waits on that state with
 * time limits. Reading starts with the call and is renewed after each message, so messages queue
 * up whether or not the test asks for them.
 */
#include "tests/support/proxy_grpc_client.h"

#include <grpcpp/create_channel.h>

namespace quovel::test {

std::shared_ptr<grpc::Channel> PlainChannel(const std::string& target,
                                            grpc::ChannelArguments args) {
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

grpc::Status OpenGrpcSession(const std::string& target, GrpcSession* s,
                             std::string* retryAfter) {
  auto stub = proto::Quovel::NewStub(PlainChannel(target));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  proto::NewSessionRequest req;
  proto::NewSessionResponse resp;
  grpc::Status st = stub->NewSession(&ctx, req, &resp);
  if (st.ok()) {
    s->token = resp.session_token();
    s->port = static_cast<int>(resp.client_addr().port());
  }
  if (retryAfter) {
    // Filled in whatever the status was. The value has no terminating NUL, so it is copied by
    // pointer and length.
    auto it = ctx.GetServerTrailingMetadata().find("retry-after");
    *retryAfter = it == ctx.GetServerTrailingMetadata().end()
                      ? ""
                      : std::string(it->second.data(), it->second.size());
  }
  return st;
}

TestStream::TestStream(proto::Quovel::Stub* stub, const std::string* token) {
  if (token) ctx_.AddMetadata("session-token", *token);
  stub->async()->ProxyStream(&ctx_, this);
  // Queued before StartCall, which activates the call; the metadata must already be in ctx_ by
  // then.
  StartRead(&in_);
  StartCall();
}

TestStream::~TestStream() {
  // The running call uses ctx_, in_ and this reactor, so it is cancelled and its OnDone awaited
  // before the members go.
  ctx_.TryCancel();
  WaitDone(std::chrono::seconds(10));
}

void TestStream::OnReadInitialMetadataDone(bool ok) {
  absl::MutexLock lk(&mu_);
  headers_ = ok;
  headersBeforeMessage_ = received_.empty();
}

void TestStream::OnReadDone(bool ok) {
  // A failed read means no more messages will come, so no new read is started; the end itself is
  // reported through OnDone.
  if (!ok) return;
  {
    absl::MutexLock lk(&mu_);
    // The text is copied out here because the next read reuses in_.
    received_.push_back(in_.has_message() ? std::optional<std::string>(in_.message())
                                          : std::nullopt);
  }
  StartRead(&in_);
}

void TestStream::OnWriteDone(bool ok) {
  absl::MutexLock lk(&mu_);
  writing_ = false;
  writeOk_ = ok;
}

void TestStream::OnDone(const grpc::Status& s) {
  absl::MutexLock lk(&mu_);
  status_ = s;
}

std::optional<bool> TestStream::WaitHeaders(std::chrono::milliseconds limit) {
  absl::MutexLock lk(&mu_);
  // absl evaluates the condition with mu_ held, which the static analysis cannot see inside a
  // lambda.
  auto came = [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return headers_.has_value(); };
  mu_.AwaitWithTimeout(absl::Condition(&came), absl::FromChrono(limit));
  return headers_;
}

bool TestStream::HeadersBeforeMessage() {
  absl::MutexLock lk(&mu_);
  return headersBeforeMessage_;
}

bool TestStream::WaitMessage(std::optional<std::string>* out, std::chrono::milliseconds limit) {
  absl::MutexLock lk(&mu_);
  auto came = [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return !received_.empty(); };
  if (!mu_.AwaitWithTimeout(absl::Condition(&came), absl::FromChrono(limit))) return false;
  *out = received_.front();
  received_.pop_front();
  return true;
}

bool TestStream::Send(const std::string* payload) {
  // gRPC needs out_ unchanged until OnWriteDone and allows one write at a time, so the previous
  // Send must have finished.
  out_.Clear();
  if (payload) out_.set_message(*payload);
  {
    absl::MutexLock lk(&mu_);
    // Set before StartWrite, as OnWriteDone may run before that returns; the lock is released
    // because the callback takes it too.
    writing_ = true;
  }
  StartWrite(&out_);
  absl::MutexLock lk(&mu_);
  auto written = [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return !writing_; };
  mu_.AwaitWithTimeout(absl::Condition(&written), absl::Seconds(5));
  return !writing_ && writeOk_;
}

std::optional<grpc::Status> TestStream::WaitDone(std::chrono::milliseconds limit) {
  absl::MutexLock lk(&mu_);
  auto ended = [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return status_.has_value(); };
  mu_.AwaitWithTimeout(absl::Condition(&ended), absl::FromChrono(limit));
  return status_;
}

}  // namespace quovel::test
