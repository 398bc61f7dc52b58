// quovel-proxy's metrics: the counter table behind the log summary and the
// metrics page, the exposition text, the process figures, the real program
// scraped with curl after known traffic over both transports, and scrapes
// that still answer beside connections that are no scraper's (half a
// request and gone, or a byte now and then) while a session relays.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/unique_fd.h"
#include "proxy/counters.h"
#include "proxy/metrics.h"
#include "proxy/options.h"
#include "proto/readers.h"
#include "proxy/process_stats.h"
#include "tests/support/mosh_client_socket.h"
#include "tests/support/prom_text.h"
#include "tests/support/proxy_grpc_client.h"
#include "tests/support/proxy_process.h"
#include "tests/support/quovel_socket.h"
#include "tests/support/request_envelopes.h"
#include "tests/support/run_program.h"
#include "tests/support/wait_until.h"

namespace {

using namespace quovel::test;
using namespace std::chrono_literals;
using quovel::proto::Request;
using quovel::proto::Response;
using quovel::proto::NewSessionResponse;
using quovel::proto::Quovel;
using quovel::proxy::CounterFamily;
using quovel::proxy::CounterFamilyInfo;
using quovel::proxy::Counters;
using quovel::proxy::kCounterFamilies;

// The summary as the proxy has always logged it; counters added later come
// after these.
constexpr const char* kSummaryKeys[] = {
    "opened",        "closed",         "expired",          "refused_grace",      "refused_rate",
    "refused_limit", "to_client",      "from_client",      "keepalives",         "drop_garbage",
    "drop_magic",    "drop_oversize",  "drop_unknown_token", "drop_bad_type",    "drop_too_big",
    "drop_no_quovel", "drop_no_client", "drop_queue_full",  "send_errors",       "streams_refused",
    "stream_takeovers"};

// Every counter set to a different value: 101, 102, ... in table order.
void setDistinct(Counters* c) {
  uint64_t n = 101;
#define QUOVEL_TEST_SET(member, key, family, label) c->member = n++;
  QUOVEL_PROXY_COUNTERS(QUOVEL_TEST_SET)
#undef QUOVEL_TEST_SET
}

const CounterFamilyInfo& info(CounterFamily f) {
  for (const auto& i : kCounterFamilies) {
    if (i.family == f) return i;
  }
  ADD_FAILURE() << "family " << static_cast<int>(f) << " is not in kCounterFamilies";
  return kCounterFamilies[0];
}

std::string series(const std::string& name, const std::string& label = "",
                   const std::string& value = "") {
  return label.empty() ? name : name + "{" + label + "=\"" + value + "\"}";
}

TEST(ProxyCounters, SummaryKeepsTheLoggedKeysInTheirOrder) {
  Counters c;
  setDistinct(&c);
  std::string want;
  uint64_t n = 101;
  for (const char* k : kSummaryKeys) {
    if (!want.empty()) want += ' ';
    want += std::string(k) + "=" + std::to_string(n++);
  }
  std::string got = c.Summary();
  ASSERT_EQ(got.substr(0, want.size()), want);
  // Later counters follow, in the same form.
  EXPECT_NE(got.find(" to_client_bytes=", want.size()), std::string::npos) << got;
  EXPECT_NE(got.find(" from_client_bytes=", want.size()), std::string::npos) << got;

  uint64_t sum = c.Sum();
  c.dropQueueFull++;
  EXPECT_NE(c.Sum(), sum);
}

TEST(ProxyMetrics, PageShowsEveryCounterOnceUnderItsFamily) {
  Counters c;
  setDistinct(&c);
  quovel::proxy::OpenNow open{3, 4, 2, 5};
  open.clientStreams = 6;
  quovel::proxy::ProcessStats ps;
  ps.cpuSeconds = 1.25;
  ps.residentBytes = 5 << 20;
  ps.virtualBytes = 7 << 20;
  ps.openFds = 12;
  ps.maxFds = 65536;
  ps.startTimeSeconds = 1797409449.03;
  std::string text = quovel::proxy::RenderMetrics(c, open, &ps);

  PromPage page;
  ASSERT_EQ(ParsePromText(text, &page), "") << text;

  // The table is consistent: families of one counter have no label, the
  // others a distinct non-empty label value per counter; every family is used.
  std::map<CounterFamily, int> perFamily;
  std::set<std::string> labelsSeen, keys;
  size_t counters = 0;
  c.ForEach([&](const Counters::Entry& e) {
    ++counters;
    EXPECT_TRUE(keys.insert(e.key).second) << "summary key twice: " << e.key;
    const CounterFamilyInfo& f = info(e.family);
    ++perFamily[e.family];
    EXPECT_EQ(*f.label == '\0', *e.label == '\0') << e.key;
    EXPECT_TRUE(labelsSeen.insert(std::string(f.name) + "/" + e.label).second) << e.key;
    std::string s = series(f.name, f.label, e.label);
    ASSERT_EQ(page.samples.count(s), 1u) << s << " missing\n" << text;
    EXPECT_EQ(page.samples[s], static_cast<double>(e.value)) << s;
  });
  size_t counterSamples = 0;
  for (const auto& f : kCounterFamilies) {
    SCOPED_TRACE(f.name);
    EXPECT_GE(perFamily[f.family], 1);
    if (*f.label == '\0') {
      EXPECT_EQ(perFamily[f.family], 1);
    }
    EXPECT_EQ(page.types[f.name], "counter");
    EXPECT_FALSE(page.help[f.name].empty());
    std::string name = f.name;
    EXPECT_EQ(name.rfind("quovel_proxy_", 0), 0u);
    EXPECT_EQ(name.substr(name.size() - 6), "_total");
    for (auto& [s, v] : page.samples) {
      if (s == name || s.rfind(name + "{", 0) == 0) ++counterSamples;
    }
  }
  EXPECT_EQ(counterSamples, counters) << "samples the table does not hold";

  std::map<std::string, double> gauges = {
      {"quovel_proxy_sessions_open", 7},
      {series("quovel_proxy_sessions_open_by_transport", "transport", "udp"), 3},
      {series("quovel_proxy_sessions_open_by_transport", "transport", "grpc"), 4},
      {"quovel_proxy_grpc_streams_open", 2},
      {"quovel_proxy_sessions_not_durable", 5},
      {"quovel_proxy_client_streams_attached", 6},
      {"process_cpu_seconds_total", 1.25},
      {"process_resident_memory_bytes", 5 << 20},
      {"process_virtual_memory_bytes", 7 << 20},
      {"process_open_fds", 12},
      {"process_max_fds", 65536},
      {"process_start_time_seconds", 1797409449.03},
  };
  for (auto& [s, v] : gauges) {
    ASSERT_EQ(page.samples.count(s), 1u) << s << " missing";
    EXPECT_EQ(page.samples[s], v) << s;
  }
  EXPECT_EQ(page.types["quovel_proxy_sessions_open"], "gauge");
  EXPECT_EQ(page.types["quovel_proxy_sessions_open_by_transport"], "gauge");
  EXPECT_EQ(page.types["quovel_proxy_grpc_streams_open"], "gauge");
  EXPECT_EQ(page.types["quovel_proxy_sessions_not_durable"], "gauge");
  EXPECT_EQ(page.types["quovel_proxy_client_streams_attached"], "gauge");
  EXPECT_EQ(page.types["process_cpu_seconds_total"], "counter");
  EXPECT_EQ(page.types["process_start_time_seconds"], "gauge");

  // Without the process figures the page has none of them.
  PromPage bare;
  ASSERT_EQ(ParsePromText(quovel::proxy::RenderMetrics(c, open, nullptr), &bare), "");
  for (auto& [name, type] : bare.types) EXPECT_NE(name.rfind("process_", 0), 0u) << name;
  EXPECT_EQ(bare.samples.size(), page.samples.size() - 6);
}

TEST(ProxyMetrics, ExpositionEscapesAndNumbers) {
  quovel::proxy::Exposition x;
  x.Family("m", "gauge", "a back\\slash and a\nline feed");
  x.Sample("m", "l", "quote\" back\\slash\nfeed", uint64_t{5});
  x.Sample("m", "l", "plain", uint64_t{18446744073709551615u});
  x.Family("d", "gauge", "doubles");
  x.Sample("d", 0.1);
  x.Family("e", "gauge", "large");
  x.Sample("e", 1797409449.03);
  x.Family("i", "gauge", "infinite");
  x.Sample("i", HUGE_VAL);
  PromPage page;
  ASSERT_EQ(ParsePromText(x.Text(), &page), "") << x.Text();
  EXPECT_EQ(page.help["m"], "a back\\slash and a\nline feed");
  EXPECT_EQ(page.samples["m{l=\"quote\" back\\slash\nfeed\"}"], 5);
  EXPECT_NE(x.Text().find("m{l=\"plain\"} 18446744073709551615\n"), std::string::npos);
  EXPECT_NE(x.Text().find("d 0.1\n"), std::string::npos) << x.Text();
  EXPECT_EQ(page.samples["e"], 1797409449.03);
  EXPECT_TRUE(std::isinf(page.samples["i"]));

  // The reader catches what the format forbids.
  struct Case {
    const char* name;
    const char* text;
  } bad[] = {
      {"no TYPE", "x 1\n"},
      {"TYPE after samples", "# TYPE x gauge\nx 1\n# TYPE y gauge\ny 1\n# TYPE x gauge\n"},
      {"split family", "# TYPE x gauge\n# TYPE y gauge\nx{a=\"1\"} 1\ny 1\nx{a=\"2\"} 1\n"},
      {"bad label", "# TYPE x gauge\nx{1a=\"v\"} 1\n"},
      {"unquoted label", "# TYPE x gauge\nx{a=v} 1\n"},
      {"bad escape", "# TYPE x gauge\nx{a=\"\\t\"} 1\n"},
      {"bad value", "# TYPE x gauge\nx one\n"},
      {"same series", "# TYPE x gauge\nx 1\nx 2\n"},
      {"no final line feed", "# TYPE x gauge\nx 1"},
  };
  for (auto& tc : bad) {
    PromPage p;
    EXPECT_NE(ParsePromText(tc.text, &p), "") << tc.name;
  }
}

TEST(ProxyProcessStats, ReadsStatAndThisProcess) {
  // A command name with spaces and parentheses; 100 ticks per second.
  std::string stat =
      "4242 (a) b (c) S 1 4242 4242 0 -1 4194560 1 0 0 0 250 125 0 0 20 0 7 0 "
      "50000 123456789 300 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
  std::string procStat = "cpu  1 2 3 4\nintr 1 2\nbtime 1797000000\nprocesses 9\n";
  quovel::proxy::ProcessStats ps;
  ASSERT_FALSE(quovel::proxy::ParseProcStat(stat, procStat, 100, 4096, &ps));
  EXPECT_DOUBLE_EQ(ps.cpuSeconds, 3.75);
  EXPECT_EQ(ps.virtualBytes, 123456789u);
  EXPECT_EQ(ps.residentBytes, 300u * 4096);
  EXPECT_DOUBLE_EQ(ps.startTimeSeconds, 1797000500.0);
  EXPECT_TRUE(quovel::proxy::ParseProcStat("4242 (x) S 1 2", procStat, 100, 4096, &ps));
  EXPECT_TRUE(quovel::proxy::ParseProcStat(stat, "cpu 1 2\n", 100, 4096, &ps));

  // This process, from the real /proc.
  int extra[3];
  for (int& fd : extra) fd = ::dup(2);
  quovel::proxy::ProcessStats self;
  ASSERT_FALSE(quovel::proxy::ReadProcessStats(&self));
  quovel::proxy::ProcessStats more;
  for (int fd : extra) ::close(fd);
  ASSERT_FALSE(quovel::proxy::ReadProcessStats(&more));
  EXPECT_EQ(self.openFds, more.openFds + 3);
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  EXPECT_EQ(self.maxFds, rl.rlim_cur);
  EXPECT_GT(self.residentBytes, 1u << 20);
  EXPECT_GE(self.virtualBytes, self.residentBytes);
  double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(self.startTimeSeconds, now + 1);
  EXPECT_GT(self.startTimeSeconds, now - 3600);
}

// The three listen options take HOST:PORT alike, with a port from 0 to
// 65535: a larger one would be taken modulo 65536 further down.
TEST(ProxyOptions, ListenAddresses) {
  struct Case {
    const char* value;
    bool ok;
  } cases[] = {
      {"127.0.0.1:9100", true}, {"127.0.0.1:0", true},   {"[::1]:9100", true},
      {"localhost:65535", true}, {":9100", true},        {"127.0.0.1", false},
      {"127.0.0.1:", false},     {"127.0.0.1:65536", false}, {"127.0.0.1:-1", false},
      {"127.0.0.1:http", false}, {"::1:9100", false},    {"", false},
      {"127.0.0.1:99999", false}, {"127.0.0.1:93017", false}, {"[::1]:131071", false},
      {"127.0.0.1:+80", false},   {"127.0.0.1:4294967376", false}, {"[::1]", false},
  };
  struct Option {
    const char* name;
    std::string quovel::proxy::Options::*field;
  } options[] = {
      {"metrics-listen", &quovel::proxy::Options::metricsListen},
      {"listen", &quovel::proxy::Options::listen},
      {"grpc-listen", &quovel::proxy::Options::grpcListen},
  };
  for (const Option& opt : options) {
    for (auto& tc : cases) {
      SCOPED_TRACE(std::string("--") + opt.name + "=" + tc.value);
      quovel::proxy::Options o;
      // The other listen option serves; the one under test may be refused.
      const std::string other =
          std::string(opt.name) == "listen" ? "--grpc-listen=127.0.0.1:0" : "--listen=127.0.0.1:0";
      quovel::Err e =
          quovel::proxy::ParseOptions({other, std::string("--") + opt.name + "=" + tc.value}, &o);
      EXPECT_EQ(!e, tc.ok) << e.Text();
      if (tc.ok) {
        EXPECT_EQ(o.*opt.field, tc.value);
      } else {
        EXPECT_NE(e.Text().find(std::string("invalid value \"") + tc.value + "\" for --" +
                                opt.name + ": want HOST:PORT"),
                  std::string::npos)
            << e.Text();
      }
    }
  }
  quovel::proxy::Options off;
  ASSERT_FALSE(quovel::proxy::ParseOptions({"--listen=127.0.0.1:0"}, &off));
  EXPECT_EQ(off.metricsListen, "");
}

// --- The real program, scraped with curl. ---

struct HTTPReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Runs curl with `args` (after -sS -i) and splits its answer.
HTTPReply Curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"-sS", "-i", "--max-time", "10"});
  auto r = quovel::test::RunProgram("/usr/bin/curl", args, 20);
  HTTPReply h;
  EXPECT_TRUE(r.exited && r.status == 0) << "curl failed: " << r.err;
  size_t end = r.out.find("\r\n\r\n");
  if (end == std::string::npos) {
    ADD_FAILURE() << "no HTTP answer: " << r.out;
    return h;
  }
  std::string head = r.out.substr(0, end);
  h.body = r.out.substr(end + 4);
  size_t eol = head.find("\r\n");
  std::string statusLine = head.substr(0, eol);
  if (statusLine.rfind("HTTP/1.", 0) == 0 && statusLine.size() > 12) {
    h.status = std::stoi(statusLine.substr(9, 3));
  }
  for (size_t pos = eol; pos != std::string::npos && pos < head.size();) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos
                                                                        : next - pos - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      size_t v = line.find_first_not_of(' ', colon + 1);
      h.headers[name] = v == std::string::npos ? "" : line.substr(v);
    }
    pos = next;
  }
  return h;
}

// Scrapes `url` and checks the answer and the format.
PromPage Scrape(const std::string& url) {
  HTTPReply r = Curl({url});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  PromPage page;
  std::string fault = ParsePromText(r.body, &page);
  EXPECT_EQ(fault, "") << r.body;
  return page;
}

// Scrapes until every series in `want` has its value (the proxy counts a
// datagram just after sending it); returns the last page.
PromPage ScrapeUntil(const std::string& url, const std::map<std::string, double>& want) {
  PromPage page;
  auto matches = [&] {
    page = Scrape(url);
    for (auto& [s, v] : want) {
      auto it = page.samples.find(s);
      if (it == page.samples.end() || it->second != v) return false;
    }
    return true;
  };
  if (!WaitUntil(matches, 10s)) {
    for (auto& [s, v] : want) {
      EXPECT_EQ(page.samples.count(s) ? page.samples[s] : -1, v) << s;
    }
  }
  return page;
}

std::string drops(const char* reason) {
  return series("quovel_proxy_drops_total", "reason", reason);
}
std::string dir(const char* family, const char* d) {
  return series(std::string("quovel_proxy_") + family + "_total", "direction", d);
}

TEST(ProxyMetricsBinary, ScrapeShowsKnownTrafficOverBothTransports) {
  ProxyProcess p({"--listen=127.0.0.1:0", "--grpc-listen=127.0.0.1:0",
                  "--metrics-listen=127.0.0.1:0", "--public-host=127.0.0.1", "--max-sessions=2",
                  "--session-rate=0", "--stats-interval=0"});
  auto udp = p.WaitFor(R"(listening udp (127\.0\.0\.1:\d+))");
  ASSERT_FALSE(udp.empty()) << p.err();
  auto grpcL = p.WaitFor(R"(listening grpc (127\.0\.0\.1:\d+))");
  ASSERT_FALSE(grpcL.empty()) << p.err();
  auto met = p.WaitFor(R"(listening metrics (127\.0\.0\.1:(\d+)))");
  ASSERT_FALSE(met.empty()) << p.err();
  ASSERT_NE(met[2], "0");
  const std::string url = "http://" + met[1] + "/metrics";

  // Nothing yet.
  PromPage page = Scrape(url);
  EXPECT_EQ(page.samples["quovel_proxy_sessions_open"], 0);
  EXPECT_EQ(page.samples["quovel_proxy_sessions_opened_total"], 0);
  EXPECT_EQ(page.samples[dir("datagrams", "from_client")], 0);

  // A session over datagram envelopes: 3 datagrams from the Mosh client,
  // 2 back, a keepalive, an undecodable envelope and one with a wrong magic.
  QuovelSock q(udp[1]);
  q.Send(SessionRequest());
  Response r;
  ASSERT_TRUE(q.Recv(&r));
  ASSERT_EQ(quovel::proto::GetType(r), Response::NEW_SESSION);
  NewSessionResponse ns;
  ASSERT_TRUE(ns.ParseFromString(r.message()));
  const int udpPort = static_cast<int>(ns.client_addr().port());
  const std::string udpToken = ns.session_token();
  MoshClient mosh;
  uint64_t fromBytes = 0, toBytes = 0;
  for (size_t n : {10, 20, 30}) {
    mosh.SendTo(udpPort, std::string(n, 'u'));
    fromBytes += n;
    ASSERT_TRUE(q.Recv(&r));
    ASSERT_EQ(quovel::proto::GetType(r), Response::PROXY_DATA);
  }
  for (size_t n : {100, 200}) {
    std::string payload(n, 'd');
    q.Send(DataRequest(udpToken, &payload));
    toBytes += n;
    std::string got;
    ASSERT_TRUE(mosh.Recv(&got));
    EXPECT_EQ(got, payload);
  }
  q.Send(DataRequest(udpToken, nullptr));
  q.SendRaw(std::string("\xff\xff\xff\xff\xff", 5));
  std::string x = "x";
  Request wrongMagic = DataRequest(udpToken, &x);
  wrongMagic.set_magic(4243);
  q.Send(wrongMagic);

  // A session over gRPC: 4 datagrams from the Mosh client, 1 back, an empty
  // message (keepalive); then a stream with an unknown token.
  auto stub = Quovel::NewStub(PlainChannel(grpcL[1]));
  NewSessionResponse gs;
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    grpc::Status s = stub->NewSession(&ctx, quovel::proto::NewSessionRequest(), &gs);
    ASSERT_TRUE(s.ok()) << s.error_message();
  }
  const int grpcPort = static_cast<int>(gs.client_addr().port());
  const std::string grpcToken = gs.session_token();
  auto stream = std::make_unique<TestStream>(stub.get(), &grpcToken);
  ASSERT_EQ(stream->WaitHeaders(), std::optional<bool>(true));
  MoshClient mosh2;
  for (size_t n : {1, 2, 3, 4}) {
    mosh2.SendTo(grpcPort, std::string(n, 'g'));
    fromBytes += n;
    std::optional<std::string> got;
    ASSERT_TRUE(stream->WaitMessage(&got));
  }
  std::string back(700, 'b');
  ASSERT_TRUE(stream->Send(&back));
  toBytes += back.size();
  std::string got;
  ASSERT_TRUE(mosh2.Recv(&got));
  ASSERT_TRUE(stream->Send(nullptr));
  std::string forged = std::to_string(grpcPort) + ".00000000000000000000000000000000";
  {
    TestStream refused(stub.get(), &forged);
    auto st = refused.WaitDone(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->error_code(), grpc::StatusCode::NOT_FOUND);
  }

  // A third session is over --max-sessions.
  QuovelSock q3(udp[1]);
  q3.Send(SessionRequest());
  ASSERT_TRUE(q3.Recv(&r));
  EXPECT_EQ(quovel::proto::GetType(r), Response::ERROR);

  std::map<std::string, double> want = {
      {"quovel_proxy_sessions_open", 2},
      {series("quovel_proxy_sessions_open_by_transport", "transport", "udp"), 1},
      {series("quovel_proxy_sessions_open_by_transport", "transport", "grpc"), 1},
      {"quovel_proxy_grpc_streams_open", 1},
      {"quovel_proxy_sessions_not_durable", 0},
      {"quovel_proxy_sessions_opened_total", 2},
      {"quovel_proxy_sessions_closed_total", 0},
      {"quovel_proxy_sessions_expired_total", 0},
      {series("quovel_proxy_sessions_refused_total", "reason", "limit"), 1},
      {series("quovel_proxy_sessions_refused_total", "reason", "rate"), 0},
      {series("quovel_proxy_sessions_refused_total", "reason", "grace"), 0},
      {series("quovel_proxy_sessions_refused_total", "reason", "ports_full"), 0},
      {series("quovel_proxy_sessions_refused_total", "reason", "descriptors"), 0},
      {series("quovel_proxy_sessions_refused_total", "reason", "port_error"), 0},
      {dir("datagrams", "from_client"), 7},
      {dir("datagrams", "to_client"), 3},
      {dir("bytes", "from_client"), static_cast<double>(fromBytes)},
      {dir("bytes", "to_client"), static_cast<double>(toBytes)},
      {"quovel_proxy_keepalives_total", 2},
      {drops("garbage"), 1},
      {drops("bad_magic"), 1},
      {drops("unknown_token"), 0},
      {drops("no_quovel"), 0},
      {drops("no_client"), 0},
      {drops("queue_full"), 0},
      {"quovel_proxy_send_errors_total", 0},
      {"quovel_proxy_grpc_streams_refused_total", 1},
      {"quovel_proxy_grpc_stream_takeovers_total", 0},
  };
  page = ScrapeUntil(url, want);

  // The process figures are this process's.
  EXPECT_GT(page.samples["process_open_fds"], 5);
  EXPECT_LE(page.samples["process_open_fds"], page.samples["process_max_fds"]);
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  EXPECT_EQ(page.samples["process_max_fds"], static_cast<double>(rl.rlim_cur));
  EXPECT_GT(page.samples["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GE(page.samples["process_virtual_memory_bytes"],
            page.samples["process_resident_memory_bytes"]);
  EXPECT_GE(page.samples["process_cpu_seconds_total"], 0);
  double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(page.samples["process_start_time_seconds"], now + 1);
  EXPECT_GT(page.samples["process_start_time_seconds"], now - 120);
  for (const char* f : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                        "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                        "process_start_time_seconds"}) {
    EXPECT_EQ(page.samples.count(f), 1u) << f;
  }

  // A second stream takes the gRPC session over; the udp session ends.
  TestStream second(stub.get(), &grpcToken);
  ASSERT_EQ(second.WaitHeaders(), std::optional<bool>(true));
  ASSERT_TRUE(stream->WaitDone(10s).has_value());
  stream.reset();
  q.Send(CloseRequest(udpToken));
  want["quovel_proxy_grpc_stream_takeovers_total"] = 1;
  want["quovel_proxy_grpc_streams_open"] = 1;
  want["quovel_proxy_sessions_closed_total"] = 1;
  want["quovel_proxy_sessions_open"] = 1;
  want[series("quovel_proxy_sessions_open_by_transport", "transport", "udp")] = 0;
  ScrapeUntil(url, want);

  // Other paths and methods.
  HTTPReply other = Curl({"http://" + met[1] + "/other"});
  EXPECT_EQ(other.status, 404);
  HTTPReply root = Curl({"http://" + met[1] + "/"});
  EXPECT_EQ(root.status, 404);
  HTTPReply post = Curl({"-X", "POST", "--data", "x=1", url});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers["allow"], "GET, HEAD");
  HTTPReply head = Curl({"-I", url});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(head.body, "");

  // The summary at exit keeps its form.
  EXPECT_EQ(p.Stop(SIGTERM), 0) << p.err();
  std::smatch m;
  const std::string err = p.err();
  ASSERT_TRUE(std::regex_search(err, m, std::regex("stopped: (.*)\n"))) << err;
  const std::string summary = m[1];
  const std::string want0 =
      "opened=2 closed=2 expired=0 refused_grace=0 refused_rate=0 refused_limit=1 to_client=3 "
      "from_client=7 keepalives=2 drop_garbage=1 drop_magic=1 drop_oversize=0 "
      "drop_unknown_token=0 drop_bad_type=0 drop_too_big=0 drop_no_quovel=0 drop_no_client=0 "
      "drop_queue_full=0 send_errors=0 streams_refused=1 stream_takeovers=1";
  EXPECT_EQ(summary.substr(0, want0.size()), want0) << summary;
  EXPECT_NE(summary.find(" to_client_bytes=" + std::to_string(toBytes)), std::string::npos)
      << summary;
  EXPECT_NE(summary.find(" from_client_bytes=" + std::to_string(fromBytes)), std::string::npos)
      << summary;
}

TEST(ProxyMetricsBinary, OffByDefaultAndBadAddressesAreClearErrors) {
  {
    ProxyProcess p({"--listen=127.0.0.1:0"});
    ASSERT_FALSE(p.WaitFor(R"(public host 127\.0\.0\.1)").empty()) << p.err();
    EXPECT_EQ(p.err().find("metrics"), std::string::npos) << p.err();
  }

  // A TCP port in use.
  quovel::UniqueFd busy(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy.get(), 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(busy.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string busyAddr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  struct Case {
    std::string value;
    int status;
    std::string says;
  } cases[] = {
      {"nonsense", 2, "invalid value \"nonsense\" for --metrics-listen: want HOST:PORT"},
      {"127.0.0.1:99999", 2, "for --metrics-listen: want HOST:PORT with a port from 0 to 65535"},
      {"127.0.0.1:", 2, "for --metrics-listen"},
      {"no-such-host.invalid:9100", 1, "--metrics-listen no-such-host.invalid:9100: lookup"},
      {busyAddr, 1, "cannot serve metrics on " + busyAddr + ": "},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.value);
    auto r = quovel::test::RunProgram(
        QUOVEL_PROXY_BIN, {"--listen=127.0.0.1:0", "--metrics-listen", tc.value});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, tc.status) << r.err;
    EXPECT_NE(r.err.find(tc.says), std::string::npos) << r.err;
    if (tc.value == busyAddr) {
      EXPECT_NE(r.err.find("in use"), std::string::npos) << r.err;
    }
  }
}

// Anyone who reaches the endpoint can send malformed requests; the
// library's complaint about them reaches the log once per 10 s, not once
// per request.
TEST(ProxyMetricsBinary, MalformedRequestsAreLoggedOncePerInterval) {
  ProxyProcess p({"--listen=127.0.0.1:0", "--metrics-listen=127.0.0.1:0"});
  auto m = p.WaitFor(R"(listening metrics 127\.0\.0\.1:(\d+))");
  ASSERT_FALSE(m.empty()) << p.err();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(m[1])));
  const std::string bad = "GET /metrics HTTP/1.1\r\nno colon in this header\r\n\r\n";
  for (int i = 0; i < 6; ++i) {
    quovel::UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::send(c.get(), bad.data(), bad.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bad.size()));
    // The answer (400), then the end of the connection.
    std::string answer;
    char buf[4096];
    timeval tv{10, 0};
    ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (ssize_t n; (n = ::recv(c.get(), buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
  }
  // Still serving.
  Scrape("http://127.0.0.1:" + m[1] + "/metrics");
  EXPECT_EQ(p.Stop(SIGTERM), 0) << p.err();
  const std::string err = p.err();
  std::regex line(R"(\d\d:\d\d:\d\d metrics: [^\n]*\n)");
  auto lines = std::distance(std::sregex_iterator(err.begin(), err.end(), line),
                             std::sregex_iterator());
  EXPECT_EQ(lines, 1) << err;
}

// --- Connections that are no scraper's. ---

// A TCP connection to 127.0.0.1:port from the loopback address `source`.
quovel::UniqueFd connectFrom(const std::string& source, int port) {
  quovel::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &a.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "bind " << source << ": " << std::strerror(errno);
    return {};
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "connect from " << source << ": " << std::strerror(errno);
    return {};
  }
  return fd;
}

// Whether the other end has closed the connection (or reset it): a read
// that does not wait sees the end.
bool closedByPeer(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Sockets on local port `port` in CLOSE-WAIT (closed by their peer, not yet
// by us), from /proc/net/tcp.
int closeWaitOn(int port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);  // the heading
  int n = 0;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    if (std::stoi(local.substr(local.find(':') + 1), nullptr, 16) == port && state == "08") ++n;
  }
  return n;
}

// Sends one byte of a request that never ends to each connection every
// 300 ms, as a slow sender does, until stopped (at most 20 s).
class Trickler {
 public:
  explicit Trickler(std::vector<quovel::UniqueFd>* fds) : fds_(fds) {
    thread_ = std::thread([this] {
      const std::string req = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " +
                              std::string(200, 'a');
      const auto end = std::chrono::steady_clock::now() + 20s;
      for (size_t i = 0; !stop_ && std::chrono::steady_clock::now() < end; ++i) {
        for (auto& fd : *fds_) ::send(fd.get(), &req[i % req.size()], 1, MSG_NOSIGNAL);
        for (int w = 0; w < 30 && !stop_; ++w) std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~Trickler() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::vector<quovel::UniqueFd>* fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A udp session that relays a datagram each way every few milliseconds on
// a thread of its own, until stopped (at most 20 s).
class BusySession {
 public:
  explicit BusySession(const std::string& envelopeAddr) : q_(envelopeAddr) {
    q_.Send(SessionRequest());
    Response r;
    NewSessionResponse ns;
    if (!q_.Recv(&r) || quovel::proto::GetType(r) != Response::NEW_SESSION ||
        !ns.ParseFromString(r.message())) {
      ADD_FAILURE() << "no session";
      return;
    }
    port_ = static_cast<int>(ns.client_addr().port());
    token_ = ns.session_token();
    thread_ = std::thread([this] {
      const auto end = std::chrono::steady_clock::now() + 20s;
      const std::string down = "down";
      while (!stop_ && std::chrono::steady_clock::now() < end) {
        mosh_.SendTo(port_, "up");
        Response r;
        if (q_.Recv(&r, 1s) && quovel::proto::GetType(r) == Response::PROXY_DATA) ++up_;
        q_.Send(DataRequest(token_, &down));
        std::string got;
        if (mosh_.Recv(&got, 1s) && got == down) ++down_;
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~BusySession() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Datagrams relayed so far: from the Mosh client and to it.
  uint64_t Up() const { return up_; }
  uint64_t Down() const { return down_; }

 private:
  QuovelSock q_;
  MoshClient mosh_;
  int port_ = 0;
  std::string token_;
  std::atomic<uint64_t> up_{0}, down_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One scrape with curl from 127.0.0.1; its status (0: no HTTP answer) and
// how long it took.
std::pair<int, std::chrono::milliseconds> TimedScrape(const std::string& url) {
  const auto t0 = std::chrono::steady_clock::now();
  auto r = quovel::test::RunProgram(
      "/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", url}, 10);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - t0);
  int status = 0;
  if (r.exited && !r.out.empty()) status = std::atoi(r.out.c_str());
  return {status, took};
}

// 200 connections that sent half a request and closed, and 48 slow
// senders that trickle a request that never ends (16 from the scraper's
// own address, 16 from another one, 16 from as many addresses): a scrape
// still answers within a second, again and again, while a session relays.
// The closed connections are freed at once; an address gets no more than
// its share, and the scraper takes the place of a slow sender of its own
// address.
TEST(ProxyMetricsBinary, ScrapeAnswersBesideHalfOpenAndSlowConnections) {
  ProxyProcess p({"--listen=127.0.0.1:0", "--metrics-listen=127.0.0.1:0",
                  "--public-host=127.0.0.1", "--session-rate=0", "--stats-interval=0"});
  auto udp = p.WaitFor(R"(listening udp (127\.0\.0\.1:\d+))");
  ASSERT_FALSE(udp.empty()) << p.err();
  auto met = p.WaitFor(R"(listening metrics (127\.0\.0\.1:(\d+)))");
  ASSERT_FALSE(met.empty()) << p.err();
  const int port = std::stoi(met[2]);
  const std::string url = "http://" + met[1] + "/metrics";
  BusySession busy(udp[1]);

  for (int i = 0; i < 200; ++i) {
    quovel::UniqueFd fd = connectFrom("127.0.0.1", port);
    const std::string half = "GET /metrics HTTP/1.1\r\nHost: 127";
    ASSERT_EQ(::send(fd.get(), half.data(), half.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(half.size()));
  }
  const auto slowStart = std::chrono::steady_clock::now();
  std::vector<quovel::UniqueFd> own, crowd, spread;
  for (int i = 1; i <= 16; ++i) own.push_back(connectFrom("127.0.0.1", port));
  for (int i = 1; i <= 16; ++i) crowd.push_back(connectFrom("127.0.0.2", port));
  for (int i = 1; i <= 16; ++i) spread.push_back(connectFrom("127.0.1." + std::to_string(i), port));
  std::vector<quovel::UniqueFd> all;
  for (auto* group : {&own, &crowd, &spread}) {
    for (auto& fd : *group) all.emplace_back(::dup(fd.get()));
  }
  Trickler trickle(&all);

  // A slow sender that has waited a second for its request gives way.
  std::this_thread::sleep_until(slowStart + 1100ms);
  const uint64_t relayedBefore = busy.Up();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto [status, took] = TimedScrape(url);
    EXPECT_EQ(status, 200);
    EXPECT_LT(took, 1000ms);
  }
  PromPage page = Scrape(url);
  EXPECT_EQ(page.samples["quovel_proxy_sessions_open"], 1);
  // The half-open connections were freed as they closed.
  EXPECT_TRUE(WaitUntil([&] { return closeWaitOn(port) == 0; }, 1s))
      << closeWaitOn(port) << " connections in CLOSE-WAIT";
  // Each address held 8 at most; 127.0.0.1 lost one more to the scrape.
  auto closed = [](std::vector<quovel::UniqueFd>& group) {
    size_t n = 0;
    for (auto& fd : group) n += closedByPeer(fd.get());
    return n;
  };
  EXPECT_EQ(closed(own), 9u);
  EXPECT_EQ(closed(crowd), 8u);
  EXPECT_EQ(closed(spread), 0u);
  // The session relayed all along.
  EXPECT_TRUE(WaitUntil([&] { return busy.Up() > relayedBefore + 10; }, 2s));
  EXPECT_GT(busy.Down(), 10u);
  EXPECT_EQ(p.Stop(SIGTERM), 0) << p.err();
  EXPECT_NE(p.err().find("metrics: turned away a connection from 127.0.0."), std::string::npos)
      << p.err();
}

// How long slow senders that hold every place of the scraper's address
// keep it out: a newcomer is turned away at once while they are new, takes
// the place of the oldest once that has waited a second for its request,
// and has all of them cut off once they are past the 5 s a request may
// take.
TEST(ProxyMetricsBinary, SlowSendersGiveWayInTime) {
  ProxyProcess p({"--listen=127.0.0.1:0", "--metrics-listen=127.0.0.1:0",
                  "--public-host=127.0.0.1", "--stats-interval=0"});
  auto met = p.WaitFor(R"(listening metrics (127\.0\.0\.1:(\d+)))");
  ASSERT_FALSE(met.empty()) << p.err();
  const int port = std::stoi(met[2]);
  const std::string url = "http://" + met[1] + "/metrics";

  const auto start = std::chrono::steady_clock::now();
  std::vector<quovel::UniqueFd> slow;
  slow.push_back(connectFrom("127.0.0.1", port));
  std::this_thread::sleep_for(50ms);  // the first is the oldest
  for (int i = 1; i < 8; ++i) slow.push_back(connectFrom("127.0.0.1", port));
  std::vector<quovel::UniqueFd> mine;
  for (auto& fd : slow) mine.emplace_back(::dup(fd.get()));
  Trickler trickle(&mine);
  auto cut = [&] {
    std::vector<bool> v;
    for (auto& fd : slow) v.push_back(closedByPeer(fd.get()));
    return v;
  };
  const std::vector<bool> none(8, false), first = {true, false, false, false,
                                                   false, false, false, false};

  std::this_thread::sleep_for(200ms);
  auto [refused, tookRefused] = TimedScrape(url);
  EXPECT_EQ(refused, 0) << "a scrape got a place held by a slow sender of 300 ms";
  EXPECT_LT(tookRefused, 1000ms);
  EXPECT_EQ(cut(), none);

  std::this_thread::sleep_until(start + 1200ms);
  auto [status, took] = TimedScrape(url);
  EXPECT_EQ(status, 200);
  EXPECT_LT(took, 1000ms);
  EXPECT_EQ(cut(), first);

  std::this_thread::sleep_until(start + 5200ms);
  std::tie(status, took) = TimedScrape(url);
  EXPECT_EQ(status, 200);
  EXPECT_LT(took, 1000ms);
  EXPECT_EQ(cut(), std::vector<bool>(8, true));
  EXPECT_EQ(p.Stop(SIGTERM), 0) << p.err();
}

}  // namespace
