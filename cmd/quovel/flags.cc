/*
 * Parses command-line options into variables the caller owns. String and Bool register a flag
 * under its name and store the default at once; Parse then overwrites the variables as it meets
 * the flags, and keeps what follows the options in rest_. A failure leaves the complaint and the
 * usage text in output_, while asking for help leaves the usage text alone.
 */
#include "cmd/quovel/flags.h"

#include "base/text.h"

namespace quovel::cmd {

// Only these exact spellings count, so "yes", "tRUE" and an empty text are refused, and *out then
// keeps its value.
bool ParseBool(std::string_view text, bool* out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view t : kTrue) {
    if (text == t) {
      *out = true;
      return true;
    }
  }
  for (std::string_view f : kFalse) {
    if (text == f) {
      *out = false;
      return true;
    }
  }
  return false;
}

// The pointer is kept and written to by Parse, so the variable must still exist then.
void FlagSet::String(std::string* p, std::string name, std::string def, std::string usage) {
  Flag f;
  f.text = p;
  f.defText = def;
  f.usage = std::move(usage);
  *p = std::move(def);
  flags_[std::move(name)] = std::move(f);
}

void FlagSet::Bool(bool* p, std::string name, bool def, std::string usage) {
  Flag f;
  f.isBool = true;
  f.flag = p;
  f.defBool = def;
  f.usage = std::move(usage);
  *p = def;
  flags_[std::move(name)] = std::move(f);
}

FlagSet::Result FlagSet::fail(std::string complaint) {
  complaint_ = std::move(complaint);
  output_ = complaint_ + "\n" + Usage();
  return Result::kError;
}

FlagSet::Result FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  output_.clear();
  complaint_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A lone "-" and anything not starting with "-" end the options.
    if (s.size() < 2 || s[0] != '-') break;
    // One minus or two mean the same, so "-x" and "--x" name one flag; "---x" and "-=x" are
    // refused below.
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + s);
    }
    bool hasValue = false;
    std::string_view value;
    // Only the first '=' splits: "-a=b=c" gives the name "a" and the value "b=c". "-a=" counts as
    // having a value, an empty one, so a string flag does not take the next argument.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Looked up only after the table, so a registered flag named "h" or "help" takes precedence.
      if (name == "help" || name == "h") {
        output_ = Usage();
        return Result::kHelp;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    Flag& f = it->second;
    if (f.isBool) {
      // A boolean never takes the next argument: in "-v false" the flag becomes true, and "false"
      // ends the options as the first of the rest.
      if (!hasValue) {
        *f.flag = true;
      } else if (bool b; ParseBool(value, &b)) {
        *f.flag = b;
      } else {
        return fail("invalid boolean value " + Quote(value) + " for -" + std::string(name) +
                    ": parse error");
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      // The next argument is taken whatever it looks like, even with a leading minus, and the loop
      // then steps past it.
      value = args[++i];
    }
    *f.text = std::string(value);
  }
  // Here i is the first argument not consumed. After a failure this is not reached and rest_ stays
  // empty, but flags handled earlier keep their new values.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Result::kOk;
}

void FlagSet::SetUsageText(std::string header, std::string footer) {
  header_ = std::move(header);
  footer_ = std::move(footer);
}

std::string FlagSet::Usage() const {
  std::string out = header_.empty() ? "Usage of " + name_ + ":\n" : header_;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.isBool) line += " string";
    // A one-letter boolean fits its usage on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (char c : f.usage) {
      line += c;
      // Further lines of a usage text get the same indent as its first line has below a longer
      // flag name.
      if (c == '\n') line += "    \t";
    }
    if (f.isBool) {
      line += f.defBool ? " (default true)" : " (default false)";
    } else if (f.defText.empty()) {
      line += " (no default)";
    } else {
      line += " (default " + Quote(f.defText) + ")";
    }
    out += line;
    out += '\n';
  }
  return out + footer_;
}

}  // namespace quovel::cmd
