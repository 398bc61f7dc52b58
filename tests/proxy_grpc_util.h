// gRPC client pieces for the quovel-proxy tests: channels and a ProxyStream
// on the callback API, which (unlike the sync API) tells whether response
// headers arrived before the stream ended.
#pragma once

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <deque>
#include <optional>

#include "proto/quovel.grpc.pb.h"
#include "tests/proxy_test_util.h"

namespace proxytest {

using quovel::proto::ProxyDataRequest;
using quovel::proto::ProxyDataResponse;

inline std::shared_ptr<grpc::Channel> PlainChannel(const std::string& target,
                                                   grpc::ChannelArguments args = {}) {
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

// One ProxyStream call. Records whether headers came first, every message
// received, and the final status.
class TestStream : public grpc::ClientBidiReactor<ProxyDataRequest, ProxyDataResponse> {
 public:
  // token == nullptr sends no "session-token" at all.
  TestStream(quovel::proto::Quovel::Stub* stub, const std::string* token) {
    if (token) ctx_.AddMetadata("session-token", *token);
    stub->async()->ProxyStream(&ctx_, this);
    StartRead(&in_);
    StartCall();
  }
  ~TestStream() override {
    ctx_.TryCancel();
    WaitDone(10s);
  }

  void OnReadInitialMetadataDone(bool ok) override {
    std::lock_guard<std::mutex> lk(mu_);
    headers_ = ok;
    headersBeforeMessage_ = received_.empty();
    cv_.notify_all();
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;
    {
      std::lock_guard<std::mutex> lk(mu_);
      received_.push_back(in_.has_message() ? std::optional<std::string>(in_.message())
                                            : std::nullopt);
      cv_.notify_all();
    }
    StartRead(&in_);
  }
  void OnWriteDone(bool ok) override {
    std::lock_guard<std::mutex> lk(mu_);
    writing_ = false;
    writeOk_ = ok;
    cv_.notify_all();
  }
  void OnDone(const grpc::Status& s) override {
    std::lock_guard<std::mutex> lk(mu_);
    status_ = s;
    cv_.notify_all();
  }

  // Headers: nullopt while none came yet; false for a stream that ended
  // without them.
  std::optional<bool> WaitHeaders(std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, limit, [&] { return headers_.has_value(); });
    return headers_;
  }
  bool HeadersBeforeMessage() {
    std::lock_guard<std::mutex> lk(mu_);
    return headersBeforeMessage_;
  }
  // Next message's `message` field (nullopt inside when absent).
  bool WaitMessage(std::optional<std::string>* out, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return !received_.empty(); })) return false;
    *out = received_.front();
    received_.pop_front();
    return true;
  }
  bool Send(const std::string* payload) {
    out_.Clear();
    if (payload) out_.set_message(*payload);
    {
      std::lock_guard<std::mutex> lk(mu_);
      writing_ = true;
    }
    StartWrite(&out_);
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, 5s, [&] { return !writing_; });
    return !writing_ && writeOk_;
  }
  std::optional<grpc::Status> WaitDone(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, limit, [&] { return status_.has_value(); });
    return status_;
  }
  void Cancel() { ctx_.TryCancel(); }

 private:
  grpc::ClientContext ctx_;
  ProxyDataResponse in_;
  ProxyDataRequest out_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> headers_;
  bool headersBeforeMessage_ = false;
  std::deque<std::optional<std::string>> received_;
  bool writing_ = false;
  bool writeOk_ = false;
  std::optional<grpc::Status> status_;
};

}  // namespace proxytest
