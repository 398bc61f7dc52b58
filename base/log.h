// The diagnostics logger: one line per message on standard error (or wherever
// it has been pointed), each prefixed with the local date and time as
// "YYYY/MM/DD HH:MM:SS ". Every line goes out in one write, so lines from
// different threads never mix.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quovel::log {

// Writes one diagnostic line; a line feed is added when missing.
void Print(std::string_view msg);

// Writes the diagnostic, flushes and ends the process with status 1 without
// running static destructors (gRPC threads may still be live).
[[noreturn]] void Fatal(std::string_view msg);

// Points the logger at another descriptor (it does not take ownership).
void SetOutput(int fd);

// Sends every line (with prefix and line feed) to `sink` instead of a
// descriptor; an empty function goes back to the descriptor. For tests.
void SetSink(std::function<void(std::string_view line)> sink);

// Writes text straight to standard error, without the date and time prefix
// (to the sink instead, when one is set).
void Notice(std::string_view text);

// The "YYYY/MM/DD HH:MM:SS " prefix for the current local time.
std::string Prefix();

// Writes all of `data` to `fd`, retrying on short writes and EINTR.
bool WriteAll(int fd, std::string_view data);

}  // namespace quovel::log
