// The one datagram that answers the session request: what startUDP decides
// (session opened, wait and retry, or fail with which message).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "helper/envelope.h"
#include "proto/readers.h"
#include "proto/wire.h"

using quovel::helper::envelope::Answer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > quovel::proto::kDatagramSize) size = quovel::proto::kDatagramSize;
  int type = -1;
  quovel::proto::NewSessionResponse session;
  quovel::proto::ErrorResponse error;
  Answer a = quovel::helper::envelope::ReadSessionAnswer(
      std::string_view(reinterpret_cast<const char*>(data), size), &type, &session, &error);
  switch (a) {
    case Answer::kNewSession:
      if (type != quovel::proto::Response::NEW_SESSION) std::abort();
      // What the launcher prints comes from here.
      (void)session.client_addr().host().size();
      (void)session.session_token().size();
      break;
    case Answer::kError:
      if (type != quovel::proto::Response::ERROR) std::abort();
      (void)quovel::proto::ErrorCodeText(error.code());
      break;
    case Answer::kUnexpected:
      if (type == quovel::proto::Response::ERROR || type == quovel::proto::Response::NEW_SESSION)
        std::abort();
      if (quovel::proto::ResponseTypeText(type).empty()) std::abort();
      break;
    case Answer::kUndecodable:
    case Answer::kInvalid:
      if (type != 0) std::abort();
      break;
    case Answer::kBadNewSession:
    case Answer::kBadError:
      break;
  }
  return 0;
}
