// Number and text formatting shared by the benchmarks' tables and JSON.
#pragma once

#include <string>

namespace bench {

// A figure with `prec` decimals; "—" when it is missing (NaN or infinite).
std::string F(double v, int prec = 1);
// A JSON number, or null when missing.
std::string J(double v);
// A JSON string.
std::string Q(const std::string& s);
// "PASS" or "MISS", or "n/a" when the figures to judge are missing.
std::string Verdict(bool have, bool pass);

}  // namespace bench
