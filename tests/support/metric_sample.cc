/*
 * Fetches a metrics page with curl, looks up one series in it, and can repeat that until the value
 * is high enough.
 */
#include "tests/support/metric_sample.h"

#include "tests/support/prom_text.h"
#include "tests/support/run_program.h"
#include "tests/support/wait_until.h"

namespace quovel::test {

double ScrapeMetric(const std::string& hostPort, const std::string& series) {
  auto r = RunProgram("/usr/bin/curl", {"-sS", "--max-time", "5", "http://" + hostPort + "/metrics"},
                      10);
  PromPage page;
  // -1e9 lies below any ordinary threshold, so WaitUntilMetric takes a failed fetch as "not yet"
  // and tries again.
  if (!r.exited || r.status != 0 || ParsePromText(r.out, &page) != "") return -1e9;
  auto it = page.samples.find(series);
  return it == page.samples.end() ? -1e9 : it->second;
}

bool WaitUntilMetric(const std::string& hostPort, const std::string& series, double atLeast,
                     std::chrono::milliseconds limit) {
  return WaitUntil([&] { return ScrapeMetric(hostPort, series) >= atLeast; }, limit,
                   std::chrono::milliseconds(100));
}

}  // namespace quovel::test
