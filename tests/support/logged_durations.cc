/*
 * Finds the wait named in a retry log line and converts it to seconds.
 */
#include "tests/support/logged_durations.h"

#include <cstdlib>

namespace quovel::test {

double parseLoggedSeconds(const std::string& text) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // The whole rest must be one known unit: "1m30s" leaves "m30s" and gives -1, as does empty text.
  std::string unit(end);
  if (unit == "s") return v;
  if (unit == "ms") return v / 1e3;
  if (unit == "\xc2\xb5s") return v / 1e6;
  if (unit == "ns") return v / 1e9;
  return -1;
}

double loggedWait(const std::string& line) {
  const std::string lead = ", retrying in ";
  size_t at = line.rfind(lead);
  size_t end = line.rfind("...");
  if (at == std::string::npos || end == std::string::npos || end < at) return -1;
  return parseLoggedSeconds(line.substr(at + lead.size(), end - at - lead.size()));
}

}  // namespace quovel::test
