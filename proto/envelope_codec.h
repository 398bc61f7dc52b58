// The datagram envelopes written and read without message objects: the
// encoders of the envelopes that go out once per datagram (or once per
// keepalive), the fixed bytes of the session request, and a reader that
// finds single fields of an encoding in place. quovel, quovel-proxy and the
// benchmarks write their per-datagram envelopes here; the bytes are those the
// generated code writes for the same message (the tests hold both to byte
// tables). Nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proto/wire.h"

namespace quovel::proto::codec {

// quovel's session request: NEW_SESSION written although it is the zero
// value, and the encoding of an empty NewSessionRequest as the message.
inline constexpr std::string_view kSessionRequest{"\x08\x92\x21\x10\x00\x1a\x00", 7};

// The length of the PROXY_DATA Response that carries n bytes.
size_t DataResponseSize(size_t n);
// The length of the PROXY_DATA Request that carries n bytes with a token of
// tokenLen bytes (no token field when tokenLen is 0).
size_t DataRequestSize(size_t tokenLen, size_t n);

// A buffer of this size holds the data envelope of a datagram of up to
// kDatagramSize bytes with a token of up to kMaxTokenInBuffer bytes.
inline constexpr size_t kMaxEnvelope = 4096;
inline constexpr size_t kMaxTokenInBuffer = 2000;

// Proxy to quovel: writes the PROXY_DATA Response carrying payload[0, n)
// (the message field present also when n is 0) into out, which has room for
// DataResponseSize(n) bytes, and returns that length.
size_t EncodeDataResponse(const void* payload, size_t n, uint8_t* out);
// quovel to proxy: the PROXY_DATA Request carrying payload[0, n), followed by
// the token field when token is not empty; out has room for
// DataRequestSize(token.size(), n) bytes.
size_t EncodeDataRequest(std::string_view token, const void* payload, size_t n, uint8_t* out);
// quovel's keepalive: PROXY_DATA without a message, with the token field
// when token is not empty. out has room for DataRequestSize(token.size(), 0).
size_t EncodeKeepaliveRequest(std::string_view token, uint8_t* out);

// The last occurrence of the length-delimited field `field` in the encoding
// [p, end). False when the field is absent or the bytes are no valid
// encoding.
bool FindBytes(const uint8_t* p, const uint8_t* end, uint32_t field, const uint8_t** out, size_t* len);
// The last occurrence of the varint field `field`; false when absent or when
// the bytes are no valid encoding.
bool FindVarint(const uint8_t* p, const uint8_t* end, uint32_t field, uint64_t* out);

// The carried datagram of a PROXY_DATA envelope (either direction): field 1
// of the message field. False when there is none (a keepalive, a close, or
// anything else). Neither magic nor type is checked.
bool DataPayload(const uint8_t* p, size_t n, const uint8_t** payload, size_t* len);

}  // namespace quovel::proto::codec
