// Text forms shared by the diagnostics: durations in the compact form used
// in messages (5s, 1.5s, 500ms, 1m30s, 1h0m0s) and double-quoted text with
// escapes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quovel {

// 0s, 1ns, 1.5µs, 500ms, 5s, 1.5s, 1m30s, 1h0m0s, -2s ...
std::string FormatDuration(std::chrono::nanoseconds d);

// Text in double quotes; quotes, backslashes, control bytes, invalid UTF-8
// and non-printable characters are escaped.
std::string Quote(std::string_view s);

}  // namespace quovel
