/*
 * Applies one parsed envelope to the session its token names: closes it, or notes the sender's
 * address and passes the inner bytes to the client.
 */
#include "proxy/session_envelope.h"

namespace quovel::proxy {

bool ApplySessionEnvelope(SessionManager& mgr, const proto::Request& req,
                          proto::ProxyDataRequest* scratch, const net::UDPAddr& from,
                          const net::UDPAddr& local, const std::shared_ptr<PeerVia>& via) {
  std::shared_ptr<Session> s = mgr.Find(req.session_token());
  // False means only that no session has this token; keepalives and garbage return true.
  if (!s) return false;
  Counters& c = mgr.counters();
  s->quovelSpoke.store(true, std::memory_order_relaxed);
  s->Touch();
  if (req.type() == proto::Request::CLOSE_SESSION) {
    mgr.Close(s, "close envelope", false);
    return true;
  }
  // PROXY_DATA
  mgr.NoteQuovelAddr(*s, from, local, via);
  // The address is already noted, even if the payload proves absent or unparsable.
  if (!req.has_message()) {
    c.keepalives++;
    return true;
  }
  scratch->Clear();
  if (!scratch->ParseFromString(req.message())) {
    c.dropGarbage++;
    return true;
  }
  const std::string& m = scratch->message();
  // Parsed but carrying no bytes: counted like an envelope without a payload.
  if (m.empty()) {
    c.keepalives++;
    return true;
  }
  mgr.ToClient(*s, reinterpret_cast<const uint8_t*>(m.data()), m.size());
  return true;
}

}  // namespace quovel::proxy
