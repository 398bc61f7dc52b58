/*
 * Builds the proxy's Response envelopes and checks the Requests it receives. Control messages are
 * serialized twice, first the inner message and then the Response around it, and may allocate.
 * Data envelopes skip that and are written straight into the caller's buffer.
 */
#include "proxy/envelope.h"

#include "proto/envelope_codec.h"

namespace quovel::proxy {
namespace {

// A null `inner` leaves the message field absent, which differs from setting it to an empty
// string.
std::string wrap(proto::Response::Type type, const std::string* inner) {
  proto::Response r;
  r.set_magic(proto::kMagic);
  r.set_type(type);
  if (inner) r.set_message(*inner);
  return r.SerializeAsString();
}

}  // namespace

// The size is checked before anything is written, so on a return of 0 `out` is untouched.
size_t EncodeDataEnvelope(const uint8_t* p, size_t n, uint8_t* out) {
  if (n > kMaxCarried) return 0;
  return proto::codec::EncodeDataResponse(p, n, out);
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
  // Zero means no advice on when to retry, and the field is left out.
  if (retryAfterSeconds) er.set_retry_after_seconds(retryAfterSeconds);
  er.set_code(code);
  std::string inner = er.SerializeAsString();
  return wrap(proto::Response::ERROR, &inner);
}

std::string CloseEnvelope() { return wrap(proto::Response::CLOSE_SESSION, nullptr); }

// The checks run in order, so bytes that do not parse are garbage whatever their magic. Use `out`
// only after kOk: on failure it may hold part of the input.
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
