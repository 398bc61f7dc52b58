// Bytes as hex text, for test expectations that show every byte.
#pragma once

#include <string>
#include <string_view>

namespace quovel::test {

// "08 92 21": two lower-case digits a byte, separated by spaces.
std::string Hex(std::string_view bytes);
// The bytes of "08 92 21" or "089221".
std::string Unhex(std::string_view hex);

}  // namespace quovel::test
