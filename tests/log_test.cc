// The diagnostics logger: date-and-time prefix, a line feed only when
// missing, one write per line, and the un-prefixed notice.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"

namespace {

namespace log = quovel::log;

// The trailing space belongs to the match, so a prefix is 10 + 1 + 8 + 1 = 20 characters, the
// offset at which the tests below cut it off.
const std::regex kPrefixed(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// Reads from offset 0 with pread, which leaves the file position shared with the writer where it
// is. An error or an empty file gives an empty string, and anything past 1 MiB is cut off.
std::string readAll(int fd) {
  std::string out(1 << 20, '\0');
  ssize_t n = ::pread(fd, out.data(), out.size(), 0);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::memfd_create("log", MFD_CLOEXEC);
    ASSERT_GE(fd_, 0);
    log::SetOutput(fd_);
  }
  void TearDown() override {
    // The logger's settings outlive the fixture, so they are put back before fd_ is closed;
    // otherwise later output would go to a closed or reused descriptor number.
    log::SetOutput(2);
    log::SetSink(nullptr);
    ::close(fd_);
  }
  int fd_ = -1;
};

TEST_F(LogTest, PrefixAndLineFeedOnlyWhenMissing) {
  log::Print("first");
  log::Print("second\n");
  log::Print("");
  log::Print("two\nlines");
  std::string out = readAll(fd_);
  // regex_match must cover the whole output, so one extra byte fails. An empty text still makes a
  // prefixed line, and a line feed inside a text starts no second prefix.
  std::regex whole(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} first\n)"
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} second\n)"
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \n)"
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} two\nlines\n)");
  EXPECT_TRUE(std::regex_match(out, whole)) << out;
}

TEST_F(LogTest, PrefixIsLocalDateAndTime) {
  std::string p = log::Prefix();
  ASSERT_TRUE(std::regex_search(p, kPrefixed)) << p;
  EXPECT_EQ(p.size(), 20u);
  time_t now = ::time(nullptr);
  tm tm{};
  ::localtime_r(&now, &tm);
  char year[16];
  std::snprintf(year, sizeof year, "%04d/", tm.tm_year + 1900);
  // The year only, so a second or a midnight turning over cannot break it.
  EXPECT_EQ(p.substr(0, 5), year);
}

TEST_F(LogTest, NoticeHasNoPrefix) {
  std::vector<std::string> got;
  // The sink holds a reference to got, so it is removed before got goes out of scope. Each view is
  // copied into a string of its own.
  log::SetSink([&](std::string_view l) { got.emplace_back(l); });
  log::Notice("notice\n");
  log::Print("line");
  log::SetSink(nullptr);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "notice\n");
  EXPECT_TRUE(std::regex_search(got[1], kPrefixed));
  EXPECT_EQ(got[1].substr(20), "line\n");
}

TEST(LogLines, FromThreadsNeverMix) {
  // Standard error is a pipe to the launcher in a real run.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  log::SetOutput(p[1]);
  std::string out;
  // The reader must run while the writers do: 4 * 200 lines of 321 bytes are 256,800 bytes, more
  // than a pipe holds by default, so Print would block without it.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  });
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([t] {
      std::string body(300, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) log::Print(body);
    });
  }
  for (auto& t : ts) t.join();
  // The logger lets go of the pipe before its write end is closed. That close gives the reader its
  // end of file, and only after the join may this thread read out.
  log::SetOutput(2);
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  size_t pos = 0;
  int lines = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = out.substr(pos, nl - pos);
    ASSERT_EQ(line.size(), 320u) << line;
    EXPECT_TRUE(std::regex_search(line, kPrefixed));
    // Each thread repeats one letter of its own, so a second letter after the prefix means that
    // two lines were mixed.
    EXPECT_EQ(line.substr(20).find_first_not_of(line[20]), std::string::npos);
    pos = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST(WriteAll, WritesEverythingThroughAFullPipe) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  std::string data(1 << 20, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(log::WriteAll(p[1], data));
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  EXPECT_TRUE(got == data);
  EXPECT_FALSE(log::WriteAll(-1, "x"));
}

}  // namespace
