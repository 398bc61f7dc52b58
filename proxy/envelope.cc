#include "proxy/envelope.h"

#include <cstring>

namespace quovel::proxy {
namespace {

size_t putVarint(uint64_t v, uint8_t* out) {
  size_t i = 0;
  while (v >= 0x80) {
    out[i++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[i++] = static_cast<uint8_t>(v);
  return i;
}

size_t varintLen(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

std::string wrap(proto::Response::Type type, const std::string* inner) {
  proto::Response r;
  r.set_magic(proto::kMagic);
  r.set_type(type);
  if (inner) r.set_message(*inner);
  return r.SerializeAsString();
}

}  // namespace

size_t EncodeDataEnvelope(const uint8_t* p, size_t n, uint8_t* out) {
  if (n > kMaxCarried) return 0;
  // 08 92 21 (magic 4242) 10 02 (PROXY_DATA) 1a varint(m) [0a varint(n) P]
  size_t m = 1 + varintLen(n) + n;
  size_t i = 0;
  out[i++] = 0x08;
  out[i++] = 0x92;
  out[i++] = 0x21;
  out[i++] = 0x10;
  out[i++] = static_cast<uint8_t>(proto::Response::PROXY_DATA);
  out[i++] = 0x1a;
  i += putVarint(m, out + i);
  out[i++] = 0x0a;
  i += putVarint(n, out + i);
  if (n) std::memcpy(out + i, p, n);
  return i + n;
}

std::string NewSessionEnvelope(const std::string& host, int port, const std::string& token) {
  proto::NewSessionResponse ns;
  ns.mutable_client_addr()->set_host(host);
  ns.mutable_client_addr()->set_port(static_cast<uint32_t>(port));
  ns.set_session_token(token);
  std::string inner = ns.SerializeAsString();
  return wrap(proto::Response::NEW_SESSION, &inner);
}

std::string ErrorEnvelope(proto::ErrorResponse::Code code, const std::string& message,
                          uint32_t retryAfterSeconds) {
  proto::ErrorResponse er;
  er.set_message(message);
  if (retryAfterSeconds) er.set_retry_after_seconds(retryAfterSeconds);
  er.set_code(code);
  std::string inner = er.SerializeAsString();
  return wrap(proto::Response::ERROR, &inner);
}

std::string CloseEnvelope() { return wrap(proto::Response::CLOSE_SESSION, nullptr); }

EnvelopeCheck DecodeRequest(const uint8_t* data, size_t n, proto::Request* out) {
  out->Clear();
  if (!out->ParseFromArray(data, static_cast<int>(n))) return EnvelopeCheck::kGarbage;
  if (!out->has_magic() || out->magic() != proto::kMagic) return EnvelopeCheck::kBadMagic;
  // proto2 files a type number without a name among the unknown fields and
  // leaves type() at NEW_SESSION; such an envelope must not open a session.
  const auto& unknown = out->GetReflection()->GetUnknownFields(*out);
  for (int i = 0; i < unknown.field_count(); ++i) {
    if (unknown.field(i).number() == proto::Request::kTypeFieldNumber) {
      return EnvelopeCheck::kBadType;
    }
  }
  return EnvelopeCheck::kOk;
}

}  // namespace quovel::proxy
