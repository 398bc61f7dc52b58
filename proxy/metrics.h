// The proxy's metrics page: its counters (families and labels from the
// table in counters.h), the gauges of what is open now and the process
// figures, in the Prometheus text exposition format, version 0.0.4.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proxy/counters.h"
#include "proxy/process_stats.h"

namespace quovel::proxy {

// The Content-Type of the page.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// What is open now, read when the page is made.
struct OpenNow {
  uint64_t udpSessions = 0;
  uint64_t grpcSessions = 0;
  int64_t grpcStreams = 0;
  uint64_t notDurable = 0;  // sessions whose row the state directory lacks (a write failed)
  // With --etcd only (the page has no etcd gauges without it).
  bool etcd = false;
  bool etcdReachable = false;          // the last write or look succeeded, the slot is held
  double etcdLeaseSureSeconds = 0;     // the lease is certainly alive for this long
  uint64_t etcdPending = 0;            // changes waiting to be written to etcd
  bool etcdVouched = false;            // relaying past the lease, on other members' vouchers
  uint64_t etcdVouchersGiven = 0;      // vouchers granted to other members
  // Streams attached for Mosh clients now (with or without etcd).
  int64_t clientStreams = 0;
};

// The page. `process` null leaves the process figures out (when /proc
// could not be read).
std::string RenderMetrics(const Counters& c, const OpenNow& open, const ProcessStats* process);

// Writes the exposition text: a family's "# HELP" and "# TYPE" lines, then
// its samples.
class Exposition {
 public:
  // type: "counter" or "gauge".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, uint64_t value);
  void Sample(std::string_view name, double value);
  // A sample with one label; the value is escaped as the format wants.
  void Sample(std::string_view name, std::string_view label, std::string_view labelValue,
              uint64_t value);
  const std::string& Text() const { return out_; }

 private:
  void value(uint64_t v);
  void value(double v);

  std::string out_;
};

}  // namespace quovel::proxy
