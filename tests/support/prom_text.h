// A strict reader of the Prometheus text exposition format (version 0.0.4)
// for tests: it checks a metrics page line by line against the format's
// rules and gives its families and samples.
#pragma once

#include <map>
#include <string>

namespace quovel::test {

struct PromPage {
  std::map<std::string, std::string> types;  // family -> counter, gauge, ...
  std::map<std::string, std::string> help;   // family -> help text (unescaped)
  // Series -> value. A series is written `name` or `name{a="x",b="y"}`
  // with its labels sorted by name and the values unescaped.
  std::map<std::string, double> samples;
};

// Reads `text` into `out`. Returns "" for a valid page, otherwise the first
// fault with its line number. Beyond the syntax (metric and label names,
// label value escapes, numbers), it checks that every sample belongs to a
// family declared by a TYPE line before it, that a family's samples are not
// split by another family's, that no HELP, TYPE or series comes twice, and
// that the page ends with a line feed.
std::string ParsePromText(const std::string& text, PromPage* out);

}  // namespace quovel::test
