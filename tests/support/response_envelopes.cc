/*
 * Writes Response envelopes byte by byte in the protobuf wire format. RawResponse puts out the
 * given fields in order, and the other builders prepare the inner message and pass it on with a
 * fixed magic and type.
 */
#include "tests/support/response_envelopes.h"

#include "proto/quovel.pb.h"

namespace quovel::test {

namespace {

// Seven bits a byte, lowest first, with the high bit set while more follow: 300 becomes 0xac 0x02.
void putVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

}  // namespace

std::string RawResponse(std::optional<int64_t> magic, std::optional<int64_t> type,
                        std::optional<std::string> message) {
  std::string out;
  if (magic) {
    // A tag is the field number shifted left by 3 plus the wire type: 0x08 is field 1 as a varint,
    // 0x1a below is field 3 with a length.
    out.push_back(0x08);
    putVarint(&out, static_cast<uint64_t>(*magic));
  }
  if (type) {
    out.push_back(0x10);
    putVarint(&out, static_cast<uint64_t>(*type));
  }
  if (message) {
    out.push_back(0x1a);
    putVarint(&out, message->size());
    out += *message;
  }
  return out;
}

std::string DataResponse(std::string_view payload) {
  std::string inner;
  // Field 1 with a length: the payload "hi" gives 0a 02 68 69.
  inner.push_back(0x0a);
  putVarint(&inner, payload.size());
  inner += payload;
  return RawResponse(4242, 2, inner);
}

std::string ErrorAnswer(std::optional<int> code, std::optional<uint32_t> retryAfter,
                        std::optional<std::string> text) {
  proto::ErrorResponse er;
  if (code) er.set_code(static_cast<proto::ErrorResponse::Code>(*code));
  if (retryAfter) er.set_retry_after_seconds(*retryAfter);
  if (text) er.set_message(*text);
  return RawResponse(4242, 0, er.SerializeAsString());
}

std::string SessionAnswer(const std::string& host, uint32_t port, std::optional<std::string> token) {
  proto::NewSessionResponse r;
  r.mutable_client_addr()->set_host(host);
  r.mutable_client_addr()->set_port(port);
  if (token) r.set_session_token(*token);
  return RawResponse(4242, 1, r.SerializeAsString());
}

}  // namespace quovel::test
