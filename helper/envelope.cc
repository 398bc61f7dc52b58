/*
 * Builds the request envelopes and sorts the proxy's responses into outcomes the caller can switch
 * on. Outgoing messages pass through Marshal, except data envelopes, which DataEnvelopeWriter
 * encodes into its own buffer. Both readers check in the same order: the envelope parses, the
 * magic matches, the type is known, and only then is the inner message decoded.
 */
#include "helper/envelope.h"

#include "proto/envelope_codec.h"
#include "proto/readers.h"

namespace quovel::helper::envelope {

using quovel::proto::Request;
using quovel::proto::Response;

const char kDecodeErrorText[] = "proto: cannot parse invalid wire-format data";

Err Marshal(const google::protobuf::MessageLite& msg, std::string* out) {
  out->clear();
  if (!msg.SerializeToString(out)) {
    return Err::New("proto: cannot marshal " + msg.GetTypeName());
  }
  return {};
}

Err Unmarshal(std::string_view bytes, google::protobuf::MessageLite* msg) {
  // The parser clears *msg first, so nothing of an earlier decode remains. It takes the length as
  // an int, so bytes must stay below 2 GiB.
  if (!msg->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Err::New(kDecodeErrorText);
  }
  return {};
}

Request SessionRequest(std::string inner) {
  Request r;
  r.set_magic(quovel::proto::kMagic);
  r.set_type(Request::NEW_SESSION);
  r.set_message(std::move(inner));
  return r;
}

Request DataRequest(std::string inner, std::string_view token) {
  Request r;
  r.set_magic(quovel::proto::kMagic);
  r.set_type(Request::PROXY_DATA);
  r.set_message(std::move(inner));
  // An empty token leaves the field unset, whereas CloseRequest sets it unconditionally.
  if (!token.empty()) r.set_session_token(std::string(token));
  return r;
}

Request KeepaliveRequest(std::string_view token) {
  Request r;
  r.set_magic(quovel::proto::kMagic);
  r.set_type(Request::PROXY_DATA);
  if (!token.empty()) r.set_session_token(std::string(token));
  return r;
}

Request CloseRequest(std::string_view token) {
  Request r;
  r.set_magic(quovel::proto::kMagic);
  r.set_type(Request::CLOSE_SESSION);
  r.set_session_token(std::string(token));
  return r;
}

DataEnvelopeWriter::DataEnvelopeWriter(std::string_view token, size_t maxPayload)
    : token_(token), buf_(quovel::proto::codec::DataRequestSize(token.size(), maxPayload)), maxPayload_(maxPayload) {}

Err DataEnvelopeWriter::Encode(const void* payload, size_t n, std::string_view* out) {
  // buf_ is sized for maxPayload_ bytes, so this check must precede the encoding; n equal to the
  // limit still fits.
  if (n > maxPayload_) {
    *out = {};
    return Err::New("proto: datagram of " + std::to_string(n) + " bytes exceeds the " +
                    std::to_string(maxPayload_) + "-byte limit");
  }
  size_t len = quovel::proto::codec::EncodeDataRequest(token_, payload, n, buf_.data());
  *out = {reinterpret_cast<const char*>(buf_.data()), len};
  return {};
}

Incoming RelayEnvelopeReader::Read(std::string_view datagram) {
  // Type() therefore reads 0 after an undecodable datagram or a wrong magic, not the type of an
  // earlier envelope.
  type_ = 0;
  if (!quovel::proto::ParseResponse(datagram, &resp_)) return Incoming::kUndecodable;
  if (resp_.magic() != quovel::proto::kMagic) return Incoming::kInvalid;
  type_ = quovel::proto::GetType(resp_);
  if (type_ == Response::CLOSE_SESSION) return Incoming::kClose;
  if (type_ != Response::PROXY_DATA) return Incoming::kUnexpected;
  const std::string& msg = resp_.message();
  // Tested before the parse, so an empty message counts as a keepalive and not as data. data_ is
  // left alone here, and Payload() still shows the earlier datagram until the next kData.
  if (msg.empty()) return Incoming::kKeepalive;
  if (!data_.ParseFromString(msg)) return Incoming::kBadInner;
  return Incoming::kData;
}

Answer ReadSessionAnswer(std::string_view datagram, int* type,
                         quovel::proto::NewSessionResponse* session,
                         quovel::proto::ErrorResponse* error) {
  *type = 0;
  Response answer;
  if (!quovel::proto::ParseResponse(datagram, &answer)) return Answer::kUndecodable;
  if (answer.magic() != quovel::proto::kMagic) return Answer::kInvalid;
  *type = quovel::proto::GetType(answer);
  if (*type == Response::NEW_SESSION) {
    if (!session->ParseFromString(answer.message())) return Answer::kBadNewSession;
    return Answer::kNewSession;
  }
  if (*type != Response::ERROR) return Answer::kUnexpected;
  // An Err tests true when it holds a failure, so this branch is the one where decoding failed.
  if (Unmarshal(answer.message(), error)) return Answer::kBadError;
  return Answer::kError;
}

}  // namespace quovel::helper::envelope
