// The two patterns that read mosh-server's output: its connect line on
// standard output and the line on standard error that names the detached
// server process. RE2 runs in time linear in the line and without recursion,
// so a line of any length is safe to test.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quovel::helper {

// "^MOSH CONNECT (\d+?) ([A-Za-z0-9/+]{22})\s*$", applied to a whole line.
// Built anew by each caller (RunMoshServer compiles it once per run).
std::unique_ptr<RE2> compileConnectRegex();

// Tests a line of mosh-server's standard output against `re` (from
// compileConnectRegex). On a match, stores the port text and the 22-character
// key when the pointers are not null.
bool matchConnectLine(const RE2& re, std::string_view line, std::string* port, std::string* key);

// "\[mosh-server detached, pid = (\d+)\]", found anywhere in a line. Built
// once when the program starts.
const RE2& detachedPIDRegex();

// The process id that a line of mosh-server's standard error names with
// detachedPIDRegex, or 0 when it names none or a number that is no valid
// process id.
int64_t parseMoshServerPID(std::string_view text);

}  // namespace quovel::helper
