// The envelope codec against the generated code. The input is read as a
// datagram: the codec's reader must find the payload the generated parser
// finds, and refuse what it refuses. The input is also carried as a payload
// (the first byte chooses the token's length): the codec's envelopes must be
// the generated code's bytes, and its reader must find the payload in them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proto/envelope_codec.h"
#include "proto/quovel.pb.h"
#include "proto/wire.h"

namespace {

namespace codec = quovel::proto::codec;

bool generatedPayload(std::string_view bytes, std::string* payload) {
  quovel::proto::Response r;
  if (!r.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())) || !r.has_message()) return false;
  quovel::proto::ProxyDataResponse d;
  if (!d.ParseFromString(r.message()) || !d.has_message()) return false;
  *payload = d.message();
  return true;
}

void checkReader(std::string_view bytes) {
  std::string want;
  bool parsed = generatedPayload(bytes, &want);
  const uint8_t* p = nullptr;
  size_t len = 0;
  bool found = codec::DataPayload(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &p, &len);
  if (found != parsed) std::abort();
  if (found && std::string_view(reinterpret_cast<const char*>(p), len) != want) std::abort();
}

// The codec wrote n bytes into buf, where the size function said `size` and
// the generated code wrote `generated`.
void checkEncoded(const uint8_t* buf, size_t n, size_t size, const std::string& generated) {
  if (n != size) std::abort();
  if (std::string_view(reinterpret_cast<const char*>(buf), n) != generated) std::abort();
  checkReader({reinterpret_cast<const char*>(buf), n});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkReader({reinterpret_cast<const char*>(data), size});
  if (size == 0 || size > quovel::proto::kDatagramSize) return 0;

  const std::string token(data[0] % 160, 't');  // up to two-byte lengths
  const std::string payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  static uint8_t buf[codec::kMaxEnvelope];

  quovel::proto::ProxyDataRequest inner;
  inner.set_message(payload);
  quovel::proto::Request req;
  req.set_magic(quovel::proto::kMagic);
  req.set_type(quovel::proto::Request::PROXY_DATA);
  req.set_message(inner.SerializeAsString());
  if (!token.empty()) req.set_session_token(token);
  checkEncoded(buf, codec::EncodeDataRequest(token, payload.data(), payload.size(), buf),
               codec::DataRequestSize(token.size(), payload.size()), req.SerializeAsString());

  quovel::proto::ProxyDataResponse out;
  out.set_message(payload);
  quovel::proto::Response resp;
  resp.set_magic(quovel::proto::kMagic);
  resp.set_type(quovel::proto::Response::PROXY_DATA);
  resp.set_message(out.SerializeAsString());
  checkEncoded(buf, codec::EncodeDataResponse(payload.data(), payload.size(), buf),
               codec::DataResponseSize(payload.size()), resp.SerializeAsString());
  return 0;
}
