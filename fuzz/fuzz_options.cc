// The command line: arguments split at NUL bytes, parsed as quovel parses
// its own, and through a FlagSet with a text and a boolean option.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/quovel/flags.h"
#include "cmd/quovel/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  if (size) args.push_back(cur);

  quovel::cmd::ParsedOptions p = quovel::cmd::ParseOptions(args);
  if (p.exitStatus != -1 && p.exitStatus != 0 && p.exitStatus != 2) std::abort();
  if (p.exitStatus != -1 && p.output.empty()) std::abort();

  std::string text;
  bool flag = false;
  quovel::cmd::FlagSet fs("fuzz");
  fs.String(&text, "s", "def", "a text option");
  fs.Bool(&flag, "b", false, "a boolean option");
  if (fs.Parse(args) == quovel::cmd::FlagSet::Result::kOk) {
    if (fs.Args().size() > args.size()) std::abort();
  } else if (fs.Output().empty()) {
    std::abort();
  }
  bool b;
  quovel::cmd::ParseBool(cur, &b);
  return 0;
}
