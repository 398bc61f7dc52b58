/*
 * Converts bytes to spaced hex text and back, so that expectations stay readable.
 */
#include "tests/support/hex.h"

#include <cstdio>

namespace quovel::test {

std::string Hex(std::string_view bytes) {
  std::string out;
  char b[4];
  // Unsigned, since a negative char would print as eight digits.
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02x", c);
    if (!out.empty()) out += ' ';
    out += b;
  }
  return out;
}

std::string Unhex(std::string_view hex) {
  std::string out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  // An unpaired last digit is dropped: "08 9" gives one byte.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace quovel::test
