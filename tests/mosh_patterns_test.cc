// The two patterns that read mosh-server's output.
#include <gtest/gtest.h>

#include <string>

#include "helper/helper.h"
#include "helper/mosh_patterns.h"

namespace quovel::helper {
namespace {

const std::string kKey = "AbCdEfGhIjKlMnOpQr/+09";  // 22 characters

struct ConnectCase {
  std::string line;
  bool matches;
};

TEST(ConnectRegex, WholeLineRules) {
  ASSERT_EQ(kKey.size(), 22u);
  const ConnectCase cases[] = {
      {"MOSH CONNECT 60001 " + kKey, true},
      {"MOSH CONNECT 60001 " + kKey + "   ", true},
      {"MOSH CONNECT 60001 " + kKey + "\t \t", true},
      {"MOSH CONNECT 60001 " + kKey + "\r", true},
      {"MOSH CONNECT 60001 " + kKey + " \r\f\n", true},
      {"MOSH CONNECT 1 " + kKey, true},
      // Anything before the text, even a space or a carriage return.
      {" MOSH CONNECT 60001 " + kKey, false},
      {"\rMOSH CONNECT 60001 " + kKey, false},
      {"xMOSH CONNECT 60001 " + kKey, false},
      // Key of the wrong length or with a character outside Base64.
      {"MOSH CONNECT 60001 " + kKey.substr(1), false},
      {"MOSH CONNECT 60001 " + kKey + "A", false},
      {"MOSH CONNECT 60001 AbCdEfGhIjKlMnOpQr/-09", false},
      {"MOSH CONNECT 60001 AbCdEfGhIjKlMnOpQr/=09", false},
      {"MOSH CONNECT 60001 AbCdEfGhIjKlMnOpQr/\xc3\xa9" "9", false},
      // \s is tab, line feed, form feed, carriage return and space only.
      {"MOSH CONNECT 60001 " + kKey + "\v", false},
      {"MOSH CONNECT 60001 " + kKey + " x", false},
      // The port must be digits, and be there.
      {"MOSH CONNECT  " + kKey, false},
      {"MOSH CONNECT -1 " + kKey, false},
      {"MOSH CONNECT 6000a " + kKey, false},
      {"MOSH CONNECT 60001  " + kKey, false},
      {"MOSH CONNECT 60001 " + kKey.substr(0, 11) + " " + kKey.substr(11), false},
      {"mosh connect 60001 " + kKey, false},
      {"", false},
  };
  auto re = compileConnectRegex();
  ASSERT_TRUE(re->ok()) << re->error();
  for (const auto& c : cases) {
    std::string port, key;
    EXPECT_EQ(matchConnectLine(*re, c.line, &port, &key), c.matches) << testing::PrintToString(c.line);
    if (c.matches) {
      EXPECT_EQ(key, kKey) << testing::PrintToString(c.line);
    }
  }
}

TEST(ConnectRegex, GivesPortAndKey) {
  auto re = compileConnectRegex();
  std::string port, key;
  ASSERT_TRUE(matchConnectLine(*re, "MOSH CONNECT 60123 " + kKey + " \r", &port, &key));
  EXPECT_EQ(port, "60123");
  EXPECT_EQ(key, kKey);
}

TEST(ConnectRegex, VeryLongLineIsSafe) {
  auto re = compileConnectRegex();
  std::string line = "MOSH CONNECT 60001 " + kKey + std::string(1 << 20, ' ');
  EXPECT_TRUE(matchConnectLine(*re, line, nullptr, nullptr));
  line += "x";
  EXPECT_FALSE(matchConnectLine(*re, line, nullptr, nullptr));
  EXPECT_FALSE(matchConnectLine(*re, "MOSH CONNECT " + std::string(1 << 20, '7') + " " + kKey + "!",
                                nullptr, nullptr));
}

struct PidCase {
  std::string line;
  int64_t pid;
};

TEST(ParseMoshServerPID, Table) {
  const PidCase cases[] = {
      {"[mosh-server detached, pid = 12345]", 12345},
      {"some text [mosh-server detached, pid = 77] and more", 77},
      {"\x1b[0m[mosh-server detached, pid = 8]\r", 8},
      {"[mosh-server detached, pid = 0]", 0},
      {"[mosh-server detached, pid = 007]", 7},
      // The first match counts.
      {"[mosh-server detached, pid = 5] [mosh-server detached, pid = 6]", 5},
      {"mosh-server detached, pid = 12345", 0},
      {"[mosh-server detached, pid = 12345", 0},
      {"[mosh-server detached, pid = ]", 0},
      {"[mosh-server detached, pid = -3]", 0},
      {"[mosh-server detached, pid =  12]", 0},
      {"[Mosh-server detached, pid = 12]", 0},
      {"", 0},
      // Not a process id: too large for one.
      {"[mosh-server detached, pid = 4294967297]", 0},
      {"[mosh-server detached, pid = 99999999999999999999999999]", 0},
      // Bytes that are no valid UTF-8 around the text do not hide it.
      {"\xff\xfe [mosh-server detached, pid = 42] \xc3", 42},
  };
  for (const auto& c : cases) EXPECT_EQ(parseMoshServerPID(c.line), c.pid) << testing::PrintToString(c.line);
}

TEST(ParseMoshServerPID, VeryLongLineIsSafe) {
  std::string line(1 << 20, '[');
  line += "[mosh-server detached, pid = 31337]";
  EXPECT_EQ(parseMoshServerPID(line), 31337);
  EXPECT_EQ(parseMoshServerPID(std::string(1 << 20, '(')), 0);
}

}  // namespace
}  // namespace quovel::helper
