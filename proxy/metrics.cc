/*
 * Builds the metrics page as one growing string. RenderMetrics makes a fresh Exposition for each
 * page and appends the gauges of what is open, the etcd gauges if etcd is in use, the counter
 * families and finally the process figures. For each metric it calls Family and then Sample under
 * the same name; Exposition doesn't check this pairing, so the caller must keep the order. Both
 * Sample forms end in a value() overload, which formats the number and closes the line.
 */
#include "proxy/metrics.h"

#include <charconv>
#include <cmath>

#include "proxy/transport.h"

namespace quovel::proxy {

// In help text only backslash and newline are escaped, since a raw newline would end the comment
// line early; quotes may stand as they are. Name and type are copied unchanged, so they must
// already be valid.
void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  for (char c : help) {
    if (c == '\\') {
      out_ += "\\\\";
    } else if (c == '\n') {
      out_ += "\\n";
    } else {
      out_ += c;
    }
  }
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void Exposition::Sample(std::string_view name, uint64_t v) {
  out_ += name;
  out_ += ' ';
  value(v);
}

void Exposition::Sample(std::string_view name, double v) {
  out_ += name;
  out_ += ' ';
  value(v);
}

// Label values sit between quotes, so a quote is escaped here too: label `l` with value `a"b` and
// v = 5 gives `name{l="a\"b"} 5`. The label name itself is not escaped.
void Exposition::Sample(std::string_view name, std::string_view label,
                        std::string_view labelValue, uint64_t v) {
  out_ += name;
  out_ += '{';
  out_ += label;
  out_ += "=\"";
  for (char c : labelValue) {
    if (c == '\\') {
      out_ += "\\\\";
    } else if (c == '"') {
      out_ += "\\\"";
    } else if (c == '\n') {
      out_ += "\\n";
    } else {
      out_ += c;
    }
  }
  out_ += "\"} ";
  value(v);
}

void Exposition::value(uint64_t v) {
  char buf[24];
  // The largest uint64_t has 20 digits, so 24 bytes always suffice. to_chars writes no terminating
  // zero; r.ptr marks the end.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  out_ += '\n';
}

void Exposition::value(double v) {
  // Handled before to_chars, which would write "nan" and "inf" rather than the format's spellings.
  if (std::isnan(v)) {
    out_ += "NaN\n";
    return;
  }
  if (std::isinf(v)) {
    out_ += v > 0 ? "+Inf\n" : "-Inf\n";
    return;
  }
  // The shortest text that reads back as the same number.
  char buf[32];
  // The longest result has 24 characters, as in -2.2250738585072014e-308, so it fits. A large
  // round value may come out in exponent form: 1000000 becomes 1e+06.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  out_ += '\n';
}

std::string RenderMetrics(const Counters& c, const OpenNow& open, const ProcessStats* process) {
  Exposition x;
  x.Family("quovel_proxy_sessions_open", "gauge", "Sessions open now.");
  x.Sample("quovel_proxy_sessions_open", open.udpSessions + open.grpcSessions);
  x.Family("quovel_proxy_sessions_open_by_transport", "gauge",
           "Sessions open now, by the transport they were opened over (udp or grpc).");
  x.Sample("quovel_proxy_sessions_open_by_transport", "transport",
           TransportName(Transport::kUDP), open.udpSessions);
  x.Sample("quovel_proxy_sessions_open_by_transport", "transport",
           TransportName(Transport::kGRPC), open.grpcSessions);
  x.Family("quovel_proxy_grpc_streams_open", "gauge", "gRPC streams carrying a session now.");
  // The count is signed; without the clamp, -1 would be cast to 18446744073709551615.
  x.Sample("quovel_proxy_grpc_streams_open",
           static_cast<uint64_t>(open.grpcStreams > 0 ? open.grpcStreams : 0));
  x.Family("quovel_proxy_client_streams_attached", "gauge",
           "Streams attached for Mosh clients (the MoshClient service) now.");
  x.Sample("quovel_proxy_client_streams_attached",
           static_cast<uint64_t>(open.clientStreams > 0 ? open.clientStreams : 0));
  x.Family("quovel_proxy_sessions_not_durable", "gauge",
           "Sessions open now whose row is not in the state directory because writing it "
           "failed; a stop or crash before a retry succeeds loses them.");
  x.Sample("quovel_proxy_sessions_not_durable", open.notDurable);
  if (open.etcd) {
    x.Family("quovel_proxy_etcd_reachable", "gauge",
             "1 while etcd answers and this instance holds its public address there (new "
             "sessions are taken), else 0 (new sessions are refused with a retry hint).");
    // The explicit uint64_t picks the overload: a plain 1u converts equally well to uint64_t and
    // double, and the call would be ambiguous.
    x.Sample("quovel_proxy_etcd_reachable", uint64_t{open.etcdReachable ? 1u : 0u});
    x.Family("quovel_proxy_etcd_lease_sure_seconds", "gauge",
             "How long this instance's etcd lease is certainly alive from now, in seconds; "
             "negative once it may have expired.");
    x.Sample("quovel_proxy_etcd_lease_sure_seconds", open.etcdLeaseSureSeconds);
    x.Family("quovel_proxy_etcd_pending_changes", "gauge",
             "Session changes (opens, closes, new addresses, last activity) waiting to be "
             "written to etcd.");
    x.Sample("quovel_proxy_etcd_pending_changes", open.etcdPending);
    x.Family("quovel_proxy_etcd_vouched", "gauge",
             "1 while this instance relays past its etcd lease because every other member "
             "vouched for it (etcd out of reach for all of them), else 0.");
    x.Sample("quovel_proxy_etcd_vouched", uint64_t{open.etcdVouched ? 1u : 0u});
    x.Family("quovel_proxy_etcd_vouchers_given_total", "counter",
             "Vouchers this instance granted to other members whose etcd lease was not "
             "renewed; each is a promise to claim nothing for 3 seconds.");
    x.Sample("quovel_proxy_etcd_vouchers_given_total", open.etcdVouchersGiven);
  }

  // Walks all counters once per family, so that a family's samples stay together under its header
  // whatever order ForEach visits them in. A family with no matching entry still gets its header.
  for (const CounterFamilyInfo& f : kCounterFamilies) {
    x.Family(f.name, "counter", f.help);
    c.ForEach([&](const Counters::Entry& e) {
      if (e.family != f.family) return;
      // An empty label string means the family's samples carry no label; the pointer itself must
      // not be null.
      if (*f.label) {
        x.Sample(f.name, f.label, e.label, e.value);
      } else {
        x.Sample(f.name, e.value);
      }
    });
  }

  // These names lack the quovel_proxy_ prefix because they are the conventional ones of Prometheus
  // client libraries, which ready-made dashboards look for.
  if (process) {
    x.Family("process_cpu_seconds_total", "counter", "User and system CPU time spent, in seconds.");
    x.Sample("process_cpu_seconds_total", process->cpuSeconds);
    x.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    x.Sample("process_resident_memory_bytes", process->residentBytes);
    x.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    x.Sample("process_virtual_memory_bytes", process->virtualBytes);
    x.Family("process_open_fds", "gauge", "Open file descriptors.");
    x.Sample("process_open_fds", process->openFds);
    x.Family("process_max_fds", "gauge", "Limit on open file descriptors (the soft limit).");
    x.Sample("process_max_fds", process->maxFds);
    x.Family("process_start_time_seconds", "gauge",
             "Start time of the process since the Unix epoch, in seconds.");
    x.Sample("process_start_time_seconds", process->startTimeSeconds);
  }
  // Text() returns a reference into x, which ends here; returning by value copies the page out
  // first.
  return x.Text();
}

}  // namespace quovel::proxy
