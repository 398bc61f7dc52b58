/*
 * Parses a page in the Prometheus text format strictly, in one pass over its lines, and stops at
 * the first fault with a message that quotes the line. HELP and TYPE lines fill the family maps,
 * and each sample is checked against the types declared so far. The family of the last sample and
 * the set of finished families show whether samples are grouped. After a fault the output holds
 * what was read before it.
 */
#include "tests/support/prom_text.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace quovel::test {
namespace {

bool isNameStart(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}
bool isNameChar(char c, bool colon) { return isNameStart(c, colon) || (c >= '0' && c <= '9'); }

// Reads a metric name (colons allowed) or a label name (not) at s[*i].
bool readName(std::string_view s, size_t* i, bool colon, std::string* out) {
  size_t j = *i;
  // On failure *i and *out stay unchanged; on success *i is at the first character after the name.
  if (j >= s.size() || !isNameStart(s[j], colon)) return false;
  while (j < s.size() && isNameChar(s[j], colon)) ++j;
  *out = std::string(s.substr(*i, j - *i));
  *i = j;
  return true;
}

bool parseValue(std::string_view v, double* out) {
  if (v == "+Inf" || v == "Inf") {
    *out = HUGE_VAL;
    return true;
  }
  if (v == "-Inf") {
    *out = -HUGE_VAL;
    return true;
  }
  if (v == "NaN") {
    *out = NAN;
    return true;
  }
  if (v.empty()) return false;
  // strtod alone would also take hexadecimal numbers, leading blanks and words such as "infinity",
  // so the characters are checked first.
  for (char c : v) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
      return false;
    }
  }
  std::string s(v);
  char* end = nullptr;
  errno = 0;
  *out = std::strtod(s.c_str(), &end);
  // The whole text must be used and in range: "1.5-2" passes the character check but stops after
  // 1.5, and 1e999 sets errno.
  return end == s.c_str() + s.size() && errno == 0;
}

// The family a sample name belongs to, given the declared types.
std::string familyOf(const std::string& name, const std::map<std::string, std::string>& types) {
  // A declared name wins over the suffix rule, so a counter declared as jobs_count is its own
  // family.
  if (types.count(name)) return name;
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    std::string_view n(name), x(suffix);
    if (n.size() > x.size() && n.substr(n.size() - x.size()) == x) {
      std::string base(n.substr(0, n.size() - x.size()));
      auto it = types.find(base);
      // latency_sum belongs to latency only when that is a declared histogram or summary; a gauge
      // named latency does not claim it.
      if (it != types.end() && (it->second == "histogram" || it->second == "summary")) return base;
    }
  }
  return "";
}

}  // namespace

std::string ParsePromText(const std::string& text, PromPage* out) {
  *out = PromPage{};
  // With this check, the search for a line feed below always finds one. An empty page is valid and
  // gives an empty result.
  if (!text.empty() && text.back() != '\n') return "the page does not end with a line feed";
  std::set<std::string> done;  // families whose samples are over
  std::string current;         // the family of the last sample
  size_t lineNo = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t eol = text.find('\n', pos);
    std::string_view line(text.data() + pos, eol - pos);
    pos = eol + 1;
    ++lineNo;
    auto fault = [&](const std::string& why) {
      return "line " + std::to_string(lineNo) + ": " + why + ": " + std::string(line);
    };
    if (line.empty()) continue;
    if (line[0] == '#') {
      bool isHelp = line.rfind("# HELP ", 0) == 0, isType = line.rfind("# TYPE ", 0) == 0;
      if (!isHelp && !isType) continue;  // a plain comment
      // Both prefixes, "# HELP " and "# TYPE ", are 7 characters long.
      size_t i = 7;
      std::string name;
      if (!readName(line, &i, true, &name)) return fault("bad metric name");
      if (isHelp) {
        if (out->help.count(name)) return fault("second HELP");
        std::string help;
        // A HELP line that ends after the name is stored with an empty text.
        if (i < line.size()) {
          if (line[i] != ' ') return fault("no space after the name");
          for (++i; i < line.size(); ++i) {
            if (line[i] != '\\') {
              help += line[i];
            } else if (i + 1 < line.size() && line[i + 1] == '\\') {
              help += '\\', ++i;
            } else if (i + 1 < line.size() && line[i + 1] == 'n') {
              help += '\n', ++i;
            } else {
              return fault("bad escape in HELP");
            }
          }
        }
        out->help[name] = help;
        continue;
      }
      if (i >= line.size() || line[i] != ' ') return fault("TYPE without a type");
      std::string type(line.substr(i + 1));
      static const std::set<std::string> kTypes = {"counter", "gauge", "histogram", "summary",
                                                   "untyped"};
      if (!kTypes.count(type)) return fault("unknown type");
      if (out->types.count(name)) return fault("second TYPE");
      // The family being read is not in `done` until another one follows, so it needs its own
      // test.
      if (done.count(name) || current == name) return fault("TYPE after the family's samples");
      out->types[name] = type;
      continue;
    }

    // name [{labels}] value [timestamp]
    size_t i = 0;
    std::string name;
    if (!readName(line, &i, true, &name)) return fault("bad metric name");
    std::vector<std::pair<std::string, std::string>> labels;
    if (i < line.size() && line[i] == '{') {
      ++i;
      // Ends at '}' or at the end of the line, and the check after the loop tells the two apart.
      // An empty set {} is accepted.
      while (i < line.size() && line[i] != '}') {
        std::string label;
        if (!readName(line, &i, false, &label)) return fault("bad label name");
        // Both characters are tested together, so a line that ends after the label name or '=' is
        // a fault and not a read past the end.
        if (i + 1 >= line.size() || line[i] != '=' || line[i + 1] != '"') {
          return fault("label without =\"");
        }
        i += 2;
        std::string value;
        bool closed = false;
        for (; i < line.size(); ++i) {
          char c = line[i];
          if (c == '"') {
            closed = true;
            ++i;
            break;
          }
          if (c != '\\') {
            value += c;
            continue;
          }
          if (i + 1 >= line.size()) return fault("escape at the end");
          char e = line[++i];
          if (e == '\\' || e == '"') {
            value += e;
          } else if (e == 'n') {
            value += '\n';
          } else {
            return fault("bad escape in a label value");
          }
        }
        if (!closed) return fault("unterminated label value");
        for (auto& [l, v] : labels) {
          if (l == label) return fault("label twice");
        }
        labels.emplace_back(label, value);
        // A comma before the closing brace is accepted, as in {a="1",}.
        if (i < line.size() && line[i] == ',') ++i;
      }
      if (i >= line.size()) return fault("unterminated label set");
      ++i;  // '}'
    }
    if (i >= line.size() || line[i] != ' ') return fault("no space before the value");
    std::string_view rest = line.substr(i + 1);
    size_t sp = rest.find(' ');
    // Without a blank sp is npos, and substr then takes all of the rest as the value.
    std::string_view value = rest.substr(0, sp);
    double v = 0;
    if (!parseValue(value, &v)) return fault("bad value");
    if (sp != std::string_view::npos) {
      std::string_view ts = rest.substr(sp + 1);
      // The timestamp is only checked for its characters and then dropped; samples keep just the
      // value.
      if (ts.empty() || ts.find_first_not_of("-0123456789") != std::string_view::npos) {
        return fault("bad timestamp");
      }
    }

    std::string family = familyOf(name, out->types);
    if (family.empty()) return fault("sample of a family without a TYPE line before it");
    if (family != current) {
      // For samples of a, b and a again, a enters `done` when b starts, so the third one is a
      // fault.
      if (done.count(family)) return fault("the family's samples are split");
      if (!current.empty()) done.insert(current);
      current = family;
    }
    // Sorting gives one key whatever the order on the page: {b="2",a="1"} and {a="1",b="2"} are
    // the same series, so the second is caught as a duplicate below.
    std::sort(labels.begin(), labels.end());
    std::string series = name;
    if (!labels.empty()) {
      series += '{';
      for (size_t k = 0; k < labels.size(); ++k) {
        if (k) series += ',';
        // Label values go into the key with their escapes already decoded, so a lookup must use
        // the decoded text.
        series += labels[k].first + "=\"" + labels[k].second + "\"";
      }
      series += '}';
    }
    if (!out->samples.emplace(series, v).second) return fault("series twice");
  }
  return "";
}

}  // namespace quovel::test
