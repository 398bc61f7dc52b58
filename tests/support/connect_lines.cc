/*
 * Matches the whole output against one pattern, so text before or after the two lines leaves ok
 * false and the other fields at their defaults.
 */
#include "tests/support/connect_lines.h"

#include <regex>

namespace quovel::test {

ConnectLines ParseConnectLines(const std::string& out) {
  ConnectLines c;
  static const std::regex re(
      "MOSH IP ([^\\n]*)\\nMOSH CONNECT ([0-9]+) ([A-Za-z0-9/+]{22})\\n");
  std::smatch m;
  if (std::regex_match(out, m, re)) {
    c.ok = true;
    c.ip = m[1];
    c.port = std::stoi(m[2]);
    c.key = m[3];
  }
  return c;
}

}  // namespace quovel::test
