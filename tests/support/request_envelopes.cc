/*
 * Builds request envelopes for tests: the session request is parsed from the codec's fixed bytes,
 * the others are set field by field.
 */
#include "tests/support/request_envelopes.h"

#include <cstdlib>

#include "proto/envelope_codec.h"
#include "proto/wire.h"

namespace quovel::test {

proto::Request SessionRequest() {
  proto::Request r;
  if (!r.ParseFromArray(proto::codec::kSessionRequest.data(), static_cast<int>(proto::codec::kSessionRequest.size()))) {
    std::abort();
  }
  return r;
}

proto::Request DataRequest(const std::string& token, const std::string* payload) {
  proto::Request r;
  r.set_magic(proto::kMagic);
  r.set_type(proto::Request::PROXY_DATA);
  if (payload) {
    // The payload is wrapped in its own message, whose serialized bytes become the envelope's
    // message. An empty payload is still wrapped; a null one skips this.
    proto::ProxyDataRequest d;
    d.set_message(*payload);
    r.set_message(d.SerializeAsString());
  }
  if (!token.empty()) r.set_session_token(token);
  return r;
}

proto::Request CloseRequest(const std::string& token) {
  proto::Request r;
  r.set_magic(proto::kMagic);
  r.set_type(proto::Request::CLOSE_SESSION);
  r.set_session_token(token);
  return r;
}

}  // namespace quovel::test
