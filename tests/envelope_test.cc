// The bytes of every envelope the program sends, and what the relay makes of
// every kind of envelope the proxy server may send.
#include "helper/envelope.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "proto/envelope_codec.h"
#include "proto/wire.h"
#include "tests/support/hex.h"
#include "tests/support/response_envelopes.h"

namespace {

using quovel::helper::envelope::DataEnvelopeWriter;
using quovel::helper::envelope::Incoming;
using quovel::helper::envelope::Marshal;
using quovel::test::Hex;
using quovel::test::Unhex;

// Pins the envelope bytes by comparing independent encoders with each other and with literal hex,
// then feeds hand-made datagrams to the reader and checks how each is classified. The small
// helpers turn each encoder's result into an owned string, so the tests can compare plain hex.
// Writers and readers are deliberately reused from one case to the next, because state carried
// over from an earlier envelope would show up as wrong bytes or a wrong payload.
std::string marshal(const google::protobuf::MessageLite& m) {
  std::string out;
  // An empty error converts to false. A failure is recorded but does not stop the test, so the
  // caller still gets whatever is in `out`.
  EXPECT_FALSE(Marshal(m, &out));
  return out;
}

// The data envelope as the generated code encodes it.
std::string generatedData(std::string_view payload, std::string_view token) {
  // The envelope is built in two layers: the inner message is serialized first and its bytes
  // become a field of the outer one. The message is set even for an empty payload, which is why
  // that case still carries 0a 00.
  quovel::proto::ProxyDataRequest inner;
  inner.set_message(std::string(payload));
  return marshal(quovel::helper::envelope::DataRequest(marshal(inner), token));
}

// Returns a copy, so a result stays valid when the same writer encodes again, whatever storage the
// view points into.
std::string writerData(DataEnvelopeWriter& w, std::string_view payload) {
  std::string_view out;
  EXPECT_FALSE(w.Encode(payload.data(), payload.size(), &out));
  return std::string(out);
}

// The codec's encoding of the same envelope (proto/envelope_codec), where it
// has one.
std::string codecData(std::string_view payload, std::string_view token) {
  // The encoder fills the buffer and returns the length used. The string is constructed only after
  // that call, so it copies finished bytes before the buffer goes out of scope.
  uint8_t buf[quovel::proto::codec::kMaxEnvelope];
  return {reinterpret_cast<char*>(buf),
          quovel::proto::codec::EncodeDataRequest(token, payload.data(), payload.size(), buf)};
}

std::string codecKeepalive(std::string_view token) {
  uint8_t buf[quovel::proto::codec::kMaxEnvelope];
  return {reinterpret_cast<char*>(buf), quovel::proto::codec::EncodeKeepaliveRequest(token, buf)};
}

// An empty token leaves field 4 (tag 22) out entirely, while an empty payload keeps its field. In
// the abc case the inner message 0a 03 61 62 63 is five bytes, hence 1a 05.
TEST(Envelope, SentEnvelopesByteForByte) {
  const std::string tok = "tok";
  const std::string longTok(200, 'k');  // length varint takes two bytes: c8 01
  struct Case {
    const char* name;
    std::string got;
    // Empty for the close requests, which are then compared with the literal bytes only.
    std::optional<std::string> codec;
    std::string want;
  } cases[] = {
      {"session request",
       marshal(
           quovel::helper::envelope::SessionRequest(marshal(quovel::proto::NewSessionRequest()))),
       std::string(quovel::proto::codec::kSessionRequest), "08 92 21 10 00 1a 00"},
      {"keepalive, no token", marshal(quovel::helper::envelope::KeepaliveRequest("")),
       codecKeepalive(""), "08 92 21 10 01"},
      {"keepalive, token", marshal(quovel::helper::envelope::KeepaliveRequest(tok)),
       codecKeepalive(tok), "08 92 21 10 01 22 03 74 6f 6b"},
      {"data abc, no token", generatedData("abc", ""), codecData("abc", ""),
       "08 92 21 10 01 1a 05 0a 03 61 62 63"},
      {"data empty, no token", generatedData("", ""), codecData("", ""),
       "08 92 21 10 01 1a 02 0a 00"},
      {"data abc, token", generatedData("abc", tok), codecData("abc", tok),
       "08 92 21 10 01 1a 05 0a 03 61 62 63 22 03 74 6f 6b"},
      {"close", marshal(quovel::helper::envelope::CloseRequest(tok)), std::nullopt,
       "08 92 21 10 02 22 03 74 6f 6b"},
      {"close, long token", marshal(quovel::helper::envelope::CloseRequest(longTok)), std::nullopt,
       "08 92 21 10 02 22 c8 01 " + Hex(longTok)},
      {"keepalive, long token", marshal(quovel::helper::envelope::KeepaliveRequest(longTok)),
       codecKeepalive(longTok), "08 92 21 10 01 22 c8 01 " + Hex(longTok)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(c.got), c.want) << c.name;
    if (c.codec) {
      EXPECT_EQ(Hex(*c.codec), c.want) << c.name << " (codec)";
    }
  }
}

TEST(Envelope, WriterMatchesGeneratedCode) {
  std::mt19937 rng(42);
  const std::string tokens[] = {"", "t", "1234.abcdef", std::string(127, 'x'), std::string(300, 'y')};
  // The sizes straddle the points where a length varint grows. A 125-byte payload makes a 127-byte
  // inner message, whose length fits one byte; 126 makes 128, which needs two. The payload's own
  // length grows only at 128.
  const size_t sizes[] = {0, 1, 2, 3, 120, 121, 122, 125, 126, 127, 128, 129, 1000, 2037, 2038, 2047, 2048};
  for (const std::string& token : tokens) {
    // One writer serves every size for its token, so reuse is tested along with the encoding.
    DataEnvelopeWriter w(token);
    for (size_t n : sizes) {
      std::string payload(n, '\0');
      for (char& c : payload) c = static_cast<char>(rng());
      EXPECT_EQ(Hex(writerData(w, payload)), Hex(generatedData(payload, token)))
          << "payload " << n << " token length " << token.size();
    }
    // A short envelope after a long one leaves nothing of the long one behind.
    EXPECT_EQ(Hex(writerData(w, "abc")), Hex(generatedData("abc", token)));
  }
}

TEST(Envelope, WriterKnownBytes) {
  DataEnvelopeWriter plain("");
  EXPECT_EQ(Hex(writerData(plain, "abc")), "08 92 21 10 01 1a 05 0a 03 61 62 63");
  EXPECT_EQ(Hex(writerData(plain, "")), "08 92 21 10 01 1a 02 0a 00");
  // 2048 payload bytes: inner 0a 80 10 P (2051 bytes), envelope length 83 10.
  std::string big = writerData(plain, std::string(2048, 'z'));
  // Five bytes of magic and type, one tag, a two-byte length, then the inner message of 1 + 2 +
  // 2048 = 2051 bytes.
  EXPECT_EQ(big.size(), 5u + 1 + 2 + 2051);
  EXPECT_EQ(Hex(big.substr(0, 11)), "08 92 21 10 01 1a 83 10 0a 80 10");
}

TEST(Envelope, WriterRefusesPayloadBeyondItsLimit) {
  DataEnvelopeWriter w("tok", 16);
  std::string tooBig(17, 'a');
  // Starts non-empty so that the check below proves a refused Encode clears the view.
  std::string_view out = "left over";
  quovel::Err e = w.Encode(tooBig.data(), tooBig.size(), &out);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("17"), std::string::npos) << e.Text();
  EXPECT_TRUE(out.empty());
  // Still usable afterwards.
  EXPECT_EQ(Hex(writerData(w, std::string(16, 'a'))), Hex(generatedData(std::string(16, 'a'), "tok")));
}

struct ReadCase {
  const char* name;
  std::string bytes;
  Incoming want;
  int type = -1;  // checked when >= 0
  // Null skips the payload check, whereas "" demands an empty payload.
  const char* payload = nullptr;
};

// Malformed outer bytes count as undecodable even when the magic is absent too. An empty datagram
// decodes as a message without fields, so it fails on the magic instead. An empty message field
// (1a 00) is a keepalive, but 1a 02 0a 00 is data with an empty payload.
TEST(Envelope, RelayReaderClassifiesEnvelopes) {
  using quovel::test::RawResponse;
  const ReadCase cases[] = {
      {"magic only: ERROR", Unhex("08 92 21"), Incoming::kUnexpected, 0},
      {"ERROR", Unhex("08 92 21 10 00"), Incoming::kUnexpected, 0},
      {"NEW_SESSION", Unhex("08 92 21 10 01"), Incoming::kUnexpected, 1},
      {"unnamed type 7", Unhex("08 92 21 10 07"), Incoming::kUnexpected, 7},
      {"PROXY_DATA keepalive", Unhex("08 92 21 10 02"), Incoming::kKeepalive, 2},
      {"PROXY_DATA empty message", Unhex("08 92 21 10 02 1a 00"), Incoming::kKeepalive, 2},
      {"PROXY_DATA abc", Unhex("08 92 21 10 02 1a 05 0a 03 61 62 63"), Incoming::kData, 2, "abc"},
      {"PROXY_DATA, inner without message", Unhex("08 92 21 10 02 1a 02 12 00"), Incoming::kData, 2, ""},
      {"PROXY_DATA, inner empty message", Unhex("08 92 21 10 02 1a 02 0a 00"), Incoming::kData, 2, ""},
      {"fields out of order", Unhex("10 02 1a 05 0a 03 61 62 63 08 92 21"), Incoming::kData, 2, "abc"},
      {"CLOSE_SESSION", Unhex("08 92 21 10 03"), Incoming::kClose, 3},
      {"magic 4243", RawResponse(4243, 2, std::nullopt), Incoming::kInvalid},
      {"magic 4241", RawResponse(4241, 3, std::nullopt), Incoming::kInvalid},
      {"no magic", Unhex("10 02 1a 05 0a 03 61 62 63"), Incoming::kInvalid},
      {"empty datagram", "", Incoming::kInvalid},
      {"length past the end", Unhex("1a 05 0a 03 61"), Incoming::kUndecodable},
      {"truncated varint", Unhex("08 92"), Incoming::kUndecodable},
      {"inner length past the end", Unhex("08 92 21 10 02 1a 02 0a 05"), Incoming::kBadInner, 2},
  };
  quovel::helper::envelope::RelayEnvelopeReader reader;  // one reader for all: it is reused
  for (const ReadCase& c : cases) {
    Incoming got = reader.Read(c.bytes);
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.want)) << c.name;
    if (c.type >= 0) {
      EXPECT_EQ(reader.Type(), c.type) << c.name;
    }
    // The cases expecting "" directly follow one that carried abc, so a payload left from the
    // previous read would fail here.
    if (c.payload) {
      EXPECT_EQ(reader.Payload(), c.payload) << c.name;
    }
  }
}

// With 2037 payload bytes the inner message is 2040 bytes, and the eight bytes before it bring the
// datagram to exactly 2048.
TEST(Envelope, ResponseOfMaximalPayloadFitsTheBuffer) {
  quovel::helper::envelope::RelayEnvelopeReader reader;
  std::string fits = quovel::test::DataResponse(std::string(2037, 'p'));
  ASSERT_EQ(fits.size(), quovel::proto::kDatagramSize);
  ASSERT_EQ(reader.Read(fits), Incoming::kData);
  EXPECT_EQ(reader.Payload(), std::string(2037, 'p'));

  // One more byte makes 2049. The cut copy announces 2041 inner bytes but holds only 2040.
  std::string over = quovel::test::DataResponse(std::string(2038, 'p'));
  ASSERT_EQ(over.size(), quovel::proto::kDatagramSize + 1);
  // What a 2048-byte read leaves of it does not decode.
  EXPECT_EQ(reader.Read(std::string_view(over).substr(0, quovel::proto::kDatagramSize)),
            Incoming::kUndecodable);
}

TEST(Envelope, UnmarshalReportsTheFixedText) {
  quovel::proto::ErrorResponse er;
  // The field announces five bytes and only one follows, so parsing must fail.
  quovel::Err e = quovel::helper::envelope::Unmarshal(Unhex("0a 05 61"), &er);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), quovel::helper::envelope::kDecodeErrorText);
  EXPECT_FALSE(quovel::helper::envelope::Unmarshal("", &er));
}

}  // namespace
