/*
 * Writes and reads protobuf wire format by hand, straight into and out of the caller's buffers.
 * The encoders chain PutData and PutToken, each returning the position after its last byte; the
 * readers go through Walk, which passes each field to a callback. The encoders check no bounds, so
 * the output buffer must have room for the whole envelope. Found payloads point into the input and
 * live as long as it does.
 */
#include "bench/envelope_codec.h"

#include <cstring>

namespace bench::envelope {

namespace {

// 08 92 21: magic 4242.
constexpr uint8_t kMagic[] = {0x08, 0x92, 0x21};

// Seven bits per byte, lowest first, with the top bit set while more follow: 4242 gives 0x92, then
// 4242 >> 7 = 33 = 0x21. A 64-bit value takes up to 10 bytes.
size_t PutVarint(uint8_t* p, uint64_t v) {
  size_t i = 0;
  while (v >= 0x80) {
    p[i++] = uint8_t(v | 0x80);
    v >>= 7;
  }
  p[i++] = uint8_t(v);
  return i;
}

// Has to agree with PutVarint, since PutData writes an outer length before the inner one exists:
// 127 takes 1 byte, 128 takes 2.
size_t VarintLen(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

bool GetVarint(const uint8_t*& p, const uint8_t* end, uint64_t* v) {
  *v = 0;
  // Stops after 10 bytes, so an endless varint fails just as a truncated one does.
  for (int shift = 0; p < end && shift < 64; shift += 7) {
    uint8_t b = *p++;
    *v |= uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// Walks the fields of a message; `f(number, wiretype, varint, bytes, len)`
// sees each varint and length-delimited field. False on anything else.
template <typename Fn>
bool Walk(const uint8_t* p, const uint8_t* end, Fn f) {
  while (p < end) {
    uint64_t key, v;
    if (!GetVarint(p, end, &key)) return false;
    // The low three bits are the wire type, the rest the field number: 0x1a is type 2, field 3.
    switch (key & 7) {
      case 0:
        if (!GetVarint(p, end, &v)) return false;
        f(uint32_t(key >> 3), 0, v, nullptr, 0);
        break;
      case 2:
        // The length is compared with the bytes left before p moves, so p cannot pass end.
        if (!GetVarint(p, end, &v) || v > uint64_t(end - p)) return false;
        f(uint32_t(key >> 3), 2, 0, p, size_t(v));
        p += v;
        break;
      default:
        return false;
    }
  }
  return true;
}

// 08 92 21 10 <type> 1a varint(m) 0a varint(n) P
uint8_t* PutData(uint8_t type, const void* payload, size_t n, uint8_t* o) {
  std::memcpy(o, kMagic, 3);
  o += 3;
  *o++ = 0x10;
  *o++ = type;
  *o++ = 0x1a;
  // Counts the inner tag, its length and the payload: for n = 200 that is 1 + 2 + 200 = 203.
  o += PutVarint(o, 1 + VarintLen(n) + n);
  *o++ = 0x0a;
  o += PutVarint(o, n);
  // An empty payload may be a null pointer, which memcpy must not be given.
  if (n) std::memcpy(o, payload, n);
  return o + n;
}

uint8_t* PutToken(std::string_view token, uint8_t* o) {
  *o++ = 0x22;
  o += PutVarint(o, token.size());
  std::memcpy(o, token.data(), token.size());
  return o + token.size();
}

}  // namespace

// When the field repeats, the last one wins. *out and *len count only on true, as a later parse
// error can follow a match.
bool FindBytes(const uint8_t* p, const uint8_t* end, uint32_t field, const uint8_t** out, size_t* len) {
  bool found = false;
  bool ok = Walk(p, end, [&](uint32_t num, int type, uint64_t, const uint8_t* b, size_t n) {
    if (num == field && type == 2) {
      *out = b;
      *len = n;
      found = true;
    }
  });
  return ok && found;
}

bool FindVarint(const uint8_t* p, const uint8_t* end, uint32_t field, uint64_t* out) {
  bool found = false;
  bool ok = Walk(p, end, [&](uint32_t num, int type, uint64_t v, const uint8_t*, size_t) {
    if (num == field && type == 0) {
      *out = v;
      found = true;
    }
  });
  return ok && found;
}

size_t EncodeDataResponse(const void* payload, size_t n, uint8_t* out) {
  return size_t(PutData(0x02, payload, n, out) - out);  // Response.PROXY_DATA
}

size_t EncodeDataRequest(std::string_view token, const void* payload, size_t n, uint8_t* out) {
  uint8_t* o = PutData(0x01, payload, n, out);  // Request.PROXY_DATA
  return size_t(PutToken(token, o) - out);
}

size_t EncodeKeepaliveRequest(std::string_view token, uint8_t* out) {
  uint8_t* o = out;
  std::memcpy(o, kMagic, 3);
  o += 3;
  *o++ = 0x10;
  *o++ = 0x01;
  return size_t(PutToken(token, o) - out);
}

// The length is given because the bytes contain zeros; without it the string would end after 4 of
// the 7.
std::string NewSessionRequest() {
  // magic, type NEW_SESSION (0, written), message: the empty NewSessionRequest.
  return std::string("\x08\x92\x21\x10\x00\x1a\x00", 7);
}

// A keepalive fails at the first lookup, having no field 3; a session request fails at the second,
// its field 3 being empty. A data envelope with n = 0 succeeds with *len 0.
bool DataPayload(const uint8_t* p, size_t n, const uint8_t** payload, size_t* len) {
  const uint8_t* inner;
  size_t innerLen;
  if (!FindBytes(p, p + n, 3, &inner, &innerLen)) return false;
  return FindBytes(inner, inner + innerLen, 1, payload, len);
}

}  // namespace bench::envelope
