// Envelopes as quovel sends them to the proxy's envelope socket.
#pragma once

#include <string>

#include "proto/quovel.pb.h"

namespace quovel::test {

// NEW_SESSION with an empty message: proto::codec::kSessionRequest, the
// bytes quovel writes.
proto::Request SessionRequest();
// PROXY_DATA carrying `payload` in a ProxyDataRequest (no message at all
// when null); no token when `token` is empty.
proto::Request DataRequest(const std::string& token, const std::string* payload);
// CLOSE_SESSION for `token`.
proto::Request CloseRequest(const std::string& token);

}  // namespace quovel::test
