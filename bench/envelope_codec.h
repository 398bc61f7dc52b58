// The datagram envelopes as the benchmarks write and read them, without
// protobuf objects on the per-datagram path: the proxy role of the relay
// benchmark (Responses out, Requests in) and the quovel sides of the proxy
// benchmark (Requests out, Responses in). The bytes are the ones quovel and
// quovel-proxy write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bench::envelope {

// Room for any envelope the benchmarks write.
constexpr size_t kMaxEnvelope = 4096;

// Finds the length-delimited field `field` of a message; false when it is
// absent or the bytes do not parse.
bool FindBytes(const uint8_t* p, const uint8_t* end, uint32_t field, const uint8_t** out, size_t* len);
// The varint field `field`; false when absent or unparseable.
bool FindVarint(const uint8_t* p, const uint8_t* end, uint32_t field, uint64_t* out);

// Proxy to quovel: the PROXY_DATA Response carrying n bytes.
size_t EncodeDataResponse(const void* payload, size_t n, uint8_t* out);
// quovel to proxy: the PROXY_DATA Request carrying n bytes, with the token
// after the message, as quovel writes it.
size_t EncodeDataRequest(std::string_view token, const void* payload, size_t n, uint8_t* out);
// quovel's keepalive: a PROXY_DATA Request with the token and no message.
size_t EncodeKeepaliveRequest(std::string_view token, uint8_t* out);
// quovel's session request: NEW_SESSION carrying an empty NewSessionRequest.
std::string NewSessionRequest();

// The carried datagram of a PROXY_DATA envelope (either direction): the
// message field's inner field 1. False when there is none (a keepalive, a
// close, or anything else).
bool DataPayload(const uint8_t* p, size_t n, const uint8_t** payload, size_t* len);

}  // namespace bench::envelope
