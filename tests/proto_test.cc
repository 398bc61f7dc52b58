// The schema's bytes on the wire: explicit presence on encoding, and the
// decoding rules the program relies on (empty input, unnamed enumeration
// numbers, last occurrence wins, truncated fields).
#include <string>

#include <gtest/gtest.h>

#include "proto/quovel.pb.h"
#include "proto/readers.h"

namespace {

using namespace quovel::proto;

// Takes unsigned values because a byte such as 0x92 in braces would be a narrowing error where
// char is signed; the cast keeps its bit pattern.
std::string bytes(std::initializer_list<unsigned> b) {
  std::string s;
  for (unsigned x : b) s += static_cast<char>(x);
  return s;
}

// The loop variable is unsigned char so that bytes from 0x80 up give valid indexes into the
// digits: 0x92 is split into 9 and 2.
std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string encode(const google::protobuf::MessageLite& m) {
  std::string out;
  EXPECT_TRUE(m.SerializeToString(&out));
  return out;
}

TEST(Encode, SessionRequestWithAndWithoutMessage) {
  Request r;
  r.set_magic(4242);
  r.set_type(Request::NEW_SESSION);
  // 08 is field 1 as a varint, and 92 21 is 4242: 0x12 + 0x21 * 128 = 18 + 4224. The type is
  // written as 10 00 although its value is zero, because it was set.
  EXPECT_EQ(hex(encode(r)), "08 92 21 10 00");
  r.set_message(encode(NewSessionRequest()));  // empty, but set
  // Field 3 appears as a tag with length 0, so a receiver can tell an empty message from none.
  EXPECT_EQ(hex(encode(r)), "08 92 21 10 00 1a 00");
}

TEST(Encode, ProxyDataRequestSetEmptyVersusAbsent) {
  ProxyDataRequest set;
  set.set_message("");
  EXPECT_EQ(hex(encode(set)), "0a 00");
  EXPECT_EQ(encode(ProxyDataRequest()), "");
}

TEST(Encode, EnvelopesWithTokenAndPayload) {
  ProxyDataRequest inner;
  inner.set_message("abc");
  Request data;
  data.set_magic(4242);
  data.set_type(Request::PROXY_DATA);
  data.set_message(encode(inner));
  // 1a 05 wraps the five bytes of the encoded inner message, which are tag 0a, length 03 and
  // "abc".
  EXPECT_EQ(hex(encode(data)), "08 92 21 10 01 1a 05 0a 03 61 62 63");
  Request close;
  close.set_magic(4242);
  close.set_type(Request::CLOSE_SESSION);
  close.set_session_token("tk");
  // The token is field 4 (tag 22) with length 2. No message was set, so no field 3 comes before
  // it.
  EXPECT_EQ(hex(encode(close)), "08 92 21 10 02 22 02 74 6b");
}

TEST(Decode, EmptyInputIsAllAbsent) {
  Response r;
  ASSERT_TRUE(ParseResponse("", &r));
  EXPECT_EQ(r.magic(), 0);
  // An absent type reads the same as an explicit 0, which is ERROR.
  EXPECT_EQ(GetType(r), Response::ERROR);
  EXPECT_FALSE(r.has_message());
  EXPECT_EQ(r.message(), "");
}

TEST(Decode, UnnamedTypeNumberIsKept) {
  Response r;
  ASSERT_TRUE(ParseResponse(bytes({0x08, 0x92, 0x21, 0x10, 0x07}), &r));
  EXPECT_EQ(r.magic(), 4242);
  EXPECT_EQ(GetType(r), 7);
  // 7 has no name in the enumeration, so the text falls back to its digits.
  EXPECT_EQ(ResponseTypeText(GetType(r)), "7");
}

// Named and unnamed numbers are mixed in both orders: 2 then 7 gives 7, and 7 then 2 gives 2.
// Neither kind takes precedence; only the position in the input counts.
TEST(Decode, LastTypeOccurrenceWins) {
  struct {
    std::string in;
    int want;
  } cases[] = {
      {bytes({0x10, 0x02, 0x10, 0x07}), 7},
      {bytes({0x10, 0x07, 0x10, 0x02}), 2},
      {bytes({0x10, 0x07, 0x10, 0x09}), 9},
      {bytes({0x10, 0x01, 0x10, 0x03}), 3},
      {bytes({0x10, 0x02, 0x10, 0x07, 0x10, 0x03}), 3},
      {bytes({0x10, 0x07, 0x10, 0x02, 0x10, 0x08}), 8},
      // A wrong wire type for field 2 leaves the earlier value.
      {bytes({0x10, 0x02, 0x12, 0x00}), 2},
  };
  for (const auto& c : cases) {
    Response r;
    ASSERT_TRUE(ParseResponse(c.in, &r)) << hex(c.in);
    EXPECT_EQ(GetType(r), c.want) << hex(c.in);
  }
}

TEST(Decode, LengthPastTheEndFails) {
  Response r;
  // The length says five bytes, but only three follow.
  EXPECT_FALSE(ParseResponse(bytes({0x1a, 0x05, 0x0a, 0x03, 0x61}), &r));
  EXPECT_FALSE(ParseResponse(bytes({0x08}), &r));        // ends inside a field
  EXPECT_FALSE(ParseResponse(bytes({0x08, 0x92}), &r));  // varint cut short
}

TEST(Decode, UndeclaredFieldsAreSkipped) {
  Response r;
  // 28 05 is field 5 holding the varint 5. It stands between the magic and the type, so the parser
  // must step over exactly two bytes to find the type.
  ASSERT_TRUE(ParseResponse(bytes({0x08, 0x92, 0x21, 0x28, 0x05, 0x10, 0x02}), &r));
  EXPECT_EQ(r.magic(), 4242);
  EXPECT_EQ(GetType(r), Response::PROXY_DATA);
}

TEST(Decode, SetEmptyBytesArePresent) {
  ProxyDataResponse set;
  ASSERT_TRUE(set.ParseFromString(bytes({0x0a, 0x00})));
  // The value reads as an empty string in both halves of this test; only has_message tells set
  // from absent.
  EXPECT_TRUE(set.has_message());
  EXPECT_EQ(set.message(), "");
  ProxyDataResponse absent;
  ASSERT_TRUE(absent.ParseFromString(""));
  EXPECT_FALSE(absent.has_message());
  EXPECT_EQ(absent.message(), "");
}

TEST(Decode, MissingClientAddrReadsAsZero) {
  NewSessionResponse r;
  ASSERT_TRUE(r.ParseFromString(bytes({0x12, 0x01, 0x74})));
  EXPECT_EQ(r.session_token(), "t");
  EXPECT_FALSE(r.has_client_addr());
  // Reading an unset submessage gives its default instance, so host and port can be read without
  // checking presence first.
  EXPECT_EQ(r.client_addr().host(), "");
  EXPECT_EQ(r.client_addr().port(), 0u);
}

// The same number can differ between the enumerations: 3 is CLOSE_SESSION for a response but has
// no name for a request. Numbers without a name, negative ones included, come out as decimal
// digits.
TEST(Text, EnumerationNamesOrNumbers) {
  EXPECT_EQ(ResponseTypeText(0), "ERROR");
  EXPECT_EQ(ResponseTypeText(2), "PROXY_DATA");
  EXPECT_EQ(ResponseTypeText(3), "CLOSE_SESSION");
  EXPECT_EQ(ResponseTypeText(4), "4");
  EXPECT_EQ(ResponseTypeText(-1), "-1");
  EXPECT_EQ(RequestTypeText(1), "PROXY_DATA");
  EXPECT_EQ(RequestTypeText(3), "3");
  EXPECT_EQ(ErrorCodeText(1), "UNAVAILABLE");
  EXPECT_EQ(ErrorCodeText(0), "UNKNOWN");
  EXPECT_EQ(ErrorCodeText(9), "9");
}

}  // namespace
