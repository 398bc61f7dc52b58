// One datagram from the proxy server during the relay: what handleProtoSocket
// decides for it (pass a datagram on, keepalive, stop with a diagnostic).
// The same reader is reused across inputs, as the relay reuses it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "helper/envelope.h"
#include "proto/readers.h"
#include "proto/wire.h"

using quovel::helper::envelope::Incoming;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The relay reads into a 2048-byte buffer: a longer datagram is cut.
  if (size > quovel::proto::kDatagramSize) size = quovel::proto::kDatagramSize;
  static quovel::helper::envelope::RelayEnvelopeReader reader;
  std::string_view dgram(reinterpret_cast<const char*>(data), size);
  Incoming what = reader.Read(dgram);
  switch (what) {
    case Incoming::kData:
      // A datagram for mosh-server is a part of what arrived.
      if (reader.Payload().size() + 7 > size) std::abort();
      break;
    case Incoming::kUnexpected:
    case Incoming::kClose:
    case Incoming::kKeepalive:
    case Incoming::kBadInner:
      // The diagnostic prints the type, named or as its number.
      if (quovel::proto::ResponseTypeText(reader.Type()).empty()) std::abort();
      break;
    case Incoming::kUndecodable:
    case Incoming::kInvalid:
      break;
  }
  return 0;
}
