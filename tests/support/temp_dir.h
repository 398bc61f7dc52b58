// A scratch directory for one test under the system's temporary directory,
// removed with everything in it at the end.
#pragma once

#include <string>

namespace quovel::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Empty when it could not be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace quovel::test
