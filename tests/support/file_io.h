// Whole files in tests: reading one into a string, writing one from a string.
#pragma once

#include <sys/types.h>

#include <string>

namespace quovel::test {

// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Replaces the file's content with `text` and sets its permission bits;
// false when it could not be written.
bool WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644);

}  // namespace quovel::test
