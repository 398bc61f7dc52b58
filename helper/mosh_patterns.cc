#include "helper/mosh_patterns.h"

#include <charconv>
#include <cstdint>
#include <limits>

#include <sys/types.h>

namespace quovel::helper {
namespace {

// Byte-wise matching: mosh-server's output need not be valid UTF-8, and both
// patterns are plain ASCII. Under this option RE2's \d is [0-9] and \s is
// [\t\n\f\r ], as the patterns require.
RE2::Options patternOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const RE2* const gDetachedPIDRegex =
    new RE2(R"(\[mosh-server detached, pid = (\d+)\])", patternOptions());

}  // namespace

std::unique_ptr<RE2> compileConnectRegex() {
  return std::make_unique<RE2>(R"(^MOSH CONNECT (\d+?) ([A-Za-z0-9/+]{22})\s*$)", patternOptions());
}

bool matchConnectLine(const RE2& re, std::string_view line, std::string* port, std::string* key) {
  re2::StringPiece p, k;
  if (!RE2::FullMatch(re2::StringPiece(line.data(), line.size()), re, &p, &k)) return false;
  if (port) port->assign(p.data(), p.size());
  if (key) key->assign(k.data(), k.size());
  return true;
}

const RE2& detachedPIDRegex() { return *gDetachedPIDRegex; }

int64_t parseMoshServerPID(std::string_view text) {
  re2::StringPiece digits;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), detachedPIDRegex(), &digits))
    return 0;
  // A number that is no valid process id would make the later probe with
  // signal 0 aim at some other process (or, truncated, at a process group);
  // such a line counts as no detached line at all.
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  if (v > std::numeric_limits<pid_t>::max()) return 0;
  return v;
}

}  // namespace quovel::helper
