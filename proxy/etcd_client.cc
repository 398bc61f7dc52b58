/*
 * Runs etcd's unary calls over one gRPC channel per endpoint and moves to another endpoint when
 * one fails. Each public call fills a request and hands it to call(), which asks choose() for an
 * endpoint, makes the attempt, and either returns or marks the endpoint with Failed() and goes
 * round again. Streams get their channel from Pick(), which uses the same choice, and report
 * trouble through Failed(). The shared state is current_, the endpoint in use, and failedAt_, both
 * under mu_, which is released before anything blocks. A separate thread watches the channels so
 * that they keep connecting.
 */
#include "proxy/etcd_client.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/unique_fd.h"
#include "proxy/etcd_api.h"

namespace quovel::proxy {
namespace {

// gRPC settings of every etcd channel. etcd (Go gRPC) ends a connection
// whose pings come more often than every 5 s; a connection that stops
// answering is given up after 10 + 3 s, which also ends the streams on it.
constexpr int kKeepaliveTimeMs = 10000;
constexpr int kKeepaliveTimeoutMs = 3000;
// Reconnects: soon after a failure, at most a second apart; a connection
// attempt (TCP and the HTTP/2 handshake) gets 2 s, so a member that accepts
// but never answers (stopped) is given up quickly.
constexpr int kInitialReconnectBackoffMs = 100;
constexpr int kMaxReconnectBackoffMs = 1000;
constexpr int kConnectTimeoutMs = 2000;
// An answer with many keys (a prefix of many sessions) fits.
constexpr int kMaxReceiveBytes = 64 << 20;
// While no endpoint can be reached: the pause between rounds over all of
// them, and between looks at connecting channels.
constexpr auto kRoundPause = std::chrono::milliseconds(100);
constexpr auto kConnectPoll = std::chrono::milliseconds(20);
// An endpoint that failed a call is passed over for this long while
// another one is connected.
constexpr auto kSuspectFor = std::chrono::seconds(10);
// The longest wait of the thread that watches the channels.
constexpr auto kMonitorTick = std::chrono::milliseconds(250);

// Reads a whole file into *out and checks only that `marker` occurs in it; the contents are not
// parsed here. On an error *out may hold part of the file.
Err readPEM(const std::string& what, const std::string& path, const char* marker,
            std::string* out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // Copied before the message is built, since the string work may change errno.
    int e = errno;
    return Err::Sys(e, "etcd " + what + " " + path + ": " + ErrnoText(e));
  }
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    int e = errno;
    if (n < 0 && e == EINTR) continue;
    if (n < 0) return Err::Sys(e, "etcd " + what + " " + path + ": " + ErrnoText(e));
    if (n == 0) break;
    // The test sees the size before this chunk, so the last accepted chunk may carry the total
    // past 1 MiB by up to one buffer: at exactly 1048576 bytes another 4096 still go in, and the
    // next chunk is refused.
    if (out->size() > (1u << 20)) return Err::New("etcd " + what + " " + path + " is too large");
    out->append(buf, static_cast<size_t>(n));
  }
  if (out->find(marker) == std::string::npos) {
    return Err::New("etcd " + what + " " + path + ": no PEM " +
                    (std::string(marker).find("KEY") != std::string::npos ? "private key"
                                                                           : "certificate"));
  }
  return {};
}

etcdserverpb::Compare::CompareResult compareResult(EtcdCompare::Result r) {
  switch (r) {
    case EtcdCompare::Result::kEqual: return etcdserverpb::Compare::EQUAL;
    case EtcdCompare::Result::kNotEqual: return etcdserverpb::Compare::NOT_EQUAL;
    case EtcdCompare::Result::kLess: return etcdserverpb::Compare::LESS;
    case EtcdCompare::Result::kGreater: return etcdserverpb::Compare::GREATER;
  }
  // Reached only with a value that is none of the four enumerators; the switch has no default, so
  // a compiler can warn when a new one is not handled.
  return etcdserverpb::Compare::EQUAL;
}

// The target and the operand field must be set as a pair: etcd compares the attribute the target
// names with the operand from the matching field.
void toProto(const EtcdCompare& c, etcdserverpb::Compare* out) {
  out->set_key(c.key);
  out->set_result(compareResult(c.result));
  switch (c.target) {
    case EtcdCompare::Target::kCreateRevision:
      out->set_target(etcdserverpb::Compare::CREATE);
      out->set_create_revision(c.revision);
      break;
    case EtcdCompare::Target::kModRevision:
      out->set_target(etcdserverpb::Compare::MOD);
      out->set_mod_revision(c.revision);
      break;
    case EtcdCompare::Target::kValue:
      out->set_target(etcdserverpb::Compare::VALUE);
      out->set_value(c.value);
      break;
  }
}

// Calling a mutable_request_ method is what selects the kind of the operation, so exactly one of
// them runs per op. An empty rangeEnd goes through as it is and means the key alone.
void toProto(const EtcdOp& op, etcdserverpb::RequestOp* out) {
  switch (op.kind) {
    case EtcdOp::Kind::kPut: {
      auto* p = out->mutable_request_put();
      p->set_key(op.key);
      p->set_value(op.value);
      p->set_lease(op.lease);
      break;
    }
    case EtcdOp::Kind::kDelete: {
      auto* d = out->mutable_request_delete_range();
      d->set_key(op.key);
      d->set_range_end(op.rangeEnd);
      break;
    }
    case EtcdOp::Kind::kGet: {
      auto* r = out->mutable_request_range();
      r->set_key(op.key);
      r->set_range_end(op.rangeEnd);
      break;
    }
  }
}

// Replaces what *out held, so a result object can be used again. The revision comes from the
// response header, not from any of the keys.
void fromProto(const etcdserverpb::RangeResponse& r, EtcdRangeResult* out) {
  out->kvs.clear();
  out->kvs.reserve(static_cast<size_t>(r.kvs_size()));
  for (const auto& kv : r.kvs()) out->kvs.push_back(EtcdKeyValueFrom(kv));
  out->more = r.more();
  out->count = r.count();
  out->revision = r.header().revision();
}

}  // namespace

// Counts from boot, so a time point means something only on this machine and until it restarts; it
// must not be stored or sent elsewhere.
EtcdClock::time_point EtcdClock::now() noexcept {
  timespec ts;
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

// Examples: "/p/" gives "/p0", as '0' follows '/', and "a" followed by 0xff gives "b", because the
// 0xff cannot be raised and is dropped first.
std::string EtcdPrefixEnd(const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty()) {
    // Seen as unsigned, since with a signed char the byte 0xff would be -1, pass the test below
    // and wrap to 0.
    auto& last = reinterpret_cast<unsigned char&>(end.back());
    if (last < 0xff) {
      ++last;
      return end;
    }
    end.pop_back();
  }
  // Nothing could be raised. The length is given explicitly because std::string("\0") would be
  // empty, which etcd reads as the single key instead of a range without an upper end.
  return std::string(1, '\0');
}

EtcdCompare EtcdCompare::Absent(std::string key) {
  return CreateRevision(std::move(key), Result::kEqual, 0);
}
EtcdCompare EtcdCompare::CreateRevision(std::string key, Result r, int64_t rev) {
  EtcdCompare c;
  c.key = std::move(key);
  c.target = Target::kCreateRevision;
  c.result = r;
  c.revision = rev;
  return c;
}
// Shares the setup of CreateRevision and then changes the target; both kinds keep their operand in
// `revision`.
EtcdCompare EtcdCompare::ModRevision(std::string key, Result r, int64_t rev) {
  EtcdCompare c = CreateRevision(std::move(key), r, rev);
  c.target = Target::kModRevision;
  return c;
}
EtcdCompare EtcdCompare::Value(std::string key, Result r, std::string value) {
  EtcdCompare c;
  c.key = std::move(key);
  c.target = Target::kValue;
  c.result = r;
  c.value = std::move(value);
  return c;
}

EtcdOp EtcdOp::Put(std::string key, std::string value, int64_t lease) {
  EtcdOp op;
  op.kind = Kind::kPut;
  op.key = std::move(key);
  op.value = std::move(value);
  op.lease = lease;
  return op;
}
EtcdOp EtcdOp::Delete(std::string key) {
  EtcdOp op;
  op.kind = Kind::kDelete;
  op.key = std::move(key);
  return op;
}
EtcdOp EtcdOp::DeletePrefix(const std::string& prefix) {
  EtcdOp op = Delete(prefix);
  op.rangeEnd = EtcdPrefixEnd(prefix);
  return op;
}
EtcdOp EtcdOp::Get(std::string key) {
  EtcdOp op;
  op.kind = Kind::kGet;
  op.key = std::move(key);
  return op;
}
EtcdOp EtcdOp::GetPrefix(const std::string& prefix) {
  EtcdOp op = Get(prefix);
  op.rangeEnd = EtcdPrefixEnd(prefix);
  return op;
}

// Both stubs run over the one channel. The channel is shared because Pick() hands it out, and a
// holder keeps it alive even after the client is gone.
struct EtcdClient::Endpoint {
  std::string address;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<etcdserverpb::KV::Stub> kv;
  std::unique_ptr<etcdserverpb::Lease::Stub> lease;
};

// What the watching thread needs. `mu` guards `stopping` and also orders new watches against the
// queue's shutdown: gRPC forbids adding work to a completion queue that has been shut down.
struct EtcdClient::Monitor {
  grpc::CompletionQueue cq;
  absl::Mutex mu;
  bool stopping ABSL_GUARDED_BY(mu) = false;
  std::thread thread;
};

// failedAt_ is sized from the member eps_, not from the parameter, which has been moved from by
// then; this relies on eps_ being declared first. The thread starts in the body, when every member
// it reads exists.
EtcdClient::EtcdClient(std::vector<Endpoint> eps)
    : eps_(std::move(eps)), failedAt_(eps_.size()), monitor_(std::make_unique<Monitor>()) {
  monitor_->thread = std::thread(&EtcdClient::monitor, this);
}

EtcdClient::~EtcdClient() {
  {
    // The flag and the shutdown change under one lock, so arm() either adds its watch before the
    // shutdown or sees the flag and adds none. The lock must be released before the join, as the
    // thread takes it in arm().
    absl::MutexLock l(&monitor_->mu);
    monitor_->stopping = true;
    monitor_->cq.Shutdown();
  }
  monitor_->thread.join();
}

// Keeps one pending watch per channel, with the endpoint's index as its tag. A watch fires once,
// on a state change or after the tick, and is then armed again, so `ok` does not matter. After the
// shutdown arm() adds nothing, the pending watches run out, and Next() returns false.
void EtcdClient::monitor() {
  // Each watch ends by itself after a tick, so that the thread stops
  // within one.
  auto arm = [this](size_t i) {
    absl::MutexLock l(&monitor_->mu);
    if (monitor_->stopping) return;
    const Endpoint& ep = eps_[i];
    // The state read here is the one the watch compares with, so a change between the two steps is
    // still noticed. Asking with try_to_connect also wakes an idle channel.
    ep.channel->NotifyOnStateChange(ep.channel->GetState(/*try_to_connect=*/true),
                                    EtcdSystemTime(EtcdClock::now() + kMonitorTick),
                                    &monitor_->cq, reinterpret_cast<void*>(i));
  };
  for (size_t i = 0; i < eps_.size(); ++i) arm(i);
  void* tag;
  bool ok;
  while (monitor_->cq.Next(&tag, &ok)) arm(reinterpret_cast<size_t>(tag));
}

// Checks the options and reads the files before any channel is made; on an error *out is left
// alone.
Err EtcdClient::Create(EtcdClientOptions opts, std::unique_ptr<EtcdClient>* out) {
  if (opts.endpoints.empty()) return Err::New("no etcd endpoint given");
  // True when exactly one of the two is given; both or neither passes.
  if (opts.certFile.empty() != opts.keyFile.empty()) {
    return Err::New("an etcd client certificate needs its key, and the key its certificate");
  }
  bool tls = !opts.caFile.empty() || !opts.certFile.empty();
  for (const EtcdEndpoint& ep : opts.endpoints) {
    tls = tls || ep.scheme == EtcdEndpoint::Scheme::kHttps;
  }
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (tls) {
    for (const EtcdEndpoint& ep : opts.endpoints) {
      if (ep.scheme == EtcdEndpoint::Scheme::kHttp) {
        return Err::New("etcd endpoint " + ep.text +
                        " asks for plain HTTP, but the connections to etcd use TLS");
      }
    }
    grpc::SslCredentialsOptions so;
    if (!opts.caFile.empty()) {
      if (Err e = readPEM("CA file", opts.caFile, "-----BEGIN CERTIFICATE-----",
                          &so.pem_root_certs)) {
        return e;
      }
    }
    if (!opts.certFile.empty()) {
      if (Err e = readPEM("client certificate", opts.certFile, "-----BEGIN CERTIFICATE-----",
                          &so.pem_cert_chain)) {
        return e;
      }
      // The marker leaves out the start of the line, so that labels such as "BEGIN RSA PRIVATE
      // KEY" and "BEGIN EC PRIVATE KEY" match too.
      if (Err e = readPEM("client key", opts.keyFile, "PRIVATE KEY-----", &so.pem_private_key)) {
        return e;
      }
    }
    creds = grpc::SslCredentials(so);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }

  grpc::ChannelArguments args;
  // A connection of this client's own, not shared with other channels of
  // the process to the same address.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveTimeMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveTimeoutMs);
  // Pings go out only while a call or stream is open on the connection.
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  // Zero lifts gRPC's limit on pings sent without data in between; a quiet stream would otherwise
  // stop being checked after a few.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kInitialReconnectBackoffMs);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
  // Despite its name, this argument also sets the least time gRPC gives a connection attempt,
  // which is why the connect timeout goes here.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kConnectTimeoutMs);
  args.SetMaxReceiveMessageSize(kMaxReceiveBytes);

  std::vector<Endpoint> eps;
  for (const EtcdEndpoint& ep : opts.endpoints) {
    Endpoint e;
    e.address = ep.address;
    // Creating a channel does not connect it; that begins when the client's thread first asks for
    // its state.
    e.channel = grpc::CreateCustomChannel(ep.address, creds, args);
    e.kv = etcdserverpb::KV::NewStub(e.channel);
    e.lease = etcdserverpb::Lease::NewStub(e.channel);
    eps.push_back(std::move(e));
  }
  // The constructor is private, so std::make_unique could not call it.
  out->reset(new EtcdClient(std::move(eps)));
  return {};
}

// Takes, in this order: a connected endpoint without a recent failure, any connected one, and,
// when none is connected, an unconnected one, possibly after waiting. At least one entry of
// `tried` must be false. The result can be unconnected even with waitForConnected, so callers must
// look at *wasConnected.
int EtcdClient::choose(EtcdDeadline deadline, const std::vector<bool>& tried,
                       bool waitForConnected, const std::function<bool()>& stop,
                       bool* wasConnected) {
  const size_t n = eps_.size();
  std::vector<bool> suspect(n);
  // Endpoints in `tried` are not asked for their state and keep this value, which matches none of
  // the states looked for below.
  std::vector<grpc_connectivity_state> state(n, GRPC_CHANNEL_SHUTDOWN);
  for (;;) {
    size_t start;
    {
      // Takes a snapshot, so that the channels are asked, and waited on, without the lock.
      absl::MutexLock l(&mu_);
      start = current_;
      const auto now = EtcdClock::now();
      for (size_t i = 0; i < n; ++i) suspect[i] = recentlyFailed(i, now);
    }
    for (size_t i = 0; i < n; ++i) {
      if (!tried[i]) state[i] = eps_[i].channel->GetState(/*try_to_connect=*/true);
    }
    // A connected endpoint, one that has not failed lately first: a member
    // that is stopped keeps its connections open.
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t k = 0; k < n; ++k) {
        // Goes round from the endpoint in use: with three endpoints and start 1 the order is 1, 2,
        // 0.
        size_t i = (start + k) % n;
        // The first pass leaves out recent failures and the second accepts them, so a suspect that
        // is connected still comes before any endpoint that is not.
        if (tried[i] || state[i] != GRPC_CHANNEL_READY || (pass == 0 && suspect[i])) continue;
        if (i != start) {
          absl::MutexLock l(&mu_);
          // Another thread may have moved current_ since the snapshot; its choice is then kept.
          if (current_ == start) current_ = i;
        }
        *wasConnected = true;
        return static_cast<int>(i);
      }
    }
    // The fallback when nothing is connected: the first untried endpoint without a recent failure,
    // else the first untried one.
    int candidate = -1;
    int connecting = -1;
    for (int pass = 0; pass < 2 && candidate < 0; ++pass) {
      for (size_t k = 0; k < n && candidate < 0; ++k) {
        size_t i = (start + k) % n;
        if (!tried[i] && (pass == 1 || !suspect[i])) candidate = static_cast<int>(i);
      }
    }
    // Only a channel that is connecting or idle is worth waiting for. One whose last attempt
    // failed does not count, so when all untried channels are in that state the candidate is
    // returned without a wait.
    for (size_t k = 0; k < n && connecting < 0; ++k) {
      size_t i = (start + k) % n;
      if (!tried[i] && (state[i] == GRPC_CHANNEL_CONNECTING || state[i] == GRPC_CHANNEL_IDLE)) {
        connecting = static_cast<int>(i);
      }
    }
    *wasConnected = false;
    // None connected: go ahead (the call waits for the connection, or fails
    // at once when the endpoint cannot be reached) unless the caller must
    // know that its request could not have left.
    if (!waitForConnected || connecting < 0) return candidate;
    auto now = EtcdClock::now();
    // Checked once per round, and a round waits at most kConnectPoll, so `stop` is noticed within
    // about 20 ms.
    if (now >= deadline || (stop && stop())) return -1;
    // Waiting on a channel also lets gRPC do the connecting: a channel
    // without a call in progress is only looked after every few seconds.
    eps_[static_cast<size_t>(connecting)].channel->WaitForStateChange(
        state[static_cast<size_t>(connecting)],
        EtcdSystemTime(std::min<EtcdDeadline>(deadline, now + kConnectPoll)));
  }
}

bool EtcdClient::recentlyFailed(size_t i, EtcdClock::time_point now) const {
  // The epoch needs its own test: the clock starts at boot, so 4 s after boot an endpoint that
  // never failed would seem to have failed 4 s ago, inside the 10 s.
  return failedAt_[i] != EtcdClock::time_point() && now - failedAt_[i] < kSuspectFor;
}

// Each round picks an endpoint, makes one attempt and sorts the outcome: success, an error for the
// caller, or another try. `attempt` can run several times, so it must be fit to repeat with the
// same request.
template <class Attempt>
Err EtcdClient::call(const char* what, bool repeatable, EtcdDeadline deadline,
                     const Attempt& attempt) {
  const size_t n = eps_.size();
  std::vector<bool> tried(n, false);
  std::string last;  // the last failure, for the error's text
  for (;;) {
    auto now = EtcdClock::now();
    bool wasConnected = false;
    int i = now < deadline ? choose(deadline, tried, /*waitForConnected=*/!repeatable, {},
                                    &wasConnected)
                           : -1;
    // Read again because choose() may have waited; the share of time below is counted from here.
    now = EtcdClock::now();
    if (i < 0 || now >= deadline) {
      return Err::Rpc(grpc::StatusCode::DEADLINE_EXCEEDED,
                      std::string("etcd ") + what + ": no answer in time (" +
                          (last.empty() ? "no endpoint connected" : last) + ")");
    }
    const Endpoint& ep = eps_[static_cast<size_t>(i)];
    // A repeatable call leaves time for the endpoints not tried yet, so that
    // one that has stopped answering cannot use it all up.
    EtcdDeadline attemptDeadline = deadline;
    if (repeatable) {
      // The chosen endpoint still counts as untried. With three endpoints and 9 s left the first
      // gets 3 s; if it uses them up, the second gets 6 / 2 = 3 s, and the last has all that
      // remains.
      auto untried = std::count(tried.begin(), tried.end(), false);
      if (untried > 1) attemptDeadline = now + (deadline - now) / untried;
    }
    // A ClientContext serves one call only, so every attempt needs a new one.
    grpc::ClientContext ctx;
    ctx.set_deadline(EtcdSystemTime(attemptDeadline));
    EtcdRequireLeader(&ctx);
    grpc::Status st = attempt(&ctx, ep);
    if (st.ok()) {
      absl::MutexLock l(&mu_);
      current_ = static_cast<size_t>(i);
      return {};
    }

    const int code = st.error_code();
    const std::string text =
        std::string("etcd ") + what + " at " + ep.address + ": " + st.error_message();
    last = ep.address + ": " + st.error_message();
    // Only these two codes lead to another endpoint. Any other goes straight to the caller, such
    // as the NOT_FOUND that LeaseRevoke() looks for.
    if (code != grpc::StatusCode::UNAVAILABLE && code != grpc::StatusCode::DEADLINE_EXCEEDED) {
      return Err::Rpc(code, text);
    }
    // Done even when the error is returned just below, so that the caller's next call starts at
    // another endpoint if there is one.
    Failed(static_cast<size_t>(i));
    // A request counts as not applied when the endpoint was unconnected at the choice, or when
    // etcd itself refused it for want of a leader. DEADLINE_EXCEEDED never counts: a Txn that
    // timed out goes back to the caller as undecided.
    bool notApplied = code == grpc::StatusCode::UNAVAILABLE &&
                      (!wasConnected || st.error_message() == kEtcdNoLeaderMessage);
    if (!repeatable && !notApplied) {
      return Err::Rpc(code, text + " (it may or may not have been applied)");
    }
    tried[static_cast<size_t>(i)] = true;
    if (std::find(tried.begin(), tried.end(), false) == tried.end()) {
      // Every endpoint failed once: a pause, then another round.
      std::fill(tried.begin(), tried.end(), false);
      now = EtcdClock::now();
      if (now < deadline) {
        // Cut to the time left, so that the pause does not run past the deadline.
        std::this_thread::sleep_for(std::min<EtcdClock::duration>(kRoundPause, deadline - now));
      }
    }
  }
}

Err EtcdClient::Range(const std::string& key, const std::string& rangeEnd, int64_t limit,
                      int64_t revision, EtcdRangeResult* out, EtcdDeadline deadline) {
  etcdserverpb::RangeRequest req;
  req.set_key(key);
  req.set_range_end(rangeEnd);
  req.set_limit(limit);
  req.set_revision(revision);
  etcdserverpb::RangeResponse resp;
  Err e = call("Range", /*repeatable=*/true, deadline,
               [&](grpc::ClientContext* ctx, const Endpoint& ep) {
                 return ep.kv->Range(ctx, req, &resp);
               });
  if (e) return e;
  fromProto(resp, out);
  return {};
}

// A missing key is not an error: *found turns false and *out keeps its old content.
Err EtcdClient::Get(const std::string& key, EtcdKeyValue* out, bool* found,
                    EtcdDeadline deadline) {
  EtcdRangeResult r;
  if (Err e = Range(key, "", 1, 0, &r, deadline)) return e;
  *found = !r.kvs.empty();
  if (*found) *out = std::move(r.kvs.front());
  return {};
}

// Reads page by page, each starting just after the last key of the one before. All pages share the
// one deadline, and *out is written only when the last has arrived, so a failure leaves it
// unchanged.
Err EtcdClient::RangePrefix(const std::string& prefix, EtcdRangeResult* out,
                            EtcdDeadline deadline, int64_t pageSize) {
  const std::string end = EtcdPrefixEnd(prefix);
  EtcdRangeResult all;
  std::string from = prefix;
  int64_t revision = 0;
  for (;;) {
    EtcdRangeResult page;
    if (Err e = Range(from, end, pageSize, revision, &page, deadline)) return e;
    // The first page asks for the latest revision, 0, and its answer fixes the revision for the
    // rest; otherwise writes between pages would mix two states. The count is kept from this page
    // too, as later ones start further on and count fewer keys.
    if (revision == 0) {
      revision = page.revision;
      all.count = page.count;
    }
    for (EtcdKeyValue& kv : page.kvs) all.kvs.push_back(std::move(kv));
    if (!page.more || all.kvs.empty()) break;
    // The last key plus a zero byte is the smallest key after it: after "/a/b" the next page
    // starts at "/a/b\0", which neither repeats "/a/b" nor skips a key.
    from = all.kvs.back().key + std::string(1, '\0');
  }
  all.revision = revision;
  *out = std::move(all);
  return {};
}

// An attempt whose answer was lost may have been applied before the repeat. The value ends up the
// same, but the key's version rises twice, and *revision is that of the attempt that answered.
Err EtcdClient::Put(const std::string& key, const std::string& value, int64_t lease,
                    EtcdDeadline deadline, int64_t* revision) {
  etcdserverpb::PutRequest req;
  req.set_key(key);
  req.set_value(value);
  req.set_lease(lease);
  etcdserverpb::PutResponse resp;
  Err e = call("Put", /*repeatable=*/true, deadline,
               [&](grpc::ClientContext* ctx, const Endpoint& ep) {
                 return ep.kv->Put(ctx, req, &resp);
               });
  if (e) return e;
  if (revision) *revision = resp.header().revision();
  return {};
}

// *deleted comes from the attempt that answered: if an earlier one removed the keys and its answer
// was lost, the repeat reports 0.
Err EtcdClient::Delete(const std::string& key, const std::string& rangeEnd,
                       EtcdDeadline deadline, int64_t* deleted) {
  etcdserverpb::DeleteRangeRequest req;
  req.set_key(key);
  req.set_range_end(rangeEnd);
  etcdserverpb::DeleteRangeResponse resp;
  Err e = call("DeleteRange", /*repeatable=*/true, deadline,
               [&](grpc::ClientContext* ctx, const Endpoint& ep) {
                 return ep.kv->DeleteRange(ctx, req, &resp);
               });
  if (e) return e;
  if (deleted) *deleted = resp.deleted();
  return {};
}

// Not repeatable, because a second run could meet its own first one: a transaction guarded by
// Absent() that had been applied would find its key and take the failure branch.
Err EtcdClient::Txn(const EtcdTxn& txn, EtcdTxnResult* out, EtcdDeadline deadline) {
  etcdserverpb::TxnRequest req;
  for (const EtcdCompare& c : txn.compare) toProto(c, req.add_compare());
  for (const EtcdOp& op : txn.onSuccess) toProto(op, req.add_success());
  for (const EtcdOp& op : txn.onFailure) toProto(op, req.add_failure());
  etcdserverpb::TxnResponse resp;
  Err e = call("Txn", /*repeatable=*/false, deadline,
               [&](grpc::ClientContext* ctx, const Endpoint& ep) {
                 return ep.kv->Txn(ctx, req, &resp);
               });
  if (e) return e;
  out->succeeded = resp.succeeded();
  out->revision = resp.header().revision();
  out->gets.clear();
  for (const auto& r : resp.responses()) {
    // Answers to puts and deletes are passed over, so `gets` is indexed by kGet alone: for Put,
    // Get, Get the first Get is gets[0].
    if (r.has_response_range()) {
      out->gets.emplace_back();
      fromProto(r.response_range(), &out->gets.back());
    }
  }
  return {};
}

// With requestedId 0, an attempt whose answer was lost can leave a lease behind that nobody
// renews; it ends with its TTL.
Err EtcdClient::LeaseGrant(int64_t ttlSeconds, int64_t requestedId, int64_t* id,
                           int64_t* grantedTtl, EtcdDeadline deadline) {
  etcdserverpb::LeaseGrantRequest req;
  req.set_ttl(ttlSeconds);
  req.set_id(requestedId);
  etcdserverpb::LeaseGrantResponse resp;
  Err e = call("LeaseGrant", /*repeatable=*/true, deadline,
               [&](grpc::ClientContext* ctx, const Endpoint& ep) {
                 return ep.lease->LeaseGrant(ctx, req, &resp);
               });
  if (e) return e;
  if (!resp.error().empty()) return Err::New("etcd LeaseGrant: " + resp.error());
  // An id of 0 means "no lease" in Put(), so accepting it would leave keys attached to nothing.
  if (resp.id() == 0 || resp.ttl() <= 0) {
    return Err::New("etcd LeaseGrant: answer without a lease (id " + std::to_string(resp.id()) +
                    ", TTL " + std::to_string(resp.ttl()) + ")");
  }
  *id = resp.id();
  *grantedTtl = resp.ttl();
  return {};
}

Err EtcdClient::LeaseRevoke(int64_t id, EtcdDeadline deadline) {
  etcdserverpb::LeaseRevokeRequest req;
  req.set_id(id);
  etcdserverpb::LeaseRevokeResponse resp;
  Err e = call("LeaseRevoke", /*repeatable=*/true, deadline,
               [&](grpc::ClientContext* ctx, const Endpoint& ep) {
                 return ep.lease->LeaseRevoke(ctx, req, &resp);
               });
  // Also covers a repeat after an attempt that ended the lease but whose answer was lost.
  if (e && e.RpcCode() == grpc::StatusCode::NOT_FOUND) return {};
  return e;
}

// Starts with no endpoint ruled out and always returns a channel, though not always a connected
// one: the stream opened on it may fail, and the caller then passes `index` to Failed().
EtcdClient::Conn EtcdClient::Pick(EtcdDeadline deadline, const std::function<bool()>& stop) {
  std::vector<bool> none(eps_.size(), false);
  bool connected = false;
  int i = choose(deadline, none, /*waitForConnected=*/true, stop, &connected);
  size_t index;
  if (i >= 0) {
    index = static_cast<size_t>(i);
  } else {
    absl::MutexLock l(&mu_);
    index = current_;
  }
  return Conn{index, eps_[index].channel, eps_[index].address};
}

void EtcdClient::Failed(size_t index) {
  absl::MutexLock l(&mu_);
  const auto now = EtcdClock::now();
  failedAt_[index] = now;
  // Several calls can fail on one endpoint at once. The first moves on from 0 to 1; the second
  // finds 1 in use and must not move it again.
  if (current_ != index) return;
  // The next one that has not failed lately, else simply the next one.
  const size_t n = eps_.size();
  // Stands when all the others failed lately. Otherwise the loop overrides it: with three
  // endpoints, index 2 failing and 0 a recent failure, 1 comes into use.
  current_ = (index + 1) % n;
  for (size_t k = 1; k < n; ++k) {
    size_t i = (index + k) % n;
    if (!recentlyFailed(i, now)) {
      current_ = i;
      break;
    }
  }
}

// Returns a copy that may be out of date at once, as any call can move current_.
std::string EtcdClient::CurrentEndpoint() const {
  absl::MutexLock l(&mu_);
  return eps_[current_].address;
}

}  // namespace quovel::proxy
