// Line rules for mosh-server's output streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "helper/line_reader.h"

namespace quovel::helper {
namespace {

struct Result {
  std::vector<std::string> lines;
  std::string endReason;
};

// Feeds `input` through a pipe, written in `chunk`-byte pieces, and reads
// every line from the other end.
Result readAll(const std::string& input, size_t chunk = 1 << 20) {
  ::signal(SIGPIPE, SIG_IGN);  // the writer may outlive the reading
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  std::thread writer([&] {
    for (size_t off = 0; off < input.size(); off += chunk) {
      if (!quovel::log::WriteAll(p[1], std::string_view(input).substr(off, chunk))) break;
    }
    ::close(p[1]);
  });
  Result r;
  LineReader reader(p[0]);
  std::string line;
  while (reader.Next(&line)) r.lines.push_back(line);
  EXPECT_FALSE(reader.Next(&line));  // stays ended
  r.endReason = reader.EndReason();
  ::close(p[0]);  // a writer blocked on a full pipe gets EPIPE
  writer.join();
  return r;
}

using Lines = std::vector<std::string>;

TEST(LineReader, LineEnds) {
  struct Case {
    std::string input;
    Lines want;
  };
  const Case cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},
      {"a\rb\n", {"a\rb"}},
      {"\n\n", {"", ""}},
      {"\r\n", {""}},
      {"last", {"last"}},
      {"one\nlast", {"one", "last"}},
      {"one\nlast\r", {"one", "last\r"}},
      {std::string("nul\0byte\n", 9), {std::string("nul\0byte", 8)}},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      Result r = readAll(c.input, chunk);
      EXPECT_EQ(r.lines, c.want) << testing::PrintToString(c.input) << " chunk " << chunk;
      EXPECT_EQ(r.endReason, "");
    }
  }
}

TEST(LineReader, LimitCountsTheLineEnd) {
  const size_t kMax = LineReader::kMaxLine;
  ASSERT_EQ(kMax, 65536u);
  std::string fits(kMax - 1, 'x');
  // 65,535 bytes and a line feed: exactly the limit.
  Result r = readAll(fits + "\nnext\n", 4096);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0], fits);
  EXPECT_EQ(r.lines[1], "next");

  // 65,536 bytes and a line feed: too long, and the reading ends there.
  r = readAll("first\n" + fits + "y\nnext\n", 4096);
  EXPECT_EQ(r.lines, Lines{"first"});
  EXPECT_EQ(r.endReason, "too long");

  // 65,534 bytes, a carriage return and a line feed fit.
  r = readAll(std::string(kMax - 2, 'z') + "\r\n");
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0].size(), kMax - 2);

  // A last line without a line feed: 65,535 bytes fit, 65,536 do not.
  r = readAll(fits);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0].size(), kMax - 1);
  r = readAll(fits + "y");
  EXPECT_TRUE(r.lines.empty());
  EXPECT_EQ(r.endReason, "too long");
}

TEST(LineReader, HugeLineEndsReadingWithoutHarm) {
  Result r = readAll("a\n" + std::string(4 << 20, 'q') + "\nMOSH CONNECT\n", 1 << 16);
  EXPECT_EQ(r.lines, Lines{"a"});
  EXPECT_EQ(r.endReason, "too long");
}

TEST(LineReader, ManyShortLinesAcrossTheBuffer) {
  // Lines that straddle the point where the buffer wraps are whole.
  std::string input;
  Lines want;
  for (int i = 0; i < 20000; ++i) {
    std::string l = "line " + std::to_string(i) + std::string(static_cast<size_t>(i % 17), '.');
    want.push_back(l);
    input += l + (i % 2 ? "\r\n" : "\n");
  }
  Result r = readAll(input, 1000);
  EXPECT_EQ(r.lines, want);
}

}  // namespace
}  // namespace quovel::helper
