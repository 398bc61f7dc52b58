// The proxy's etcd client against real etcd processes: reads, writes and
// deletes by prefix; a create-if-absent transaction raced by several
// clients has one winner; a lease that is not kept alive expires and the
// keeper's "sure until" always comes before the expiry (also while etcd is
// paused); a watch sees every change in order across a paused, restarted
// or killed etcd and reports a compacted history; calls go on through
// another member when the member in use is lost; TLS with a client
// certificate; and calls to an etcd that cannot be reached end within
// their deadline with a clear error.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <grpcpp/support/status_code_enum.h>

#include "proxy/etcd_client.h"
#include "proxy/etcd_endpoints.h"
#include "proxy/etcd_lease.h"
#include "proxy/etcd_watch.h"
#include "tests/support/etcd_cluster.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/run_program.h"
#include "tests/support/test_pki.h"
#include "tests/support/wait_until.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace quovel::proxy;
using namespace quovel::test;
using namespace std::chrono_literals;
using quovel::Err;
using Clock = EtcdClock;

// The deadline of an ordinary call in these tests.
constexpr auto kCall = 2s;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}
double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

std::unique_ptr<EtcdClient> makeClient(const std::string& endpoints, EtcdClientOptions opts = {}) {
  Err e = ParseEtcdEndpoints(endpoints, &opts.endpoints);
  EXPECT_FALSE(e) << e.Text();
  std::unique_ptr<EtcdClient> c;
  e = EtcdClient::Create(opts, &c);
  EXPECT_FALSE(e) << e.Text();
  return c;
}

std::string startEtcd(std::unique_ptr<EtcdCluster>* out, EtcdClusterOptions opts = {}) {
  return EtcdCluster::Start(opts, out);
}

// Events a watch delivered, in order.
class EventLog {
 public:
  void Add(std::vector<EtcdEvent> evs) {
    absl::MutexLock l(&mu_);
    for (EtcdEvent& e : evs) events_.push_back(std::move(e));
  }
  std::vector<EtcdEvent> Events() const {
    absl::MutexLock l(&mu_);
    return events_;
  }

 private:
  mutable absl::Mutex mu_;
  std::vector<EtcdEvent> events_ ABSL_GUARDED_BY(mu_);
};

std::string describe(const EtcdEvent& e) {
  return std::to_string(e.kv.modRevision) + (e.type == EtcdEvent::Type::kPut ? " put " : " del ") +
         e.kv.key + "=" + e.kv.value;
}

std::vector<std::string> describe(const std::vector<EtcdEvent>& evs) {
  std::vector<std::string> out;
  for (const EtcdEvent& e : evs) out.push_back(describe(e));
  return out;
}

// Every change under `prefix` from `from` up to `to`, as a new watch sees it.
std::vector<EtcdEvent> history(EtcdClient* client, const std::string& prefix, int64_t from,
                               int64_t to) {
  EventLog log;
  std::unique_ptr<EtcdWatch> w;
  EtcdWatchOptions o;
  o.prefix = prefix;
  o.startRevision = from;
  o.onEvents = [&](std::vector<EtcdEvent> evs) { log.Add(std::move(evs)); };
  Err e = EtcdWatch::Start(client, o, &w);
  EXPECT_FALSE(e) << e.Text();
  EXPECT_TRUE(WaitUntil([&] { return w->NextRevision() > to; }, 10s));
  w->Stop();
  return log.Events();
}

// ---------------------------------------------------------------------------
// Endpoints and key ranges (no etcd needed).

TEST(EtcdEndpointsTest, ParsesTheListAndRefusesWhatIsNotAnEndpoint) {
  using S = EtcdEndpoint::Scheme;
  struct Want {
    std::string address;
    S scheme;
  };
  struct Case {
    const char* in;
    std::vector<Want> want;  // empty: an error ...
    const char* error;       // ... containing this
  } cases[] = {
      {"127.0.0.1:2379", {{"127.0.0.1:2379", S::kNone}}, ""},
      {"127.0.0.1", {{"127.0.0.1:2379", S::kNone}}, ""},
      {"http://127.0.0.1:1,https://etcd.example:443/",
       {{"127.0.0.1:1", S::kHttp}, {"etcd.example:443", S::kHttps}},
       ""},
      {"[::1]", {{"[::1]:2379", S::kNone}}, ""},
      {"https://[::1]:2380", {{"[::1]:2380", S::kHttps}}, ""},
      {"etcd-1", {{"etcd-1:2379", S::kNone}}, ""},
      {"", {}, "no etcd endpoint"},
      {"a:1,,b:2", {}, "empty etcd endpoint"},
      {"a:1,", {}, "empty etcd endpoint"},
      {"ftp://a:1", {}, "unknown scheme"},
      {"http://a:1/v3", {}, "path"},
      {"http://", {}, "no host"},
      {":2379", {}, "no host"},
      {"a:0", {}, "bad port"},
      {"a:65536", {}, "bad port"},
      {"a:2x", {}, "bad port"},
      {"a:", {}, "bad port"},
      {"::1", {}, "too many colons"},
      {"a b:1", {}, "blank"},
      {"a:1,http://a:1", {}, "given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::vector<EtcdEndpoint> got;
    Err e = ParseEtcdEndpoints(c.in, &got);
    if (c.want.empty()) {
      ASSERT_TRUE(e);
      EXPECT_NE(e.Text().find(c.error), std::string::npos) << e.Text();
      continue;
    }
    ASSERT_FALSE(e) << e.Text();
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].address, c.want[i].address);
      EXPECT_EQ(got[i].scheme, c.want[i].scheme);
    }
  }
}

TEST(EtcdEndpointsTest, PrefixEndIsTheFirstKeyPastThePrefix) {
  struct Case {
    std::string prefix, end;
  } cases[] = {
      {"a", "b"},
      {"/q/s/", "/q/s0"},
      {std::string("a\xff", 2), "b"},
      {std::string("\xff\xff", 2), std::string(1, '\0')},
      {"", std::string(1, '\0')},
  };
  for (const Case& c : cases) EXPECT_EQ(EtcdPrefixEnd(c.prefix), c.end) << c.prefix;
}

// ---------------------------------------------------------------------------
// One etcd shared by the tests that do not disturb it; each test works
// under a prefix of its own.

class EtcdShared : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { startError_ = new std::string(startEtcd(&etcd_)); }
  static void TearDownTestSuite() {
    etcd_.reset();
    delete startError_;
  }
  void SetUp() override {
    ASSERT_TRUE(etcd_) << *startError_;
    client_ = makeClient(etcd_->Endpoints());
    ASSERT_TRUE(client_);
    prefix_ = std::string("/t/") +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
  }
  static EtcdDeadline dl() { return EtcdDeadlineIn(kCall); }

  static inline std::unique_ptr<EtcdCluster> etcd_;
  static inline std::string* startError_ = nullptr;
  std::unique_ptr<EtcdClient> client_;
  std::string prefix_;
};

TEST_F(EtcdShared, PutGetRangeAndDeleteByPrefix) {
  const std::string a = prefix_ + "a/", b = prefix_ + "b/";
  int64_t last = 0;
  std::vector<std::string> keys;
  for (int i = 0; i < 25; ++i) {
    char k[8];
    std::snprintf(k, sizeof k, "%02d", i);
    keys.push_back(a + k);
    int64_t rev = 0;
    ASSERT_FALSE(client_->Put(keys.back(), "v" + std::to_string(i), 0, dl(), &rev));
    EXPECT_GT(rev, last);
    last = rev;
  }
  ASSERT_FALSE(client_->Put(prefix_ + "a", "beside the prefix", 0, dl()));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(client_->Put(b + std::to_string(i), "b", 0, dl()));

  // In pages of 7, at one revision, in key order.
  EtcdRangeResult all;
  ASSERT_FALSE(client_->RangePrefix(a, &all, dl(), 7));
  ASSERT_EQ(all.kvs.size(), 25u);
  EXPECT_EQ(all.count, 25);
  EXPECT_GE(all.revision, last);
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(all.kvs[i].key, keys[i]);
    EXPECT_EQ(all.kvs[i].value, "v" + std::to_string(i));
    EXPECT_EQ(all.kvs[i].lease, 0);
  }
  // A limit says there is more.
  EtcdRangeResult some;
  ASSERT_FALSE(client_->Range(a, EtcdPrefixEnd(a), 5, 0, &some, dl()));
  EXPECT_EQ(some.kvs.size(), 5u);
  EXPECT_TRUE(some.more);
  EXPECT_EQ(some.count, 25);

  // One key, its revisions and an older revision of it.
  EtcdKeyValue kv;
  bool found = false;
  ASSERT_FALSE(client_->Get(keys[3], &kv, &found, dl()));
  ASSERT_TRUE(found);
  EXPECT_EQ(kv.value, "v3");
  EXPECT_EQ(kv.version, 1);
  EXPECT_EQ(kv.createRevision, kv.modRevision);
  const int64_t before = kv.modRevision;
  ASSERT_FALSE(client_->Put(keys[3], "changed", 0, dl()));
  ASSERT_FALSE(client_->Get(keys[3], &kv, &found, dl()));
  EXPECT_EQ(kv.value, "changed");
  EXPECT_EQ(kv.version, 2);
  EXPECT_EQ(kv.createRevision, before);
  EXPECT_GT(kv.modRevision, before);
  EtcdRangeResult old;
  ASSERT_FALSE(client_->Range(keys[3], "", 0, before, &old, dl()));
  ASSERT_EQ(old.kvs.size(), 1u);
  EXPECT_EQ(old.kvs[0].value, "v3");
  ASSERT_FALSE(client_->Get(a + "99", &kv, &found, dl()));
  EXPECT_FALSE(found);

  // Deleting the prefix leaves the keys beside it.
  int64_t deleted = 0;
  ASSERT_FALSE(client_->Delete(a, EtcdPrefixEnd(a), dl(), &deleted));
  EXPECT_EQ(deleted, 25);
  ASSERT_FALSE(client_->RangePrefix(prefix_, &all, dl()));
  std::vector<std::string> left;
  for (const EtcdKeyValue& x : all.kvs) left.push_back(x.key);
  EXPECT_EQ(left, (std::vector<std::string>{prefix_ + "a", b + "0", b + "1", b + "2"}));
}

// Several clients (each its own connection) run the same guarded
// transaction at the same moment: create-if-absent, then swap-if-value,
// then swap-if-mod-revision. Each time exactly one wins, and every loser's
// failure branch reads the winner's value.
TEST_F(EtcdShared, RacedTransactionsHaveExactlyOneWinner) {
  constexpr int kClients = 6, kRounds = 8;
  std::vector<std::unique_ptr<EtcdClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(makeClient(etcd_->Endpoints()));
  std::barrier together(kClients);
  struct Outcome {
    bool done = false, won = false;
    std::string seen;  // what the failure branch read
  };
  std::vector<Outcome> outcomes(kRounds * 3 * kClients);
  auto at = [&](int round, int phase, int client) -> Outcome& {
    return outcomes[static_cast<size_t>((round * 3 + phase) * kClients + client)];
  };
  std::vector<std::thread> threads;
  for (int id = 0; id < kClients; ++id) {
    threads.emplace_back([&, id] {
      EtcdClient* c = clients[static_cast<size_t>(id)].get();
      const std::string me = "c" + std::to_string(id);
      for (int r = 0; r < kRounds; ++r) {
        const std::string key = prefix_ + "k" + std::to_string(r);
        for (int phase = 0; phase < 3; ++phase) {
          EtcdTxn txn;
          if (phase == 0) {
            txn.compare.push_back(EtcdCompare::Absent(key));
          } else {
            // Everybody reads the same state before anyone swaps.
            EtcdKeyValue kv;
            bool found = false;
            if (Err e = c->Get(key, &kv, &found, dl()); e || !found) {
              ADD_FAILURE() << (e ? e.Text() : "key missing");
            }
            const auto eq = EtcdCompare::Result::kEqual;
            txn.compare.push_back(phase == 1 ? EtcdCompare::Value(key, eq, kv.value)
                                             : EtcdCompare::ModRevision(key, eq, kv.modRevision));
          }
          txn.onSuccess.push_back(EtcdOp::Put(key, me + "/" + std::to_string(phase)));
          txn.onFailure.push_back(EtcdOp::Get(key));
          together.arrive_and_wait();
          EtcdTxnResult res;
          Outcome& o = at(r, phase, id);
          if (Err e = c->Txn(txn, &res, dl())) {
            ADD_FAILURE() << e.Text();
          } else {
            o.done = true;
            o.won = res.succeeded;
            if (!res.succeeded && res.gets.size() == 1 && res.gets[0].kvs.size() == 1) {
              o.seen = res.gets[0].kvs[0].value;
            }
          }
          together.arrive_and_wait();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int r = 0; r < kRounds; ++r) {
    for (int phase = 0; phase < 3; ++phase) {
      SCOPED_TRACE("round " + std::to_string(r) + " phase " + std::to_string(phase));
      int winners = 0, winner = -1;
      for (int id = 0; id < kClients; ++id) {
        const Outcome& o = at(r, phase, id);
        EXPECT_TRUE(o.done);
        if (o.won) {
          ++winners;
          winner = id;
        }
      }
      ASSERT_EQ(winners, 1);
      const std::string want = "c" + std::to_string(winner) + "/" + std::to_string(phase);
      for (int id = 0; id < kClients; ++id) {
        const Outcome& o = at(r, phase, id);
        if (!o.won) {
          EXPECT_EQ(o.seen, want) << "client " << id;
        }
      }
    }
  }
}

// Watches the lease's key and the keeper's "sure until" side by side: the
// key must never be seen gone while "sure until" (without margin) is still
// ahead. Records the last "sure until" and when the key was first seen gone.
class SureUntilProbe {
 public:
  SureUntilProbe(EtcdClient* client, EtcdLease* lease, std::string key)
      : client_(client), lease_(lease), key_(std::move(key)), thread_([this] { run(); }) {}
  ~SureUntilProbe() {
    stop_ = true;
    thread_.join();
  }
  int violations() const { return violations_; }
  bool gone() const { return gone_; }
  Clock::time_point firstGone() const { return firstGone_; }

 private:
  void run() {
    while (!stop_) {
      auto sure = lease_->SureUntil();
      EtcdKeyValue kv;
      bool found = true;
      Err e = client_->Get(key_, &kv, &found, EtcdDeadlineIn(500ms));
      auto seen = Clock::now();
      if (!e && !found) {
        // The key went before `seen`; "sure until" said it was alive until
        // at least `sure`.
        if (sure >= seen) {
          ++violations_;
          ADD_FAILURE() << "key gone " << msBetween(seen, sure) << " ms before sure-until";
        }
        if (!gone_) firstGone_ = seen;
        gone_ = true;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  EtcdClient* client_;
  EtcdLease* lease_;
  std::string key_;
  std::atomic<bool> stop_{false};
  std::atomic<int> violations_{0};
  std::atomic<bool> gone_{false};
  Clock::time_point firstGone_;
  std::thread thread_;
};

TEST_F(EtcdShared, LeaseNotKeptAliveExpiresAfterSureUntil) {
  EtcdLeaseOptions o;
  o.ttl = 1s;  // etcd grants its minimum, 2 s with default timing
  o.safetyMargin = 0ms;
  std::unique_ptr<EtcdLease> lease;
  ASSERT_FALSE(EtcdLease::Grant(client_.get(), o, dl(), &lease));
  const auto granted = Clock::now();  // etcd started the lease before this
  EXPECT_GE(lease->Ttl(), 2s) << "the TTL etcd granted, not the one asked for";
  EXPECT_LE(lease->SureUntil(), granted + lease->Ttl());
  const std::string key = prefix_ + "member";
  ASSERT_FALSE(client_->Put(key, "x", lease->Id(), dl()));
  SureUntilProbe probe(client_.get(), lease.get(), key);

  // Kept alive well past its TTL.
  std::this_thread::sleep_for(lease->Ttl() + 1s);
  EXPECT_FALSE(probe.gone());
  EXPECT_GE(lease->Renewals(), 3u);
  EXPECT_GT(lease->SureUntil(), Clock::now());
  EXPECT_FALSE(lease->Lost());

  // Left alone, it expires within its TTL and etcd's expiry check.
  lease->Stop();
  const auto stopped = Clock::now();
  const auto sure = lease->SureUntil();
  ASSERT_TRUE(WaitUntil([&] { return probe.gone(); }, lease->Ttl() + 3s));
  EXPECT_EQ(probe.violations(), 0);
  EXPECT_GE(probe.firstGone(), sure);
  EXPECT_LE(probe.firstGone(), sure + 1500ms);
  std::printf("[ figure ] lease %llds: key gone %.0f ms after the keeper stopped, "
              "%.0f ms after sure-until (without margin)\n",
              static_cast<long long>(lease->Ttl().count()), msBetween(stopped, probe.firstGone()),
              msBetween(sure, probe.firstGone()));
}

TEST_F(EtcdShared, RevokedLeaseTakesItsKeysAtOnce) {
  std::unique_ptr<EtcdLease> lease;
  ASSERT_FALSE(EtcdLease::Grant(client_.get(), {}, dl(), &lease));
  ASSERT_FALSE(client_->Put(prefix_ + "a", "1", lease->Id(), dl()));
  ASSERT_FALSE(client_->Put(prefix_ + "b", "2", lease->Id(), dl()));
  ASSERT_FALSE(client_->Put(prefix_ + "c", "3", 0, dl()));
  ASSERT_FALSE(lease->Revoke(dl()));
  EXPECT_TRUE(lease->Lost());
  EXPECT_LE(lease->SureUntil(), Clock::now());
  EtcdRangeResult r;
  ASSERT_FALSE(client_->RangePrefix(prefix_, &r, dl()));
  ASSERT_EQ(r.kvs.size(), 1u);
  EXPECT_EQ(r.kvs[0].key, prefix_ + "c");
  // A second revoke of a lease etcd no longer knows is no error.
  EXPECT_FALSE(client_->LeaseRevoke(lease->Id(), dl()));
  // A key cannot be attached to it any more.
  Err e = client_->Put(prefix_ + "d", "4", lease->Id(), dl());
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("lease not found"), std::string::npos) << e.Text();
}

TEST_F(EtcdShared, WatchReportsACompactedHistory) {
  std::vector<int64_t> revs;
  for (int i = 0; i < 5; ++i) {
    int64_t rev = 0;
    ASSERT_FALSE(client_->Put(prefix_ + "k", std::to_string(i), 0, dl(), &rev));
    revs.push_back(rev);
  }
  ProgramResult r = RunProgram("/usr/bin/etcdctl",
                               {"--endpoints=" + etcd_->Endpoints(), "compact",
                                std::to_string(revs[3])},
                               30);
  ASSERT_TRUE(r.exited && r.status == 0) << r.out << r.err;

  // From before the compaction: told so, no events, ended.
  EventLog log;
  std::atomic<int64_t> compactedAt{0};
  EtcdWatchOptions o;
  o.prefix = prefix_;
  o.startRevision = revs[1];
  o.onEvents = [&](std::vector<EtcdEvent> evs) { log.Add(std::move(evs)); };
  o.onCompacted = [&](int64_t rev) { compactedAt = rev; };
  std::unique_ptr<EtcdWatch> w;
  ASSERT_FALSE(EtcdWatch::Start(client_.get(), o, &w));
  ASSERT_TRUE(WaitUntil([&] { return compactedAt != 0; }, 5s));
  EXPECT_EQ(compactedAt, revs[3]);
  EXPECT_TRUE(w->Compacted());
  EXPECT_TRUE(log.Events().empty());
  w->Stop();

  // From the compaction's revision on, the history is there.
  std::vector<EtcdEvent> evs = history(client_.get(), prefix_, revs[3], revs[4]);
  EXPECT_EQ(describe(evs), (std::vector<std::string>{
                               std::to_string(revs[3]) + " put " + prefix_ + "k=3",
                               std::to_string(revs[4]) + " put " + prefix_ + "k=4"}));
}

// ---------------------------------------------------------------------------
// Tests that pause, restart or kill etcd start their own.

struct PauseCase {
  const char* name;
  std::chrono::milliseconds pause;
  bool survives;
};

class EtcdLeasePause : public ::testing::TestWithParam<PauseCase> {};

// The keeper's "sure until" stops moving while etcd is paused; a pause
// shorter than the TTL leaves the lease alive, a longer one ends it (etcd
// expires it when it runs again) and the keeper says so.
TEST_P(EtcdLeasePause, SureUntilHoldsWhileEtcdIsPaused) {
  const PauseCase& c = GetParam();
  std::unique_ptr<EtcdCluster> etcd;
  ASSERT_EQ(startEtcd(&etcd), "");
  auto client = makeClient(etcd->Endpoints());
  std::atomic<bool> lostCalled{false};
  EtcdLeaseOptions o;
  o.ttl = 3s;
  o.safetyMargin = 0ms;
  o.onLost = [&] { lostCalled = true; };
  std::unique_ptr<EtcdLease> lease;
  ASSERT_FALSE(EtcdLease::Grant(client.get(), o, EtcdDeadlineIn(kCall), &lease));
  ASSERT_EQ(lease->Ttl(), 3s);
  const std::string key = "/lease/member";
  ASSERT_FALSE(client->Put(key, "x", lease->Id(), EtcdDeadlineIn(kCall)));
  SureUntilProbe probe(client.get(), lease.get(), key);
  ASSERT_TRUE(WaitUntil([&] { return lease->Renewals() >= 2; }, 5s));

  const auto paused = Clock::now();
  etcd->member(0).Pause();
  std::this_thread::sleep_for(c.pause);
  const auto sureDuring = lease->SureUntil();
  const uint64_t renewalsDuring = lease->Renewals();
  etcd->member(0).Resume();
  const auto resumed = Clock::now();
  EXPECT_LE(sureDuring, paused + lease->Ttl()) << "renewed while etcd was paused";

  if (c.survives) {
    ASSERT_TRUE(WaitUntil([&] { return lease->Renewals() > renewalsDuring; }, 3s));
    std::printf("[ figure ] etcd paused %lld ms: lease renewed %.0f ms after it ran again\n",
                static_cast<long long>(c.pause.count()), msSince(resumed));
    EXPECT_FALSE(lease->Lost());
    EXPECT_GT(lease->SureUntil(), Clock::now());
    EXPECT_FALSE(probe.gone());
  } else {
    ASSERT_TRUE(WaitUntil([&] { return lease->Lost(); }, 5s));
    std::printf("[ figure ] etcd paused %lld ms (TTL 3 s): keeper told the lease is gone "
                "%.0f ms after etcd ran again\n",
                static_cast<long long>(c.pause.count()), msSince(resumed));
    EXPECT_TRUE(lostCalled);
    EXPECT_LT(lease->SureUntil(), resumed);
    ASSERT_TRUE(WaitUntil([&] { return probe.gone(); }, 3s));
  }
  EXPECT_EQ(probe.violations(), 0);
}

INSTANTIATE_TEST_SUITE_P(Pauses, EtcdLeasePause,
                         ::testing::Values(PauseCase{"ShorterThanTtl", 1200ms, true},
                                           PauseCase{"LongerThanTtl", 4500ms, false}),
                         [](const auto& info) { return std::string(info.param.name); });

enum class Break { kPause, kRestart, kKill };
struct BreakCase {
  const char* name;
  Break how;
};

class EtcdWatchBreak : public ::testing::TestWithParam<BreakCase> {};

// A writer changes keys while etcd is paused, restarted or killed and
// started again; the watch delivers exactly etcd's own history of the
// prefix (as a new watch reads it afterwards), in order, nothing missed or
// repeated.
TEST_P(EtcdWatchBreak, SeesEveryChangeInOrderAcrossTheBreak) {
  const BreakCase& c = GetParam();
  std::unique_ptr<EtcdCluster> etcd;
  ASSERT_EQ(startEtcd(&etcd), "");
  auto client = makeClient(etcd->Endpoints());
  const std::string prefix = "/w/";
  int64_t start = 0;
  ASSERT_FALSE(client->Put("/other", "before", 0, EtcdDeadlineIn(kCall), &start));

  EventLog log;
  EtcdWatchOptions o;
  o.prefix = prefix;
  o.startRevision = start + 1;
  o.onEvents = [&](std::vector<EtcdEvent> evs) { log.Add(std::move(evs)); };
  std::unique_ptr<EtcdWatch> w;
  ASSERT_FALSE(EtcdWatch::Start(client.get(), o, &w));

  constexpr int kOps = 60;
  std::vector<std::string> putValues;
  int64_t last = 0;
  for (int i = 0; i < kOps; ++i) {
    if (i == kOps / 3) {
      // The watch is in the middle of its history when the break comes.
      ASSERT_TRUE(WaitUntil([&] { return w->NextRevision() > last; }, 5s));
      switch (c.how) {
        case Break::kPause:
          etcd->member(0).Pause();
          std::this_thread::sleep_for(1500ms);
          etcd->member(0).Resume();
          break;
        case Break::kRestart:
          ASSERT_TRUE(etcd->member(0).Stop());
          ASSERT_EQ(etcd->Restart(0), "");
          break;
        case Break::kKill:
          etcd->member(0).Kill();
          ASSERT_EQ(etcd->Restart(0), "");
          break;
      }
    }
    // Puts and deletes of a few keys, in between unrelated keys.
    const std::string key = prefix + "k" + std::to_string((i / 2) % 5);
    const std::string value = "v" + std::to_string(i);
    const auto giveUp = Clock::now() + 20s;
    for (;;) {
      int64_t rev = 0;
      Err e = i % 2 == 0 ? client->Put(key, value, 0, EtcdDeadlineIn(kCall), &rev)
                         : client->Delete(key, "", EtcdDeadlineIn(kCall));
      if (!e) {
        if (i % 2 == 0) {
          putValues.push_back(value);
          last = std::max(last, rev);
        }
        break;
      }
      ASSERT_LT(Clock::now(), giveUp) << e.Text();
    }
    if (i % 7 == 0) {
      ASSERT_FALSE(client->Put("/other", value, 0, EtcdDeadlineIn(kCall)));
    }
  }
  int64_t end = 0;
  ASSERT_FALSE(client->Put(prefix + "end", "end", 0, EtcdDeadlineIn(kCall), &end));
  ASSERT_TRUE(WaitUntil([&] { return w->NextRevision() > end; }, 15s))
      << "the watch got to revision " << w->NextRevision() << " of " << end;
  w->Stop();

  const std::vector<EtcdEvent> got = log.Events();
  const std::vector<EtcdEvent> want = history(client.get(), prefix, start + 1, end);
  EXPECT_EQ(describe(got), describe(want));
  // etcd's history holds every put, in order.
  std::vector<std::string> wantPuts;
  for (const EtcdEvent& e : want) {
    if (e.type == EtcdEvent::Type::kPut && e.kv.value != "end" &&
        (wantPuts.empty() || wantPuts.back() != e.kv.value)) {
      wantPuts.push_back(e.kv.value);
    }
  }
  EXPECT_EQ(wantPuts, putValues);
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_LE(got[i - 1].kv.modRevision, got[i].kv.modRevision);
  }
  if (c.how != Break::kPause) {
    EXPECT_GE(w->Streams(), 2u) << "the watch never had to resume";
  }
  std::printf("[ figure ] watch across %s: %zu events, %llu streams\n", c.name, got.size(),
              static_cast<unsigned long long>(w->Streams()));
}

INSTANTIATE_TEST_SUITE_P(Breaks, EtcdWatchBreak,
                         ::testing::Values(BreakCase{"Pause", Break::kPause},
                                           BreakCase{"Restart", Break::kRestart},
                                           BreakCase{"Kill", Break::kKill}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A cluster of three that loses the member the client talks to (its
// leader, the harder case: a new one must be elected).

struct LossCase {
  const char* name;
  bool kill;  // else paused (SIGSTOP): it still accepts connections
};

class EtcdClusterLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(EtcdClusterLoss, CallsLeaseAndWatchGoOnThroughAnotherMember) {
  const LossCase& c = GetParam();
  std::unique_ptr<EtcdCluster> etcd;
  EtcdClusterOptions co;
  co.members = 3;
  ASSERT_EQ(startEtcd(&etcd, co), "");
  size_t leader = 3;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (size_t i = 0; i < 3; ++i) {
          if (etcd->member(i).IsLeader()) leader = i;
        }
        return leader < 3;
      },
      5s));
  std::string endpoints = etcd->member(leader).Endpoint();
  for (size_t i = 0; i < 3; ++i) {
    if (i != leader) endpoints += "," + etcd->member(i).Endpoint();
  }
  // The client starts with the first endpoint, unless another one was
  // connected first: then again.
  std::unique_ptr<EtcdClient> client;
  int64_t start = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    client = makeClient(endpoints);
    ASSERT_FALSE(client->Put("/c/start", "0", 0, EtcdDeadlineIn(kCall), &start));
    if (etcd->member(leader).Endpoint().find(client->CurrentEndpoint()) != std::string::npos) break;
  }
  const std::string lost = client->CurrentEndpoint();
  ASSERT_NE(etcd->member(leader).Endpoint().find(lost), std::string::npos);

  EtcdLeaseOptions lo;
  lo.ttl = 3s;
  std::unique_ptr<EtcdLease> lease;
  ASSERT_FALSE(EtcdLease::Grant(client.get(), lo, EtcdDeadlineIn(kCall), &lease));
  ASSERT_FALSE(client->Put("/c/member", "me", lease->Id(), EtcdDeadlineIn(kCall)));
  EventLog log;
  EtcdWatchOptions wo;
  wo.prefix = "/c/n/";
  wo.startRevision = start + 1;
  wo.onEvents = [&](std::vector<EtcdEvent> evs) { log.Add(std::move(evs)); };
  std::unique_ptr<EtcdWatch> w;
  ASSERT_FALSE(EtcdWatch::Start(client.get(), wo, &w));

  const auto t0 = Clock::now();
  if (c.kill) {
    etcd->member(leader).Kill();
  } else {
    etcd->member(leader).Pause();
  }
  // The first write that gets through.
  double failover = -1;
  int failedCalls = 0;
  while (Clock::now() < t0 + 15s) {
    const auto t = Clock::now();
    Err e = client->Put("/c/n/first", "1", 0, EtcdDeadlineIn(1s));
    EXPECT_LE(msSince(t), 1300) << "a call overran its deadline";
    if (!e) {
      failover = msSince(t0);
      break;
    }
    ++failedCalls;
  }
  ASSERT_GE(failover, 0) << "no write got through within 15 s";
  std::printf("[ figure ] cluster lost its leader (%s): first write through after %.0f ms "
              "(%d calls failed), now on %s\n",
              c.name, failover, failedCalls, client->CurrentEndpoint().c_str());
  EXPECT_LE(failover, 8000);
  EXPECT_NE(client->CurrentEndpoint(), lost);

  // From then on every call works at once.
  std::vector<std::string> values = {"1"};
  int64_t last = 0;
  for (int i = 0; i < 20; ++i) {
    const auto t = Clock::now();
    values.push_back(std::to_string(i + 2));
    ASSERT_FALSE(client->Put("/c/n/k", values.back(), 0, EtcdDeadlineIn(kCall), &last));
    EtcdTxn txn;
    txn.compare.push_back(EtcdCompare::Value("/c/n/k", EtcdCompare::Result::kEqual, values.back()));
    txn.onSuccess.push_back(EtcdOp::Get("/c/n/k"));
    EtcdTxnResult res;
    ASSERT_FALSE(client->Txn(txn, &res, EtcdDeadlineIn(kCall)));
    EXPECT_TRUE(res.succeeded);
    EXPECT_LT(msSince(t), 1000);
  }

  // The lease outlived the loss (its TTL has passed since) ...
  std::this_thread::sleep_until(t0 + lease->Ttl() + 1s);
  EXPECT_FALSE(lease->Lost());
  EXPECT_GT(lease->SureUntil(), Clock::now());
  EtcdKeyValue kv;
  bool found = false;
  ASSERT_FALSE(client->Get("/c/member", &kv, &found, EtcdDeadlineIn(kCall)));
  EXPECT_TRUE(found) << "the lease's key is gone";
  // ... and the watch saw every write, in order: exactly etcd's history
  // (where a write that failed as a call but was applied shows twice).
  ASSERT_TRUE(WaitUntil([&] { return w->NextRevision() > last; }, 10s));
  const std::vector<EtcdEvent> got = log.Events();
  EXPECT_EQ(describe(got), describe(history(client.get(), "/c/n/", start + 1, last)));
  std::vector<std::string> seen;
  for (const EtcdEvent& e : got) {
    if (seen.empty() || seen.back() != e.kv.value) seen.push_back(e.kv.value);
  }
  EXPECT_EQ(seen, values);
  w->Stop();
  lease->Stop();
  if (!c.kill) etcd->member(leader).Resume();
}

INSTANTIATE_TEST_SUITE_P(Losses, EtcdClusterLoss,
                         ::testing::Values(LossCase{"Killed", true}, LossCase{"Paused", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// TLS: etcd with a certificate from the test's CA that wants a client
// certificate from the same CA.

TEST(EtcdTLSTest, ClientCertificateFromTheTrustedCAIsNeeded) {
  TempDir dir;
  TestPKI pki;
  ASSERT_EQ(MakeTestPKI(dir.path(), &pki), "");
  std::unique_ptr<EtcdCluster> etcd;
  EtcdClusterOptions co;
  co.certFile = pki.serverCert;
  co.keyFile = pki.serverKey;
  co.clientCA = pki.caCert;
  ASSERT_EQ(startEtcd(&etcd, co), "");
  const std::string ep = etcd->Endpoints();
  ASSERT_EQ(ep.rfind("https://", 0), 0u);

  struct Case {
    const char* name;
    std::string ca, cert, key;
    bool works;
  } cases[] = {
      {"CA and client certificate", pki.caCert, pki.clientCert, pki.clientKey, true},
      {"no client certificate", pki.caCert, "", "", false},
      {"client certificate from another CA", pki.caCert, pki.strangerCert, pki.strangerKey, false},
      {"etcd's CA not trusted", "", pki.clientCert, pki.clientKey, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EtcdClientOptions o;
    o.caFile = k.ca;
    o.certFile = k.cert;
    o.keyFile = k.key;
    auto client = makeClient(ep, o);
    ASSERT_TRUE(client);
    const auto t = Clock::now();
    Err e = client->Put("/tls", k.name, 0, EtcdDeadlineIn(1s));
    EXPECT_LE(msSince(t), 1500);
    if (k.works) {
      EXPECT_FALSE(e) << e.Text();
      EtcdKeyValue kv;
      bool found = false;
      ASSERT_FALSE(client->Get("/tls", &kv, &found, EtcdDeadlineIn(kCall)));
      EXPECT_EQ(kv.value, k.name);
    } else {
      ASSERT_TRUE(e);
      EXPECT_NE(e.Text().find("etcd Put"), std::string::npos) << e.Text();
    }
  }

  // Settings that cannot work are refused before any call.
  struct Bad {
    std::string endpoints, ca, cert, key, error;
  } bad[] = {
      {"http://127.0.0.1:2379", pki.caCert, "", "", "plain HTTP"},
      {ep, pki.caCert, pki.clientCert, "", "needs its key"},
      {ep, dir.path() + "/missing.pem", "", "", "missing.pem"},
      {ep, pki.clientKey, "", "", "no PEM certificate"},
      {ep, pki.caCert, pki.clientCert, pki.clientCert, "no PEM private key"},
  };
  for (const Bad& b : bad) {
    EtcdClientOptions o;
    ASSERT_FALSE(ParseEtcdEndpoints(b.endpoints, &o.endpoints));
    o.caFile = b.ca;
    o.certFile = b.cert;
    o.keyFile = b.key;
    std::unique_ptr<EtcdClient> c;
    Err e = EtcdClient::Create(o, &c);
    ASSERT_TRUE(e) << b.error;
    EXPECT_NE(e.Text().find(b.error), std::string::npos) << e.Text();
  }
}

// ---------------------------------------------------------------------------
// No etcd: a closed port (refused at once) and a port that accepts
// connections but never answers. Every call ends by its deadline.

TEST(EtcdUnreachableTest, CallsFailWithinTheirDeadline) {
  const int closed = FreePort(SOCK_STREAM);
  ASSERT_GT(closed, 0);
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string closedEp = "127.0.0.1:" + std::to_string(closed);
  const std::string silentEp = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  struct Case {
    const char* name;
    std::string endpoints;
    std::string mention;  // the error names this
  } cases[] = {
      {"refused", closedEp, closedEp},
      {"silent", silentEp, ""},
      {"both", silentEp + "," + closedEp, ""},
  };
  constexpr auto kDeadline = 400ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = makeClient(c.endpoints);
    ASSERT_TRUE(client);
    struct Call {
      const char* name;
      std::function<Err(EtcdDeadline)> run;
    } calls[] = {
        {"Put", [&](EtcdDeadline d) { return client->Put("/k", "v", 0, d); }},
        {"Range",
         [&](EtcdDeadline d) {
           EtcdRangeResult r;
           return client->Range("/k", "", 0, 0, &r, d);
         }},
        {"Txn",
         [&](EtcdDeadline d) {
           EtcdTxn t;
           t.compare.push_back(EtcdCompare::Absent("/k"));
           t.onSuccess.push_back(EtcdOp::Put("/k", "v"));
           EtcdTxnResult r;
           return client->Txn(t, &r, d);
         }},
        {"LeaseGrant",
         [&](EtcdDeadline d) {
           int64_t id, ttl;
           return client->LeaseGrant(5, 0, &id, &ttl, d);
         }},
        {"LeaseRevoke", [&](EtcdDeadline d) { return client->LeaseRevoke(1, d); }},
    };
    // All at once, each on a thread of its own.
    std::vector<Err> errs(std::size(calls));
    std::vector<double> took(std::size(calls));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::size(calls); ++i) {
      threads.emplace_back([&, i] {
        const auto t = Clock::now();
        errs[i] = calls[i].run(EtcdDeadlineIn(kDeadline));
        took[i] = msSince(t);
      });
    }
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < std::size(calls); ++i) {
      SCOPED_TRACE(calls[i].name);
      const Err& e = errs[i];
      ASSERT_TRUE(e);
      EXPECT_LE(took[i], 400 + 300);
      EXPECT_NE(e.Text().find(std::string("etcd ") + calls[i].name), std::string::npos) << e.Text();
      EXPECT_NE(e.Text().find(c.mention), std::string::npos) << e.Text();
      EXPECT_EQ(e.RpcCode(), grpc::StatusCode::DEADLINE_EXCEEDED) << e.Text();
    }
    std::unique_ptr<EtcdLease> lease;
    const auto t = Clock::now();
    Err e = EtcdLease::Grant(client.get(), {}, EtcdDeadlineIn(kDeadline), &lease);
    EXPECT_TRUE(e);
    EXPECT_LE(msSince(t), 700);
    // A watch keeps trying in the background and stops at once.
    EtcdWatchOptions wo;
    wo.prefix = "/";
    wo.startRevision = 1;
    wo.onEvents = [](std::vector<EtcdEvent>) { ADD_FAILURE() << "an event from nowhere"; };
    std::unique_ptr<EtcdWatch> w;
    ASSERT_FALSE(EtcdWatch::Start(client.get(), wo, &w));
    std::this_thread::sleep_for(300ms);
    const auto s = Clock::now();
    w->Stop();
    EXPECT_LE(msSince(s), 500);
  }
  ::close(silent);
}

}  // namespace
