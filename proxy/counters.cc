#include "proxy/counters.h"

namespace quovel::proxy {

std::string Counters::Summary() const {
  std::string s;
  ForEach([&](const Entry& e) {
    if (!s.empty()) s += ' ';
    s += e.key;
    s += '=';
    s += std::to_string(e.value);
  });
  return s;
}

uint64_t Counters::Sum() const {
  uint64_t sum = 0;
  ForEach([&](const Entry& e) { sum += e.value; });
  return sum;
}

}  // namespace quovel::proxy
