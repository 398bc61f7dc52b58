// Text forms of the diagnostics: durations (Go's time.Duration form),
// double-quoted text with escapes (Go's %q) and counted nouns.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/text.h"

namespace {

using namespace std::chrono_literals;
using quovel::FormatDuration;
using quovel::Plural;
using quovel::Quote;

// Below one second the text has a single unit, so 999999999ns stays 999.999999ms. From there on it
// counts in seconds, with minutes and hours in front once reached and the smaller units kept even
// at zero, as in 1h0m0s. The INT64_MIN row ends in 808 where INT64_MAX ends in 807: its magnitude
// is one too large for a signed 64-bit number, so plain negation would overflow.
TEST(FormatDuration, GoForms) {
  struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\xc2\xb5s"},  // 1.5µs
      {1us, "1\xc2\xb5s"},
      {500ms, "500ms"},
      {1ms + 500us, "1.5ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {5s, "5s"},
      {35s, "35s"},
      {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {61s + 250ms, "1m1.25s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s, "1h2m3s"},
      {100h, "100h0m0s"},
      {-2s, "-2s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count() << "ns";
}

// The raw string literals hold the backslashes as they must appear in the output. The row with a
// NUL passes its length, 7, because a C string would end after the first three bytes.
TEST(Quote, EscapesLikeGo) {
  struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"bogus://x", R"("bogus://x")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"line\n", R"("line\n")"},
      {"\t\r\a\b\f\v", R"("\t\r\a\b\f\v")"},
      {std::string("nul\0end", 7), R"("nul\x00end")"},
      {"\x1b[1m", R"("\x1b[1m")"},
      {"\x7f", R"("\x7f")"},
      // Invalid UTF-8: each bad byte on its own.
      {"\xff", R"("\xff")"},
      {"a\xc3(b", R"("a\xc3(b")"},
      {"\xe2\x82", R"("\xe2\x82")"},        // cut short
      {"\xc0\xaf", R"("\xc0\xaf")"},        // over-long form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      // Printable multi-byte UTF-8 is kept as it is.
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // C1 controls are not printable.
      {"\xc2\x85", R"("\u0085")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

// Exactly 1 is singular; 11 and 21 guard against a rule on the last digit. The last row is the
// largest uint64_t, which would print as -1 if it passed through a signed type.
TEST(Plural, OneIsSingular) {
  struct {
    uint64_t n;
    const char* want;
  } cases[] = {
      {0, "0 sessions"}, {1, "1 session"}, {2, "2 sessions"}, {11, "11 sessions"},
      {21, "21 sessions"}, {18446744073709551615u, "18446744073709551615 sessions"},
  };
  for (const auto& c : cases) EXPECT_EQ(Plural(c.n, "session"), c.want);
}

}  // namespace
