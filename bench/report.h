// How the benchmarks read their options and write their results:
// "--name=value" options (a preset such as "--smoke" applied before the
// others, wherever it stands), the JSON document of every raw figure, the
// Markdown table, and the number forms they share.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// ---- numbers

// A figure with `prec` decimals; "—" when it is missing (NaN or infinite).
std::string F(double v, int prec = 1);
// "PASS" or "MISS", or "n/a" when the figures to judge are missing.
std::string Verdict(bool have, bool pass);

// ---- options

class Flags {
 public:
  // `usage` is printed after an error and for -h and --help.
  explicit Flags(std::string usage) : usage_(std::move(usage)) {}

  // "--name=value" options.
  void String(const std::string& name, std::string* to);
  void Int(const std::string& name, int* to);
  void Uint(const std::string& name, uint64_t* to);
  void Double(const std::string& name, double* to);
  // `parse` takes the value; false when it is not a good one.
  void Custom(const std::string& name, std::function<bool(const std::string&)> parse);
  // "--name" alone: `apply` runs before any "--name=value" option counts,
  // so that later options still change what it set.
  void Preset(const std::string& name, std::function<void()> apply);

  // Reads argv. False, after a line that says what was wrong (none for -h
  // and --help) and the usage on standard error, for anything else than
  // the options above.
  bool Parse(int argc, char** argv) const;

 private:
  std::string usage_;
  std::map<std::string, std::function<bool(const std::string&)>> values_;
  std::map<std::string, std::function<void()>> presets_;
};

// The items of a comma-separated list, empty ones left out.
std::vector<std::string> SplitList(const std::string& v);

// ---- JSON

// A JSON value built in code: objects keep their members in the order they
// were set. Text() writes two-space indented lines, an object or array
// whose members are all plain values on one line.
class Json {
 public:
  Json() = default;  // null
  Json(double v);    // null when missing (NaN or infinite)
  Json(std::integral auto v) : kind_(Kind::kPlain), text_(std::to_string(v)) {}
  Json(bool v) : kind_(Kind::kPlain), text_(v ? "true" : "false") {}
  Json(const char* s) : Json(std::string(s)) {}
  Json(const std::string& s);
  static Json Object();
  static Json Array();
  // An array of numbers.
  template <typename T>
  static Json ArrayOf(const std::vector<T>& v) {
    Json a = Array();
    for (const T& x : v) a.Push(Json(x));
    return a;
  }

  // Adds a member to an object (made with Object()); returns the object.
  Json& Set(const std::string& key, Json v);
  // Adds an element to an array (made with Array()); returns the array.
  Json& Push(Json v);
  std::string Text() const;

 private:
  enum class Kind { kPlain, kArray, kObject };
  bool flat() const;
  void write(std::string* out, int indent) const;

  Kind kind_ = Kind::kPlain;
  std::string text_ = "null";  // a plain value's JSON text
  std::vector<std::pair<std::string, Json>> members_;  // keys empty in an array
};

// ---- Markdown

class MarkdownTable {
 public:
  struct Column {
    std::string header;
    bool figures = false;  // right-aligned
  };
  explicit MarkdownTable(std::vector<Column> columns) : columns_(std::move(columns)) {}
  // One cell per column.
  void Row(const std::vector<std::string>& cells);
  std::string Text() const;

 private:
  std::vector<Column> columns_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace bench
