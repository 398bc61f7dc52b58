// The proxy's session lookup for anything that names a session by token (a
// gRPC ProxyStream's "session-token", CloseSession, envelopes), and the
// peer text of a gRPC call. Only the exact token of a live session may find
// it.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "proxy/counters.h"
#include "proxy/grpc_peer.h"
#include "proxy/session_manager.h"
#include "proxy/token.h"

namespace {

using namespace quovel::proxy;

struct World {
  Counters counters;
  std::unique_ptr<SessionManager> mgr;
  std::vector<std::shared_ptr<Session>> sessions;

  World() {
    quovel::log::SetSink([](std::string_view) {});
    ManagerConfig cfg;
    cfg.publicHost = "127.0.0.1";
    auto& sin = reinterpret_cast<sockaddr_in&>(cfg.publicBind.ss);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    cfg.publicBind.len = sizeof sin;
    cfg.idleTimeout = std::chrono::milliseconds(0);
    mgr = std::make_unique<SessionManager>(cfg, &counters);
    if (mgr->Start()) std::abort();
    for (int i = 0; i < 3; ++i) {
      OpenResult r = mgr->Open(Transport::kGRPC, "127.0.0.1", "fuzz");
      if (!r.session) std::abort();
      sessions.push_back(r.session);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // Half of the inputs are spliced onto a live token's port prefix so the
  // table lookup reaches the constant-time comparison.
  std::string token(in);
  if (size && (data[0] & 1)) {
    const std::string& real = w->sessions[data[0] % w->sessions.size()]->token;
    token = real.substr(0, real.find('.') + 1) + std::string(in.substr(1));
  }
  std::shared_ptr<Session> s = w->mgr->Find(token);
  if (s && s->token != token) std::abort();
  for (auto& live : w->sessions) {
    if (live->token == token && s != live) std::abort();
  }

  int port = TokenPort(token);
  if (port != -1 && (port < 1 || port > 65535)) std::abort();
  if (TokensEqual(token, token) != true) std::abort();

  // Decoding only ever shortens the peer text.
  std::string addr = PeerAddress(in);
  std::string host = PeerHost(in);
  if (addr.size() > size || host.size() > addr.size()) std::abort();
  return 0;
}
