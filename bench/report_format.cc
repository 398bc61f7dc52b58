/*
 * Turns figures, strings and verdicts into the text that goes into tables and JSON, with a missing
 * figure shown as a dash in one and null in the other.
 */
#include "bench/report_format.h"

#include <cmath>
#include <cstdio>

namespace bench {

std::string F(double v, int prec) {
  if (std::isnan(v) || std::isinf(v)) return "—";
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", prec, v);
  return b;
}

std::string J(double v) {
  if (std::isnan(v) || std::isinf(v)) return "null";
  char b[64];
  // Six significant digits, so 0.12345678 becomes 0.123457.
  std::snprintf(b, sizeof b, "%.6g", v);
  return b;
}

std::string Q(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\', o += c;
    else if (c == '\n') o += "\\n";
    else if (static_cast<unsigned char>(c) < 0x20) o += ' ';
    else o += c;
  }
  return o + "\"";
}

std::string Verdict(bool have, bool pass) { return have ? (pass ? "PASS" : "MISS") : "n/a"; }

}  // namespace bench
