#include "helper/envelope.h"

#include <google/protobuf/io/coded_stream.h>

#include <cstring>

#include "proto/readers.h"

namespace helper::envelope {

using google::protobuf::io::CodedOutputStream;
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

namespace {

// 08 92 21 (magic 4242) 10 01 (type PROXY_DATA).
constexpr uint8_t kDataHeader[] = {0x08, 0x92, 0x21, 0x10, 0x01};
constexpr uint8_t kTagRequestMessage = 0x1a;  // Request.message, length-delimited
constexpr uint8_t kTagRequestToken = 0x22;    // Request.session_token
constexpr uint8_t kTagInnerMessage = 0x0a;    // ProxyDataRequest.message
constexpr size_t kMaxVarint32 = 5;
// Room in front of the inner encoding for the envelope's header and the key
// and length of its message field.
constexpr size_t kHeadroom = sizeof kDataHeader + 1 + kMaxVarint32;

size_t varintSize(size_t v) { return CodedOutputStream::VarintSize32(static_cast<uint32_t>(v)); }

}  // namespace

DataEnvelopeWriter::DataEnvelopeWriter(std::string_view token, size_t maxPayload)
    : maxPayload_(maxPayload) {
  if (!token.empty()) {
    tokenField_.push_back(static_cast<char>(kTagRequestToken));
    uint8_t len[kMaxVarint32];
    uint8_t* end = CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(token.size()), len);
    tokenField_.append(reinterpret_cast<const char*>(len), static_cast<size_t>(end - len));
    tokenField_.append(token);
  }
  buf_.resize(kHeadroom + 1 + kMaxVarint32 + maxPayload_ + tokenField_.size());
}

Err DataEnvelopeWriter::EncodeInner(const void* payload, size_t n) {
  if (n > maxPayload_) {
    innerLen_ = 0;
    return Err::New("proto: datagram of " + std::to_string(n) + " bytes exceeds the " +
                    std::to_string(maxPayload_) + "-byte limit");
  }
  uint8_t* p = buf_.data() + kHeadroom;
  *p++ = kTagInnerMessage;
  p = CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(n), p);
  if (n) std::memcpy(p, payload, n);
  p += n;
  innerLen_ = static_cast<size_t>(p - (buf_.data() + kHeadroom));
  return {};
}

std::string_view DataEnvelopeWriter::EncodeEnvelope() {
  uint8_t* inner = buf_.data() + kHeadroom;
  size_t begin = kHeadroom - sizeof kDataHeader - 1 - varintSize(innerLen_);
  uint8_t* p = buf_.data() + begin;
  std::memcpy(p, kDataHeader, sizeof kDataHeader);
  p += sizeof kDataHeader;
  *p++ = kTagRequestMessage;
  p = CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(innerLen_), p);
  // p now meets the inner encoding; the token field follows it.
  uint8_t* end = inner + innerLen_;
  if (!tokenField_.empty()) {
    std::memcpy(end, tokenField_.data(), tokenField_.size());
    end += tokenField_.size();
  }
  return {reinterpret_cast<const char*>(buf_.data() + begin), static_cast<size_t>(end - (buf_.data() + begin))};
}

Incoming RelayEnvelopeReader::Read(std::string_view datagram) {
  type_ = 0;
  if (!quovel::proto::ParseResponse(datagram, &resp_)) return Incoming::kUndecodable;
  if (resp_.magic() != quovel::proto::kMagic) return Incoming::kInvalid;
  type_ = quovel::proto::GetType(resp_);
  if (type_ == Response::CLOSE_SESSION) return Incoming::kClose;
  if (type_ != Response::PROXY_DATA) return Incoming::kUnexpected;
  const std::string& msg = resp_.message();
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
  if (Unmarshal(answer.message(), error)) return Answer::kBadError;
  return Answer::kError;
}

}  // namespace helper::envelope
