// One sample of a running proxy's metrics page (--metrics-listen), fetched
// with curl and read by the strict reader of prom_text.h.
#pragma once

#include <chrono>
#include <string>

namespace quovel::test {

// The value of `series` (`name` or `name{label="value"}`) on the page at
// "host:port"; a large negative number when the page cannot be fetched,
// is not valid or has no such series.
double ScrapeMetric(const std::string& hostPort, const std::string& series);

// Whether `series` reaches at least `atLeast` within `limit`.
bool WaitUntilMetric(const std::string& hostPort, const std::string& series, double atLeast,
                     std::chrono::milliseconds limit);

}  // namespace quovel::test
