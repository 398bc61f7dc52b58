// The datagram envelopes the proxy sends and reads: every datagram between
// quovel and the proxy's envelope socket is one Request (from quovel) or one
// Response (from the proxy), with the magic number 4242.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "proto/quovel.pb.h"
#include "proto/wire.h"

namespace quovel::proxy {

// The largest Mosh datagram a PROXY_DATA envelope can carry within quovel's
// receive buffer: the envelope's own fields take 11 bytes (magic, type and
// two length-prefixed fields with two-byte lengths).
constexpr size_t kMaxCarried = proto::kDatagramSize - 11;
// The largest envelope accepted from quovel: a data envelope for a
// 2048-byte datagram plus a token field stays well below this.
constexpr size_t kMaxIncoming = 4096;

// Writes the PROXY_DATA Response carrying the n bytes at p into out (which
// has room for proto::kDatagramSize bytes) and returns its length; returns 0
// when n is over kMaxCarried. No allocation: this runs for every datagram.
size_t EncodeDataEnvelope(const uint8_t* p, size_t n, uint8_t* out);

// The NEW_SESSION Response for a new session.
std::string NewSessionEnvelope(const std::string& host, int port, const std::string& token);
// An ERROR Response carrying an ErrorResponse.
std::string ErrorEnvelope(proto::ErrorResponse::Code code, const std::string& message,
                          uint32_t retryAfterSeconds);
// The CLOSE_SESSION Response: the proxy has ended the session.
std::string CloseEnvelope();

enum class EnvelopeCheck {
  kOk,
  kGarbage,   // not a Request encoding
  kBadMagic,  // magic absent or not 4242
  kBadType,   // a type number Request.Type does not name
};

// Decodes one datagram as a Request envelope into `out` (reused between
// calls, so its buffers are kept) and checks its magic and type.
EnvelopeCheck DecodeRequest(const uint8_t* data, size_t n, proto::Request* out);

}  // namespace quovel::proxy
