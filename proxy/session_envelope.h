// What a data, keepalive or close envelope does to the session its token
// names, wherever it came in: on one of this instance's envelope sockets,
// or carried here over the peer link by the instance quovel sent it to.
#pragma once

#include <memory>

#include "net/udp_addr.h"
#include "proto/quovel.pb.h"
#include "proxy/peer_via.h"
#include "proxy/session_manager.h"

namespace quovel::proxy {

// Applies `req` (decoded and checked, not NEW_SESSION), from quovel at
// `from`, received at `local` (through `via` when another instance received
// it; null when this one did), to its session: a close ends it, a data
// envelope's datagram goes to the Mosh client, and either records quovel's
// address and counts as activity. `scratch` is reused for the inner
// message. False when no session here has the token.
bool ApplySessionEnvelope(SessionManager& mgr, const proto::Request& req,
                          proto::ProxyDataRequest* scratch, const net::UDPAddr& from,
                          const net::UDPAddr& local, const std::shared_ptr<PeerVia>& via);

}  // namespace quovel::proxy
