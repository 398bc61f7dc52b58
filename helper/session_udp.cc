// The datagram half of Start and CloseSession: one connected datagram socket
// to the proxy server, the session request repeated until a datagram answers
// it (through the proxy's startup grace period), and the close envelope sent
// twice at the end.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "helper/envelope.h"
#include "helper/helper.h"
#include "helper/udp_errors.h"
#include "net/udp_conn.h"
#include "proto/readers.h"
#include "proto/wire.h"

namespace quovel::helper {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The grace period: how long the session request is repeated, counted from
// just before its first send.
constexpr auto kUdpGracePeriod = 35s;
// How long each attempt waits for an answer.
constexpr auto kAnswerWait = 3s;
// Pause after a failed read before sending again.
constexpr auto kReadFailurePause = 1s;
// Wait when the proxy asks for a retry without naming how long.
constexpr auto kDefaultRetryWait = 1s;
// Margin added to a named wait when the deadline is pushed later.
constexpr auto kRetryMargin = 5s;
// Pause after each of the two close envelopes.
constexpr auto kClosePause = 10ms;

}  // namespace

Err Helper::startUDP(const std::string& targetAddr) {
  net::UDPAddr serverAddr;
  if (Err e = net::ResolveUDPAddr(targetAddr, &serverAddr)) {
    return Err::New("Could not resolve " + targetAddr + ": " + e.Text());
  }
  std::shared_ptr<net::UDPConn> conn;
  if (Err e = net::UDPConn::Dial(serverAddr, &conn)) {
    return Err::New("Could not dial " + serverAddr.String() + ": " + e.Text());
  }
  serverConn = conn;

  if (!SessionToken.empty()) {
    presetToken(targetAddr);
    return {};
  }

  std::string inner;
  if (Err e = envelope::Marshal(quovel::proto::NewSessionRequest(), &inner)) {
    return Err::Wrap("Could not marshal NewSessionRequest: ", e);
  }
  std::string reqData;
  if (Err e = envelope::Marshal(envelope::SessionRequest(std::move(inner)), &reqData)) {
    return Err::Wrap("Could not marshal proto: ", e);
  }

  auto deadline = Clock::now() + kUdpGracePeriod;
  for (;;) {
    if (Err e = conn->Write(reqData.data(), reqData.size())) {
      return Err::Wrap("Error writing UDP request: ", e);
    }
    // Without its timeout the read below could block past the deadline.
    if (Err e = conn->SetReadTimeout(kAnswerWait)) {
      return Err::Wrap("Error setting UDP read timeout: ", e);
    }
    std::vector<char> respData(quovel::proto::kDatagramSize);
    size_t n = 0;
    if (Err e = conn->Read(respData.data(), respData.size(), &n)) {
      if (Clock::now() < deadline) {
        std::this_thread::sleep_for(kReadFailurePause);
        continue;
      }
      return Err::Wrap("Failure getting response from server: ", e);
    }
    // The relay sets a read timeout of its own on this socket.
    conn->SetReadTimeout(std::chrono::nanoseconds(0)).Ignore();

    int type = 0;
    auto session = std::make_shared<quovel::proto::NewSessionResponse>();
    quovel::proto::ErrorResponse errResp;
    switch (envelope::ReadSessionAnswer(std::string_view(respData.data(), n), &type,
                                        session.get(), &errResp)) {
      case envelope::Answer::kUndecodable:
        return Err::New(std::string("Unparseable response from server: ") + envelope::kDecodeErrorText);
      case envelope::Answer::kInvalid:
        return Err::New("Got invalid packet from server.");
      case envelope::Answer::kBadNewSession:
        resp = session;
        return Err::New(std::string("Unparseable NewSessionResponse from server: ") +
                        envelope::kDecodeErrorText);
      case envelope::Answer::kNewSession:
        resp = session;
        SessionToken = resp->session_token();
        return {};
      case envelope::Answer::kUnexpected:
        return Err::New("Got unexpected response type from server: " +
                        quovel::proto::ResponseTypeText(type));
      case envelope::Answer::kBadError:
        return Err::Wrap("Unparseable ErrorResponse from server: ", Err::New(envelope::kDecodeErrorText));
      case envelope::Answer::kError:
        break;
    }
    bool retryable = errResp.code() == quovel::proto::ErrorResponse::UNAVAILABLE ||
                     errResp.retry_after_seconds() > 0;
    if (!retryable || Clock::now() >= deadline) {
      return Err::New("Got an error from the server: " + errResp.message());
    }
    std::chrono::nanoseconds retryWait = kDefaultRetryWait;
    if (errResp.retry_after_seconds() > 0) {
      retryWait = std::chrono::seconds(errResp.retry_after_seconds());
      auto pushed = Clock::now() + retryWait + kRetryMargin;
      if (pushed > deadline) deadline = pushed;
    }
    quovel::log::Notice("Proxy server is in startup grace period; retrying in " +
                        quovel::FormatDuration(retryWait) + "...\n");
    std::this_thread::sleep_for(retryWait);
  }
}

Err Helper::closeUDP() {
  std::string closeData;
  if (Err e = envelope::Marshal(envelope::CloseRequest(SessionToken), &closeData)) return e;
  for (int i = 0; i < 2; ++i) {
    Err e = serverConn->Write(closeData.data(), closeData.size());
    if (isFatalUDPError(e)) return e;
    std::this_thread::sleep_for(kClosePause);
  }
  return {};
}

}  // namespace quovel::helper
