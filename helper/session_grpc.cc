// The gRPC half of Start and CloseSession: the connection, NewSession with
// the proxy's startup grace period, the first ProxyStream, and the close.
#include <chrono>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "helper/grace_period.h"
#include "helper/grpc_conn.h"
#include "helper/helper.h"
#include "helper/proxy_stream_client.h"
#include "proto/wire.h"

namespace quovel::helper {

namespace {

using Clock = std::chrono::steady_clock;
using quovel::proto::CloseSessionRequest;
using quovel::proto::CloseSessionResponse;
using quovel::proto::NewSessionRequest;
using quovel::proto::NewSessionResponse;

constexpr auto kGrpcGracePeriod = std::chrono::seconds(35);
constexpr auto kNewSessionTimeout = std::chrono::seconds(5);
constexpr auto kCloseSessionTimeout = std::chrono::seconds(3);

// The first "retry-after" trailer value, if there is one.
bool firstRetryAfter(const grpc::ClientContext& ctx, std::string* value) {
  const auto& trailers = ctx.GetServerTrailingMetadata();
  auto it = trailers.find(quovel::proto::kRetryAfterMetadata);
  if (it == trailers.end()) return false;
  *value = std::string(it->second.data(), it->second.size());
  return true;
}

}  // namespace

// Opens the first stream: a cancellable call context of its own, the
// session token as metadata, and the wait for the response headers.
static Err openFirstStream(Helper* h) {
  // The stream outlives this function, so its cancel function is handed to streamCancel, which
  // failureCleanup calls. The failure paths below cancel it themselves, because it has not been
  // stored by then.
  auto [ctx, cancelStream] = Context::WithCancel(nullptr);
  std::shared_ptr<ProxyStreamClient> stream;
  if (Err e = ProxyStreamClient::Open(h->grpcConn, h->SessionToken, ctx, &stream)) {
    cancelStream();
    return Err::Wrap("gRPC ProxyStream failed: ", e);
  }
  // Opening alone does not complete the handshake: the stream goes into the Helper only once this
  // wait has succeeded, so a failed one leaves grpcStream untouched.
  if (Err e = stream->Header()) {
    cancelStream();
    return Err::Wrap("gRPC ProxyStream header handshake failed: ", e);
  }
  h->grpcStream = std::move(stream);
  h->streamCancel = std::move(cancelStream);
  return {};
}

Err Helper::startGRPC(const std::string& targetAddr) {
  std::shared_ptr<GRPCConn> conn;
  if (Err e = GRPCConn::Dial(targetAddr, useTLS, Insecure, TLSConfig, &conn)) {
    return Err::Wrap("Could not dial gRPC server " + targetAddr + ": ", e);
  }
  // Stored before any call is made, so that when a later step fails, failureCleanup finds the
  // connection and closes it.
  grpcConn = conn;

  // A token given beforehand skips NewSession: presetToken builds the response from it, and just
  // the stream is left to open.
  if (!SessionToken.empty()) {
    presetToken(targetAddr);
    return openFirstStream(this);
  }

  auto deadline = Clock::now() + kGrpcGracePeriod;
  for (;;) {
    NewSessionResponse answer;
    grpc::Status st;
    std::string retryAfter;
    bool hasRetryAfter = false;
    {
      // A gRPC client context serves a single call, so each attempt gets a new one; it must live
      // until the trailers have been read below.
      grpc::ClientContext ctx;
      // Five seconds bound this one attempt. The 35-second grace deadline spans the attempts and
      // runs on the steady clock, which changes of the wall clock do not move.
      ctx.set_deadline(std::chrono::system_clock::now() + kNewSessionTimeout);
      st = callTracked(*conn, ctx, [&] {
        return conn->Stub().NewSession(&ctx, NewSessionRequest(), &answer);
      });
      if (!st.ok()) hasRetryAfter = firstRetryAfter(ctx, &retryAfter);
    }
    if (st.ok()) {
      resp = std::make_shared<NewSessionResponse>(std::move(answer));
      SessionToken = resp->session_token();
      break;
    }
    GraceRetry g = graceRetryDecision(static_cast<int>(st.error_code()),
                                      hasRetryAfter ? &retryAfter : nullptr, Clock::now(),
                                      deadline);
    if (!g.retry) return Err::Wrap("gRPC NewSession failed: ", rpcStatusError(st));
    // The returned deadline replaces the old one, so later attempts are judged against it.
    deadline = g.deadline;
    std::chrono::nanoseconds retryWait = g.wait;
    quovel::log::Notice("Proxy server is in startup grace period; retrying in " +
                        quovel::FormatDuration(retryWait) + "...\n");
    std::this_thread::sleep_for(retryWait);
  }
  return openFirstStream(this);
}

Err Helper::closeGRPC() {
  CloseSessionRequest req;
  req.set_session_token(SessionToken);
  CloseSessionResponse reply;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kCloseSessionTimeout);
  // A local reference keeps the connection alive until the call returns, even if grpcConn is reset
  // during it.
  std::shared_ptr<GRPCConn> conn = grpcConn;
  grpc::Status st =
      callTracked(*conn, ctx, [&] { return conn->Stub().CloseSession(&ctx, req, &reply); });
  if (!st.ok()) return rpcStatusError(st);
  return {};
}

}  // namespace quovel::helper
