#include "tests/support/search_path.h"

#include "helper/child_process.h"

namespace quovel::test {

bool OnPath(const std::string& name) {
  std::string path;
  return !helper::lookPath(name, &path);
}

std::string FirstMissing(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (!OnPath(name)) return name;
  }
  return "";
}

}  // namespace quovel::test
