// Envelopes as quovel sends them to the proxy's envelope socket.
#pragma once

#include <string>

#include "proto/quovel.pb.h"

namespace quovel::test {

// NEW_SESSION with an empty message.
proto::Request SessionRequest();
// The NEW_SESSION request as quovel writes it, byte for byte.
inline const std::string kSessionRequestBytes("\x08\x92\x21\x10\x00\x1a\x00", 7);
// PROXY_DATA carrying `payload` in a ProxyDataRequest (no message at all
// when null); no token when `token` is empty.
proto::Request DataRequest(const std::string& token, const std::string* payload);
// CLOSE_SESSION for `token`.
proto::Request CloseRequest(const std::string& token);

}  // namespace quovel::test
