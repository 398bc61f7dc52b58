// The envelope codec against the generated code: every envelope it writes has
// the bytes the generated code writes for the same message, its field reader
// finds what the generated parser finds (and refuses what it refuses), and
// neither side touches the heap.
#include "proto/envelope_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "proto/quovel.pb.h"
#include "proto/wire.h"
#include "tests/support/heap_count.h"
#include "tests/support/hex.h"

namespace {

namespace codec = quovel::proto::codec;
using quovel::proto::ProxyDataRequest;
using quovel::proto::ProxyDataResponse;
using quovel::proto::Request;
using quovel::proto::Response;
using quovel::test::Hex;
using quovel::test::Unhex;

// The result points into the caller's string, so that string must outlive every use of the
// pointer.
const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The buffer gets exactly the size DataRequestSize predicts, and the encoder's return value must
// equal it. The final resize keeps only what the encoder reported, so a wrong count also shows up
// in the byte comparison.
std::string dataRequest(std::string_view token, std::string_view payload) {
  std::string out(codec::DataRequestSize(token.size(), payload.size()), '\0');
  size_t n = codec::EncodeDataRequest(token, payload.data(), payload.size(), reinterpret_cast<uint8_t*>(out.data()));
  EXPECT_EQ(n, out.size()) << "DataRequestSize";
  out.resize(n);
  return out;
}

std::string dataResponse(std::string_view payload) {
  std::string out(codec::DataResponseSize(payload.size()), '\0');
  size_t n = codec::EncodeDataResponse(payload.data(), payload.size(), reinterpret_cast<uint8_t*>(out.data()));
  EXPECT_EQ(n, out.size()) << "DataResponseSize";
  out.resize(n);
  return out;
}

// DataRequestSize for an empty payload serves as room enough, not as the exact size: a keepalive
// has no message field at all, while an empty payload still costs the four bytes 1a 02 0a 00.
// Hence the resize to the returned length and no size check.
std::string keepalive(std::string_view token) {
  std::string out(codec::DataRequestSize(token.size(), 0), '\0');
  out.resize(codec::EncodeKeepaliveRequest(token, reinterpret_cast<uint8_t*>(out.data())));
  return out;
}

// A null payload and an empty one differ: null leaves the message field unset, which is a
// keepalive, while an empty string is wrapped in an inner message and set. An empty token leaves
// the token field unset.
std::string generatedRequest(std::string_view token, const std::string* payload) {
  Request r;
  r.set_magic(quovel::proto::kMagic);
  r.set_type(Request::PROXY_DATA);
  if (payload) {
    ProxyDataRequest d;
    d.set_message(*payload);
    r.set_message(d.SerializeAsString());
  }
  if (!token.empty()) r.set_session_token(std::string(token));
  return r.SerializeAsString();
}

std::string generatedResponse(const std::string& payload) {
  ProxyDataResponse d;
  d.set_message(payload);
  Response r;
  r.set_magic(quovel::proto::kMagic);
  r.set_type(Response::PROXY_DATA);
  r.set_message(d.SerializeAsString());
  return r.SerializeAsString();
}

TEST(EnvelopeCodec, SessionRequestIsTheSchemaEncoding) {
  Request r;
  r.set_magic(quovel::proto::kMagic);
  r.set_type(Request::NEW_SESSION);
  r.set_message(quovel::proto::NewSessionRequest().SerializeAsString());
  EXPECT_EQ(Hex(codec::kSessionRequest), Hex(r.SerializeAsString()));
}

TEST(EnvelopeCodec, EncodersMatchGeneratedCode) {
  // A fixed seed gives the same payload bytes on every run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  const std::string tokens[] = {"", "t", "1234.abcdef", std::string(127, 'x'), std::string(128, 'x'),
                                std::string(codec::kMaxTokenInBuffer, 'y')};
  // Around every change of a length varint's size, up to three-byte lengths.
  const size_t sizes[] = {0, 1, 3, 122, 123, 124, 125, 126, 127, 128, 2037, 2048, 16377, 16378, 16380, 16383, 16384, 20000};
  for (const std::string& token : tokens) {
    EXPECT_EQ(Hex(keepalive(token)), Hex(generatedRequest(token, nullptr))) << "keepalive, token " << token.size();
    // The inner message adds its own tag and length to the payload, so the outer length grows
    // earlier than the payload's. A payload of 125 makes an inner message of 1+1+125 = 127 bytes,
    // whose length fits one byte; 126 makes 128, which needs two. Likewise 16380 gives 16383 and
    // 16383 gives 16386, which takes three.
    for (size_t n : sizes) {
      std::string payload(n, '\0');
      for (char& c : payload) c = static_cast<char>(rng());
      EXPECT_EQ(Hex(dataRequest(token, payload)), Hex(generatedRequest(token, &payload)))
          << "request, payload " << n << " token " << token.size();
      // Responses carry no token, so one pass over the sizes is enough for them.
      if (token.empty()) {
        EXPECT_EQ(Hex(dataResponse(payload)), Hex(generatedResponse(payload))) << "response, payload " << n;
      }
    }
  }
  // The longest token together with a full datagram must still fit a buffer of kMaxEnvelope bytes.
  EXPECT_LE(codec::DataRequestSize(codec::kMaxTokenInBuffer, quovel::proto::kDatagramSize), codec::kMaxEnvelope);
}

// What the generated parser makes of a datagram: the carried payload of a
// PROXY_DATA envelope, if any (type and magic aside, as DataPayload does).
bool generatedPayload(const std::string& bytes, std::string* payload) {
  // Requests are parsed as a Response too. This works because magic, type and message have the
  // same tags in both (08, 10 and 1a), as the request cases in the table below show.
  Response r;
  if (!r.ParseFromString(bytes) || !r.has_message()) return false;
  ProxyDataResponse d;
  // Presence decides here, not length: 1a 00 has a message field but no inner payload and yields
  // false, while 1a 02 0a 00 yields true with an empty payload.
  if (!d.ParseFromString(r.message()) || !d.has_message()) return false;
  *payload = d.message();
  return true;
}

TEST(EnvelopeCodec, ReaderFindsWhatTheParserFinds) {
  // Reading the first case by hand: 08 is field 1 as a varint, and 92 21 is 0x12 + (0x21 << 7) =
  // 18 + 4224 = 4242, the magic. 10 02 is the type, 1a 05 opens a five-byte message, and 0a 03
  // inside it opens the three bytes of "abc".
  struct Case {
    const char* name;
    std::string bytes;
    const char* payload;  // null: none
  } cases[] = {
      {"response abc", Unhex("08 92 21 10 02 1a 05 0a 03 61 62 63"), "abc"},
      {"request abc with token", Unhex("08 92 21 10 01 1a 05 0a 03 61 62 63 22 03 74 6f 6b"), "abc"},
      {"empty payload", Unhex("08 92 21 10 02 1a 02 0a 00"), ""},
      {"keepalive", Unhex("08 92 21 10 01 22 01 74"), nullptr},
      {"empty message field", Unhex("08 92 21 10 02 1a 00"), nullptr},
      {"message without inner payload", Unhex("08 92 21 10 02 1a 02 12 00"), nullptr},
      {"fields out of order", Unhex("10 02 1a 05 0a 03 61 62 63 08 92 21"), "abc"},
      {"last message field wins", Unhex("1a 03 0a 01 61 1a 03 0a 01 62"), "b"},
      {"last inner field wins", Unhex("1a 06 0a 01 61 0a 01 62"), "b"},
      {"fixed32 and fixed64 fields skipped",
       Unhex("0d 01 02 03 04 11 01 02 03 04 05 06 07 08 1a 05 0a 03 61 62 63"), "abc"},
      {"group skipped", Unhex("2b 08 01 2c 1a 05 0a 03 61 62 63"), "abc"},
      {"message field as varint", Unhex("18 05"), nullptr},
      {"empty datagram", "", nullptr},
      {"length past the end", Unhex("1a 05 0a 03 61"), nullptr},
      {"inner length past the end", Unhex("1a 02 0a 05"), nullptr},
      {"truncated varint after the data", Unhex("1a 05 0a 03 61 62 63 08 92"), nullptr},
      {"field number 0", Unhex("02 00 1a 05 0a 03 61 62 63"), nullptr},
      {"end group without a start", Unhex("1a 05 0a 03 61 62 63 0c"), nullptr},
      {"wire type 6", Unhex("1a 05 0a 03 61 62 63 0e"), nullptr},
      // Tags and lengths of more than five bytes: what CodedInputStream
      // would cut to 32 bits, the generated parser refuses (found by the
      // fuzzer).
      {"six-byte tag in the inner message", Unhex("1a 0a 0a 01 61 88 f9 f7 f7 f7 08 08"), nullptr},
      {"five-byte tag", Unhex("1a 09 0a 01 61 88 f9 f7 f7 07 08"), "a"},
      {"six-byte tag", Unhex("88 80 80 80 80 00 01 1a 03 0a 01 61"), nullptr},
      {"six-byte length", Unhex("1a 83 80 80 80 80 00 0a 01 61"), nullptr},
      {"five-byte length", Unhex("1a 83 80 80 80 00 0a 01 61"), "a"},
  };
  for (const Case& c : cases) {
    const uint8_t* p = nullptr;
    size_t len = 0;
    bool found = codec::DataPayload(u8(c.bytes), c.bytes.size(), &p, &len);
    std::string want;
    // The table is checked against the generated parser first, so a wrong expectation is reported
    // as such and not blamed on the reader. Only presence is compared here; the payload's text is
    // checked against the table further down.
    EXPECT_EQ(generatedPayload(c.bytes, &want), c.payload != nullptr) << c.name << ": the table disagrees with the parser";
    ASSERT_EQ(found, c.payload != nullptr) << c.name;
    if (found) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), len), c.payload) << c.name;
    }
  }
}

// Finding a field means walking the whole range. The last occurrence counts, so 10 02 10 07 10 03
// yields 3, and damage after a good field voids it: in 10 02 1a 09 the type is readable, but the
// nine bytes announced next are not there.
TEST(EnvelopeCodec, ReaderVarintsAndTheLastOccurrence) {
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t field;
    bool found;
    // Compared only when the field is expected to be found. In the ten-byte case nine bytes carry
    // 63 bits and the final 01 sets the top one, giving all ones.
    uint64_t want;
  } cases[] = {
      {"magic", Unhex("08 92 21 10 02"), 1, true, 4242},
      {"type", Unhex("08 92 21 10 02"), 2, true, 2},
      {"type absent", Unhex("08 92 21"), 2, false, 0},
      {"last type wins", Unhex("10 02 10 07 10 03"), 2, true, 3},
      {"type as bytes is no varint", Unhex("12 01 02"), 2, false, 0},
      {"ten-byte varint", Unhex("10 ff ff ff ff ff ff ff ff ff 01"), 2, true, ~uint64_t{0}},
      {"eleven-byte varint", Unhex("10 ff ff ff ff ff ff ff ff ff ff 01"), 2, false, 0},
      {"valid field before garbage", Unhex("10 02 1a 09"), 2, false, 0},
  };
  for (const Case& c : cases) {
    uint64_t v = 0;
    EXPECT_EQ(codec::FindVarint(u8(c.bytes), u8(c.bytes) + c.bytes.size(), c.field, &v), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(v, c.want) << c.name;
    }
  }
  std::string req = dataRequest("1234.abc", "xyz");
  const uint8_t* tok = nullptr;
  size_t len = 0;
  // The token follows the message field in the encoded request, so the search has to step over the
  // payload to reach it.
  ASSERT_TRUE(codec::FindBytes(u8(req), u8(req) + req.size(), Request::kSessionTokenFieldNumber, &tok, &len));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(tok), len), "1234.abc");
}

// Damaged envelopes (bytes changed, cut, or appended): the reader and the
// generated parser agree on every one.
TEST(EnvelopeCodec, ReaderAgreesWithTheParserOnDamagedEnvelopes) {
  std::mt19937 rng(4242);
  // The last seed adds a fixed32 field and a group, which the encoders' own output lacks, so that
  // damage also hits the skipping of those.
  const std::string seeds[] = {dataResponse("abc"), dataRequest("60001.tok", std::string(300, 'p')),
                               dataResponse(""), keepalive("t"),
                               Unhex("0d 01 02 03 04 2b 08 01 2c 1a 05 0a 03 61 62 63")};
  int withPayload = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string b = seeds[rng() % std::size(seeds)];
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 3) {
        case 0:
          // An earlier cut may have left nothing, and the modulo needs a size above zero.
          if (!b.empty()) b[rng() % b.size()] = static_cast<char>(rng());
          break;
        case 1:
          // The new length runs from 0 to the current size, both included; the added one also
          // keeps the modulus above zero for an empty string.
          b.resize(rng() % (b.size() + 1));
          break;
        default:
          b.push_back(static_cast<char>(rng()));
      }
    }
    std::string want;
    bool parsed = generatedPayload(b, &want);
    const uint8_t* p = nullptr;
    size_t len = 0;
    bool found = codec::DataPayload(u8(b), b.size(), &p, &len);
    // Stops at the first disagreement and prints the damaged bytes, ready to be added to the table
    // above.
    ASSERT_EQ(found, parsed) << Hex(b);
    if (found) {
      ASSERT_EQ(std::string(reinterpret_cast<const char*>(p), len), want) << Hex(b);
      ++withPayload;
    }
  }
  // If nearly every damaged envelope were refused, both sides would agree without a payload ever
  // being compared.
  EXPECT_GT(withPayload, 1000) << "the damage left too few envelopes to compare";
}

TEST(EnvelopeCodec, NoHeapAllocation) {
  const std::string token = "60001.0123456789abcdef";
  std::string payload(1200, 'q');
  uint8_t buf[codec::kMaxEnvelope];
  size_t total = 0;
  // The strings and the buffer exist before counting starts, so only the codec calls in the loop
  // can add to the count.
  long before = quovel::test::HeapAllocations();
  quovel::test::CountHeapOnThisThread(true);
  for (int i = 0; i < 100; ++i) {
    // Request payloads shrink from 1200 to 1101 bytes while response payloads grow from 0 to 99,
    // all through the same buffer.
    size_t n = codec::EncodeDataRequest(token, payload.data(), payload.size() - static_cast<size_t>(i), buf);
    const uint8_t* p;
    size_t len;
    if (codec::DataPayload(buf, n, &p, &len)) total += len;
    n = codec::EncodeDataResponse(payload.data(), static_cast<size_t>(i), buf);
    if (codec::DataPayload(buf, n, &p, &len)) total += len;
    total += codec::EncodeKeepaliveRequest(token, buf);
  }
  // Must be read before the Response below, whose allocation is deliberate.
  long during = quovel::test::HeapAllocations() - before;
  Response seen;  // the counter does see this thread
  // 1200 bytes are too many for a string's inline storage, so this has to allocate. Without it, a
  // counter that never counted would pass the zero check.
  seen.set_message(payload);
  // Counting ends before the expectations, so whatever the test framework allocates stays out of
  // the numbers.
  quovel::test::CountHeapOnThisThread(false);
  EXPECT_EQ(during, 0);
  EXPECT_GT(quovel::test::HeapAllocations() - before, during) << "the counter missed an allocation";
  EXPECT_GT(total, 0u);
}

}  // namespace
