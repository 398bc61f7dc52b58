// The datagram envelopes exchanged with the proxy server: every datagram on
// serverConn is one Request (to the proxy) or one Response (from it), each
// carrying the magic number 4242, with no other framing.
//
// The generated message code builds the envelopes that go out rarely (the
// session request, the keepalive, the close). Data envelopes go out once per
// datagram from mosh-server, so DataEnvelopeWriter encodes them with
// proto/envelope_codec into a buffer made once, byte for byte as the
// generated code would, without touching the heap; RelayEnvelopeReader decodes the proxy's envelopes into message
// objects that are reused from one datagram to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "base/error.h"
#include "proto/quovel.pb.h"
#include "proto/wire.h"

namespace quovel::helper::envelope {


// The text of a decoding failure (the decoder gives none of its own).
extern const char kDecodeErrorText[];

// Encodes a message; fails only when the encoder refuses it.
Err Marshal(const google::protobuf::MessageLite& msg, std::string* out);
// Decodes bytes into a fresh message; the error carries kDecodeErrorText.
Err Unmarshal(std::string_view bytes, google::protobuf::MessageLite* msg);

// The session request: NEW_SESSION written although it is the zero value,
// `inner` (the encoding of an empty NewSessionRequest) as the message, no
// token.
quovel::proto::Request SessionRequest(std::string inner);
// A data envelope around `inner`, the encoding of a ProxyDataRequest.
quovel::proto::Request DataRequest(std::string inner, std::string_view token);
// The keepalive envelope: PROXY_DATA without a message.
quovel::proto::Request KeepaliveRequest(std::string_view token);
// The close envelope: CLOSE_SESSION with the token.
quovel::proto::Request CloseRequest(std::string_view token);

// Encodes data envelopes for one token into a buffer made once. The bytes
// equal those of Marshal(DataRequest(Marshal(ProxyDataRequest{payload}),
// token)).
class DataEnvelopeWriter {
 public:
  explicit DataEnvelopeWriter(std::string_view token, size_t maxPayload = quovel::proto::kDatagramSize);

  // The data envelope whose ProxyDataRequest holds payload[0, n) (present
  // also when n is 0), in *out until the next call. Fails when n exceeds
  // maxPayload.
  Err Encode(const void* payload, size_t n, std::string_view* out);

 private:
  std::string token_;
  std::vector<uint8_t> buf_;
  size_t maxPayload_;
};

// What one datagram read from the proxy server during the relay turned out
// to be.
enum class Incoming {
  kUndecodable,  // not a Response
  kInvalid,      // magic absent or not 4242
  kClose,        // CLOSE_SESSION
  kUnexpected,   // any type but PROXY_DATA and CLOSE_SESSION (Type() tells)
  kKeepalive,    // PROXY_DATA with an absent or empty message
  kBadInner,     // PROXY_DATA whose message is no ProxyDataResponse
  kData,         // PROXY_DATA carrying Payload() (possibly empty)
};

// Decodes the proxy's envelopes during the relay, reusing its messages.
class RelayEnvelopeReader {
 public:
  Incoming Read(std::string_view datagram);
  // The type number of the last envelope that decoded.
  int Type() const { return type_; }
  // The datagram for mosh-server after kData.
  const std::string& Payload() const { return data_.message(); }

 private:
  quovel::proto::Response resp_;
  quovel::proto::ProxyDataResponse data_;
  int type_ = 0;
};

// What the one datagram that answers the session request turned out to be.
enum class Answer {
  kUndecodable,    // not a Response
  kInvalid,        // magic absent or not 4242
  kNewSession,     // NEW_SESSION carrying a NewSessionResponse
  kBadNewSession,  // NEW_SESSION whose message is no NewSessionResponse
  kUnexpected,     // any type but NEW_SESSION and ERROR (*type tells)
  kError,          // ERROR (or no type) carrying an ErrorResponse
  kBadError,       // ERROR whose message is no ErrorResponse
};

// Decodes the answer to the session request. Sets *type to the envelope's
// type number once it has decoded, and fills *session (kNewSession) or
// *error (kError).
Answer ReadSessionAnswer(std::string_view datagram, int* type,
                         quovel::proto::NewSessionResponse* session,
                         quovel::proto::ErrorResponse* error);

}  // namespace quovel::helper::envelope
