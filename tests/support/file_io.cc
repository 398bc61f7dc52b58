/*
 * Moves whole files between disk and strings in binary mode, so the bytes pass unchanged.
 */
#include "tests/support/file_io.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace quovel::test {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  // Closing flushes, so a write error that shows only then still yields false.
  f.close();
  return bool(f) && ::chmod(path.c_str(), mode) == 0;
}

}  // namespace quovel::test
