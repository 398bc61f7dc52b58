// Text forms shared by the diagnostics: durations in the compact form used
// in messages (5s, 1.5s, 500ms, 1m30s, 1h0m0s), double-quoted text with
// escapes, and counted nouns ("1 session", "2 sessions").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quovel {

// 0s, 1ns, 1.5µs, 500ms, 5s, 1.5s, 1m30s, 1h0m0s, -2s ...
std::string FormatDuration(std::chrono::nanoseconds d);

// Text in double quotes; quotes, backslashes, control bytes, invalid UTF-8
// and non-printable characters are escaped.
std::string Quote(std::string_view s);

// The count and the noun, with an "s" unless the count is 1: "0 sessions",
// "1 session", "2 sessions".
std::string Plural(uint64_t n, std::string_view noun);

}  // namespace quovel
