/*
 * Writes and reads protobuf envelopes directly as bytes in the caller's buffers. The encoders
 * chain small put functions, each of which takes the output position and returns the one after its
 * last byte, so the length is the final position minus the start. The size functions mirror those
 * writers term by term, and the two must change together. Reading goes through walk, which checks
 * the whole encoding while FindBytes and FindVarint pick out a field; DataPayload applies
 * FindBytes twice, to the envelope and then to its message.
 */
#include "proto/envelope_codec.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <cstring>

#include "proto/quovel.pb.h"

namespace quovel::proto::codec {
namespace {

using google::protobuf::io::CodedInputStream;
using google::protobuf::io::CodedOutputStream;
using google::protobuf::internal::WireFormatLite;

// The keys of the envelope fields, one byte each. Request and Response
// number their common fields alike, and so do the two data messages.
constexpr uint32_t key(int field, WireFormatLite::WireType type) { return WireFormatLite::MakeTag(field, type); }
constexpr uint8_t kKeyMagic = key(Request::kMagicFieldNumber, WireFormatLite::WIRETYPE_VARINT);
constexpr uint8_t kKeyType = key(Request::kTypeFieldNumber, WireFormatLite::WIRETYPE_VARINT);
constexpr uint8_t kKeyMessage = key(Request::kMessageFieldNumber, WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
constexpr uint8_t kKeyToken = key(Request::kSessionTokenFieldNumber, WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
constexpr uint8_t kKeyInner = key(ProxyDataRequest::kMessageFieldNumber, WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
constexpr bool sameNumber(int a, int b) { return a == b; }
// One set of keys serves both directions, and DataPayload reads either with the Request numbers,
// so the numbers have to agree.
static_assert(sameNumber(Response::kMagicFieldNumber, Request::kMagicFieldNumber) &&
              sameNumber(Response::kTypeFieldNumber, Request::kTypeFieldNumber) &&
              sameNumber(Response::kMessageFieldNumber, Request::kMessageFieldNumber) &&
              sameNumber(ProxyDataResponse::kMessageFieldNumber, ProxyDataRequest::kMessageFieldNumber));
// Keys are stored as single bytes, which is a complete varint only below 0x80. Field 3,
// length-delimited, gives 3 * 8 + 2 = 26, or 0x1a.
static_assert(kKeyInner < 0x80 && kKeyMessage < 0x80 && kKeyToken < 0x80);

size_t varintSize(size_t v) { return CodedOutputStream::VarintSize64(v); }

uint8_t* putVarint(uint64_t v, uint8_t* o) { return CodedOutputStream::WriteVarint64ToArray(v, o); }

// magic, then the type (both small enough for one-byte numbers after the
// magic's two).
uint8_t* putHeader(uint8_t type, uint8_t* o) {
  *o++ = kKeyMagic;
  // 4242 is 33 * 128 + 18, so it is written as the two bytes 92 21.
  o = putVarint(static_cast<uint32_t>(kMagic), o);
  *o++ = kKeyType;
  *o++ = type;
  return o;
}
// Two keys, two bytes of magic and one byte of type.
constexpr size_t kHeaderSize = 5;

size_t innerSize(size_t n) { return 1 + varintSize(n) + n; }

// The message field around payload[0, n): 1a varint(m) 0a varint(n) P.
uint8_t* putData(const void* payload, size_t n, uint8_t* o) {
  *o++ = kKeyMessage;
  o = putVarint(innerSize(n), o);
  *o++ = kKeyInner;
  o = putVarint(n, o);
  // payload may be null when n is 0, and memcpy must not be given a null pointer even for no
  // bytes. The field is then 1a 02 0a 00.
  if (n) std::memcpy(o, payload, n);
  return o + n;
}

uint8_t* putToken(std::string_view token, uint8_t* o) {
  if (token.empty()) return o;
  *o++ = kKeyToken;
  o = putVarint(token.size(), o);
  std::memcpy(o, token.data(), token.size());
  return o + token.size();
}

size_t tokenSize(size_t len) { return len ? 1 + varintSize(len) + len : 0; }

// Calls f(field, wiretype, varint, bytes, len) for each varint and
// length-delimited field of [p, end) and skips the others. False when the
// bytes are no valid encoding.
template <typename Fn>
bool walk(const uint8_t* p, const uint8_t* end, Fn f) {
  const int size = static_cast<int>(end - p);
  CodedInputStream in(p, size);
  // ReadTag returns 0 at the end of input as well as for a bad tag. Testing the position first
  // means that a 0 inside the loop is an error.
  while (in.CurrentPosition() < size) {
    // The generated parser refuses a tag or a length longer than five
    // bytes; CodedInputStream would read up to ten and cut them to 32 bits.
    const int tagStart = in.CurrentPosition();
    uint32_t tag = in.ReadTag();
    if (in.CurrentPosition() - tagStart > 5) return false;
    if (WireFormatLite::GetTagFieldNumber(tag) == 0) return false;
    const auto field = static_cast<uint32_t>(WireFormatLite::GetTagFieldNumber(tag));
    switch (WireFormatLite::GetTagWireType(tag)) {
      case WireFormatLite::WIRETYPE_VARINT: {
        uint64_t v;
        if (!in.ReadVarint64(&v)) return false;
        f(field, WireFormatLite::WIRETYPE_VARINT, v, nullptr, 0);
        break;
      }
      case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
        uint32_t len;
        const int lenStart = in.CurrentPosition();
        // The length is checked against the bytes left before f sees the pointer, so f never gets
        // a range that runs past end. A length of 10 with 4 bytes left is refused.
        if (!in.ReadVarint32(&len) || in.CurrentPosition() - lenStart > 5 ||
            len > static_cast<uint32_t>(size - in.CurrentPosition())) {
          return false;
        }
        f(field, WireFormatLite::WIRETYPE_LENGTH_DELIMITED, 0, p + in.CurrentPosition(), size_t{len});
        in.Skip(static_cast<int>(len));
        break;
      }
      default:
        // Fixed-width fields and groups are passed over; an end-group tag with no group open fails
        // here.
        if (!WireFormatLite::SkipField(&in, tag)) return false;
    }
  }
  return true;
}

}  // namespace

// For n = 200 the inner part is 1 + 2 + 200 = 203 bytes, and the whole is 5 + 1 + 2 + 203 = 211.
size_t DataResponseSize(size_t n) { return kHeaderSize + 1 + varintSize(innerSize(n)) + innerSize(n); }

size_t DataRequestSize(size_t tokenLen, size_t n) { return DataResponseSize(n) + tokenSize(tokenLen); }

// Around a full datagram and token the envelope adds 5 header bytes, 6 for the message keys and
// lengths and 3 for the token's, 14 in all; the 16 covers them.
static_assert(kMaxTokenInBuffer < kMaxEnvelope - kDatagramSize - 16);

size_t EncodeDataResponse(const void* payload, size_t n, uint8_t* out) {
  uint8_t* o = putHeader(Response::PROXY_DATA, out);
  return static_cast<size_t>(putData(payload, n, o) - out);
}

size_t EncodeDataRequest(std::string_view token, const void* payload, size_t n, uint8_t* out) {
  uint8_t* o = putHeader(Request::PROXY_DATA, out);
  o = putData(payload, n, o);
  return static_cast<size_t>(putToken(token, o) - out);
}

// Leaves the message field out altogether, unlike a data request with n = 0, so DataPayload
// returns false for a keepalive but true with length 0 for an empty datagram.
size_t EncodeKeepaliveRequest(std::string_view token, uint8_t* out) {
  uint8_t* o = putHeader(Request::PROXY_DATA, out);
  return static_cast<size_t>(putToken(token, o) - out);
}

// Each match overwrites the one before, so the last wins. The outputs can be set even when a later
// error makes the result false; use them only on true. The pointer refers into [p, end) and lasts
// as long as that buffer.
bool FindBytes(const uint8_t* p, const uint8_t* end, uint32_t field, const uint8_t** out, size_t* len) {
  bool found = false;
  bool ok = walk(p, end, [&](uint32_t num, int type, uint64_t, const uint8_t* b, size_t n) {
    if (num == field && type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      *out = b;
      *len = n;
      found = true;
    }
  });
  return ok && found;
}

bool FindVarint(const uint8_t* p, const uint8_t* end, uint32_t field, uint64_t* out) {
  bool found = false;
  bool ok = walk(p, end, [&](uint32_t num, int type, uint64_t v, const uint8_t*, size_t) {
    if (num == field && type == WireFormatLite::WIRETYPE_VARINT) {
      *out = v;
      found = true;
    }
  });
  return ok && found;
}

// The payload is not copied: it points into the envelope at p, so the buffer must not be reused
// while the payload is needed.
bool DataPayload(const uint8_t* p, size_t n, const uint8_t** payload, size_t* len) {
  const uint8_t* inner;
  size_t innerLen;
  if (!FindBytes(p, p + n, Request::kMessageFieldNumber, &inner, &innerLen)) return false;
  return FindBytes(inner, inner + innerLen, ProxyDataRequest::kMessageFieldNumber, payload, len);
}

}  // namespace quovel::proto::codec
