#include "tests/support/request_envelopes.h"

namespace quovel::test {

proto::Request SessionRequest() {
  proto::Request r;
  r.set_magic(4242);
  r.set_type(proto::Request::NEW_SESSION);
  r.set_message("");
  return r;
}

proto::Request DataRequest(const std::string& token, const std::string* payload) {
  proto::Request r;
  r.set_magic(4242);
  r.set_type(proto::Request::PROXY_DATA);
  if (payload) {
    proto::ProxyDataRequest d;
    d.set_message(*payload);
    r.set_message(d.SerializeAsString());
  }
  if (!token.empty()) r.set_session_token(token);
  return r;
}

proto::Request CloseRequest(const std::string& token) {
  proto::Request r;
  r.set_magic(4242);
  r.set_type(proto::Request::CLOSE_SESSION);
  r.set_session_token(token);
  return r;
}

}  // namespace quovel::test
