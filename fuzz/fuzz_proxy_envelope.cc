// The proxy's envelope socket: what it does with one datagram from any
// source. The first byte chooses the form of the rest:
//   even: the rest is the datagram as it came (unknown sources and tokens,
//         garbage, wrong magic, unknown types, repeated session requests);
//   odd:  the rest is magic (2 bytes, or 4242 when bit 3 is set), type (1 byte) and message
//         of a Request that carries the token of a live session, so that the
//         data, keepalive and close paths of a real session are reached.
// Sessions come and go through the real SessionManager (public ports on
// 127.0.0.1), capped so the fuzzer cannot run out of descriptors.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/log.h"
#include "proto/quovel.pb.h"
#include "proxy/counters.h"
#include "proxy/envelope.h"
#include "proxy/session_manager.h"
#include "proxy/udp_frontend.h"
#include "proto/wire.h"

namespace {

using namespace quovel::proxy;
namespace net = quovel::net;
namespace proto = quovel::proto;

net::UDPAddr loopback(int port) {
  net::UDPAddr a;
  auto& sin = reinterpret_cast<sockaddr_in&>(a.ss);
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.len = sizeof sin;
  return a;
}

struct World {
  Counters counters;
  std::unique_ptr<SessionManager> mgr;
  std::unique_ptr<UDPFrontend> front;  // never Listen()ed: replies fail to send, which is fine
  net::UDPAddr local = loopback(7000);

  World() {
    quovel::log::SetSink([](std::string_view) {});
    ManagerConfig cfg;
    cfg.publicHost = "127.0.0.1";
    cfg.publicBind = loopback(0);
    cfg.maxSessions = 4;
    cfg.idleTimeout = std::chrono::milliseconds(0);
    mgr = std::make_unique<SessionManager>(cfg, &counters);
    if (mgr->Start()) std::abort();
    front = std::make_unique<UDPFrontend>(mgr.get());
  }

  // A live session's token, opening one when none is left.
  std::shared_ptr<Session> live() {
    net::UDPAddr from = loopback(9);
    OpenResult r = mgr->Open(Transport::kUDP, "127.0.0.1", "fuzz", &from, &local);
    return r.session;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  if (size > kMaxIncoming) size = kMaxIncoming;  // the reader drops longer ones before this
  net::UDPAddr from = loopback(10000 + (mode >> 4));

  if ((mode & 1) == 0) {
    w->front->handle(data, size, from, w->local);
    return 0;
  }
  std::shared_ptr<Session> s = w->live();
  if (!s) return 0;  // refused (rate or cap): nothing to drive
  quovel::proto::Request req;
  if (size >= 2) {
    req.set_magic((mode & 8) ? proto::kMagic : static_cast<int32_t>(data[0] | (data[1] << 8)));
    data += 2;
    size -= 2;
  }
  if (size >= 1) {
    req.set_type(static_cast<quovel::proto::Request::Type>(data[0] % 3));
    ++data;
    --size;
  }
  if (mode & 2) req.set_message(std::string(reinterpret_cast<const char*>(data), size));
  req.set_session_token((mode & 4) ? s->token : s->token + "x");
  std::string bytes = req.SerializeAsString();
  if (bytes.size() > kMaxIncoming) return 0;
  w->front->handle(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), from, w->local);
  return 0;
}
