/*
 * Parses benchmark options and builds the JSON and Markdown text of the results. Each option
 * registered on Flags becomes a function in a map, keyed by name, that checks a value and stores
 * it; Parse looks the names up in two passes, presets first. A Json value is a tree put together
 * with Set and Push and turned into text by a recursive write, while MarkdownTable holds its rows
 * until Text joins them.
 */
#include "bench/report.h"

#include <cmath>
#include <cstdio>
#include <sstream>
#include <exception>

namespace bench {

std::string F(double v, int prec) {
  if (std::isnan(v) || std::isinf(v)) return "—";
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", prec, v);
  return b;
}

std::string Verdict(bool have, bool pass) { return have ? (pass ? "PASS" : "MISS") : "n/a"; }

// ---- options

namespace {

// A whole-string number parse: std::sto* with nothing left over.
template <typename T, typename Fn>
bool parseNumber(const std::string& v, T* to, Fn conv) {
  // std::sto* throws when there are no digits or the number is out of range, which the catch turns
  // into false; "12x" converts but leaves used at 2 of 3 characters and is refused too. The target
  // keeps its old value on a refusal.
  try {
    size_t used = 0;
    T x = conv(v, &used);
    if (used != v.size()) return false;
    *to = x;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void Flags::String(const std::string& name, std::string* to) {
  // The lambda keeps the raw pointer, so the target must still exist when Parse runs.
  values_[name] = [to](const std::string& v) {
    *to = v;
    return true;
  };
}

void Flags::Int(const std::string& name, int* to) {
  values_[name] = [to](const std::string& v) {
    return parseNumber(v, to, [](const std::string& s, size_t* used) { return std::stoi(s, used); });
  };
}

void Flags::Uint(const std::string& name, uint64_t* to) {
  values_[name] = [to](const std::string& v) {
    // stoull accepts a minus sign and wraps, so "-1" would come out as 18446744073709551615
    // without this test.
    return !v.empty() && v[0] != '-' &&
           parseNumber(v, to, [](const std::string& s, size_t* used) { return uint64_t(std::stoull(s, used)); });
  };
}

void Flags::Double(const std::string& name, double* to) {
  values_[name] = [to](const std::string& v) {
    return parseNumber(v, to, [](const std::string& s, size_t* used) { return std::stod(s, used); });
  };
}

void Flags::Custom(const std::string& name, std::function<bool(const std::string&)> parse) {
  values_[name] = std::move(parse);
}

void Flags::Preset(const std::string& name, std::function<void()> apply) { presets_[name] = std::move(apply); }

bool Flags::Parse(int argc, char** argv) const {
  auto fail = [this](const std::string& why) {
    if (!why.empty()) std::fprintf(stderr, "%s\n", why.c_str());
    std::fprintf(stderr, "%s", usage_.c_str());
    return false;
  };
  // Presets run in a pass of their own, so "--name=5 --smoke" ends with 5 even if the smoke preset
  // sets the same variable.
  for (int i = 1; i < argc; ++i) {
    auto p = argv[i][0] == '-' && argv[i][1] == '-' ? presets_.find(argv[i] + 2) : presets_.end();
    if (p != presets_.end()) p->second();
  }
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") return fail("");
    if (a.rfind("--", 0) == 0 && presets_.count(a.substr(2))) continue;
    const size_t eq = a.find('=');
    if (a.rfind("--", 0) != 0 || eq == std::string::npos) return fail("unknown argument " + a);
    // The first '=' divides the argument, so a value may contain more of them: "--env=A=B" has eq
    // at 5, name "env" and value "A=B".
    const std::string k = a.substr(2, eq - 2), v = a.substr(eq + 1);
    auto it = values_.find(k);
    if (it == values_.end()) return fail("unknown option --" + k);
    if (!it->second(v)) return fail("bad value for --" + k + ": " + v);
  }
  return true;
}

std::vector<std::string> SplitList(const std::string& v) {
  std::vector<std::string> out;
  std::stringstream ss(v);
  for (std::string p; std::getline(ss, p, ',');) {
    if (!p.empty()) out.push_back(p);
  }
  return out;
}

// ---- JSON

Json::Json(double v) {
  // The early return leaves the members at their defaults, a plain value with the text null.
  if (std::isnan(v) || std::isinf(v)) return;
  char b[64];
  std::snprintf(b, sizeof b, "%.6g", v);
  text_ = b;
}

Json::Json(const std::string& s) : text_("\"") {
  for (char c : s) {
    if (c == '"' || c == '\\') {
      text_ += '\\';
      text_ += c;
    } else if (c == '\n') {
      text_ += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // The cast keeps bytes of 0x80 and above, as in UTF-8, out of this branch where char is
      // signed; they are copied unchanged.
      text_ += ' ';
    } else {
      text_ += c;
    }
  }
  text_ += '"';
}

Json Json::Object() {
  Json j;
  j.kind_ = Kind::kObject;
  return j;
}

Json Json::Array() {
  Json j;
  j.kind_ = Kind::kArray;
  return j;
}

Json& Json::Set(const std::string& key, Json v) {
  members_.emplace_back(key, std::move(v));
  return *this;
}

Json& Json::Push(Json v) {
  members_.emplace_back("", std::move(v));
  return *this;
}

bool Json::flat() const {
  // An empty container has nothing to fail the test and counts as flat, so it prints as {} or [].
  for (const auto& m : members_) {
    if (m.second.kind_ != Kind::kPlain) return false;
  }
  return true;
}

void Json::write(std::string* out, int indent) const {
  if (kind_ == Kind::kPlain) {
    *out += text_;
    return;
  }
  const bool object = kind_ == Kind::kObject;
  // `indent` is the column of the closing bracket, and members stand two further in. Only direct
  // members decide the layout: an object holding 1 and [1, 2] takes several lines, yet its inner
  // array stays on one.
  const bool oneLine = flat();
  const std::string pad(size_t(indent + 2), ' ');
  *out += object ? '{' : '[';
  for (size_t i = 0; i < members_.size(); ++i) {
    *out += i ? (oneLine ? ", " : ",\n") : (oneLine ? "" : "\n");
    if (!oneLine) *out += pad;
    if (object) *out += Json(members_[i].first).text_ + ": ";
    members_[i].second.write(out, indent + 2);
  }
  if (!oneLine && !members_.empty()) *out += "\n" + std::string(size_t(indent), ' ');
  *out += object ? '}' : ']';
}

std::string Json::Text() const {
  std::string out;
  write(&out, 0);
  return out + "\n";
}

// ---- Markdown

void MarkdownTable::Row(const std::vector<std::string>& cells) { rows_.push_back(cells); }

std::string MarkdownTable::Text() const {
  std::string out = "|";
  for (const Column& c : columns_) out += " " + c.header + " |";
  out += "\n|";
  for (const Column& c : columns_) out += c.figures ? "---:|" : "---|";
  out += "\n";
  for (const auto& row : rows_) {
    out += "|";
    // The columns set the width: a short row is filled with empty cells and surplus cells are
    // dropped.
    for (size_t i = 0; i < columns_.size(); ++i) out += " " + (i < row.size() ? row[i] : std::string()) + " |";
    out += "\n";
  }
  return out;
}

}  // namespace bench
