/*
 * Turns the status of a failed attach call into a yes/no refusal verdict and a sentence for the
 * user. AttachFailureText picks its text by status code first and searches the message for TLS
 * words when no code has matched. The five codes IsRefusal accepts are also cases there, so a code
 * added to one switch probably belongs in the other.
 */
#include "cmd/quovel-client/attach_errors.h"

#include <algorithm>
#include <cctype>

namespace quovel::client {
namespace {

// Each line-break character becomes its own space, so "a\r\nb" turns into "a" and "b" with two
// spaces between.
std::string oneLine(std::string s) {
  std::replace(s.begin(), s.end(), '\n', ' ');
  std::replace(s.begin(), s.end(), '\r', ' ');
  return s;
}

bool mentionsTLS(const std::string& msg) {
  std::string lower = msg;
  // tolower takes the byte as unsigned char because a negative char would be undefined behaviour.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* word : {"ssl", "tls", "handshake", "certificate"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool IsRefusal(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::NOT_FOUND:
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::UNAUTHENTICATED:
    case grpc::StatusCode::UNIMPLEMENTED:
      return true;
    default:
      return false;
  }
}

std::string AttachFailureText(const grpc::Status& status, const std::string& proxy, int port) {
  const std::string msg = oneLine(status.error_message());
  const std::string detail = msg.empty() ? "" : " (" + msg + ")";
  switch (status.error_code()) {
    case grpc::StatusCode::NOT_FOUND:
      return "the proxy " + proxy + " has no session on port " + std::to_string(port) +
             " (it has ended, or the port is wrong)";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "the proxy " + proxy + " does not serve Mosh clients over gRPC" + detail;
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::UNAUTHENTICATED:
      return "the proxy " + proxy + " refused the session on port " + std::to_string(port) +
             detail;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::CANCELLED:
      return "the proxy " + proxy + " did not answer in time";
    default:
      break;
  }
  // UNAVAILABLE, for one, lands here whatever the cause, so the message decides: "SSL_ERROR"
  // contains "ssl" once lowered and gets the TLS hint.
  if (mentionsTLS(msg)) {
    return "TLS with the proxy " + proxy +
           " failed (a wrong CA, or a proxy without TLS: try grpc://)" + detail;
  }
  return "cannot reach the proxy " + proxy + detail;
}

}  // namespace quovel::client
