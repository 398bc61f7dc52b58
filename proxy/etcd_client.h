// The proxy's client of etcd's v3 API: one gRPC channel per endpoint (plain
// or TLS with a CA and a client certificate), the choice of the endpoint a
// call goes to (the same one while it works, the next one that is connected
// when it fails), and the unary calls a fleet of proxies needs: Range (by
// key or prefix), Put (with a lease), DeleteRange, Txn (compares on create
// revision, mod revision and value), LeaseGrant and LeaseRevoke. The lease
// keeper (etcd_lease.h) and the watch (etcd_watch.h) open their streams
// through it.
//
// Every call takes a deadline and returns by then with an Err: none waits
// for etcd beyond it. The calls block their caller for up to that long, so
// they run on threads of their own and never on a thread that relays
// datagrams.
//
// A thread of the client's own keeps a connection to every endpoint (so
// that another one is ready when the one in use goes) and, by waiting on
// them, keeps gRPC's connecting going: a channel that nobody waits on is
// looked after only every few seconds.
//
// A call that fails because no endpoint answered goes on with the next one
// while its deadline lasts when repeating it does no harm (reads, Put,
// DeleteRange, lease grant and revoke), and for a Txn only when the request
// cannot have left (the endpoint was not connected). A Txn that fails with
// UNAVAILABLE or DEADLINE_EXCEEDED on a connected endpoint may or may not
// have been applied: the caller must tell by reading (a transaction that
// creates a key can read it back in its failure branch).
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "proxy/etcd_endpoints.h"

namespace grpc {
class Channel;
}

namespace quovel::proxy {

// The clock of every etcd deadline and of a lease's "sure until":
// CLOCK_BOOTTIME, which unlike steady_clock (CLOCK_MONOTONIC) goes on
// counting while this machine is suspended, as the clock of etcd's leader,
// which ends the lease, does on its own machine.
struct EtcdClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<EtcdClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};
using EtcdDeadline = EtcdClock::time_point;

// The deadline `d` from now.
inline EtcdDeadline EtcdDeadlineIn(std::chrono::milliseconds d) { return EtcdClock::now() + d; }

// The end of the key range that holds every key starting with `prefix` (the
// prefix with its last byte below 0xff raised by one; "\0", all keys, when
// there is none).
std::string EtcdPrefixEnd(const std::string& prefix);

struct EtcdClientOptions {
  std::vector<EtcdEndpoint> endpoints;
  // PEM files. A CA or a client certificate, or an https:// endpoint,
  // makes every connection TLS; without a CA the system's trust store
  // checks etcd's certificate. The certificate and key come together.
  std::string caFile;
  std::string certFile;
  std::string keyFile;
};

struct EtcdKeyValue {
  std::string key;
  std::string value;
  int64_t createRevision = 0;
  int64_t modRevision = 0;
  int64_t version = 0;
  int64_t lease = 0;
};

struct EtcdRangeResult {
  std::vector<EtcdKeyValue> kvs;
  bool more = false;      // a limit cut the answer short
  int64_t count = 0;      // keys in the range
  int64_t revision = 0;   // the store's revision the answer reflects
};

// One comparison of a transaction's guard.
struct EtcdCompare {
  enum class Target { kCreateRevision, kModRevision, kValue };
  enum class Result { kEqual, kNotEqual, kLess, kGreater };
  std::string key;
  Target target = Target::kCreateRevision;
  Result result = Result::kEqual;
  int64_t revision = 0;  // for the revision targets
  std::string value;     // for kValue

  // The key does not exist (its create revision is 0).
  static EtcdCompare Absent(std::string key);
  static EtcdCompare CreateRevision(std::string key, Result r, int64_t rev);
  static EtcdCompare ModRevision(std::string key, Result r, int64_t rev);
  static EtcdCompare Value(std::string key, Result r, std::string value);
};

// One operation of a transaction's branch.
struct EtcdOp {
  enum class Kind { kPut, kDelete, kGet };
  Kind kind = Kind::kGet;
  std::string key;
  std::string rangeEnd;  // kDelete, kGet: empty = the key alone
  std::string value;     // kPut
  int64_t lease = 0;     // kPut: 0 = none

  static EtcdOp Put(std::string key, std::string value, int64_t lease = 0);
  static EtcdOp Delete(std::string key);
  static EtcdOp DeletePrefix(const std::string& prefix);
  static EtcdOp Get(std::string key);
  static EtcdOp GetPrefix(const std::string& prefix);
};

struct EtcdTxn {
  std::vector<EtcdCompare> compare;  // all must hold ...
  std::vector<EtcdOp> onSuccess;     // ... for these to run,
  std::vector<EtcdOp> onFailure;     // else these
};

struct EtcdTxnResult {
  bool succeeded = false;
  int64_t revision = 0;
  // The answer of each kGet of the branch that ran, in order.
  std::vector<EtcdRangeResult> gets;
};

class EtcdClient {
 public:
  // Reads the TLS files, sets up a channel per endpoint and starts
  // connecting to all of them in the background; waits for none.
  static Err Create(EtcdClientOptions opts, std::unique_ptr<EtcdClient>* out);
  // Stops the client's thread (within a fraction of a second).
  ~EtcdClient();
  EtcdClient(const EtcdClient&) = delete;
  EtcdClient& operator=(const EtcdClient&) = delete;

  // The value of `key`; *found false (and no error) when it does not exist.
  Err Get(const std::string& key, EtcdKeyValue* out, bool* found, EtcdDeadline deadline);
  // The keys in [key, rangeEnd) (rangeEnd empty: the key alone), at most
  // `limit` (0 = all) in key order, at store revision `revision` (0 = the
  // latest). Linearizable.
  Err Range(const std::string& key, const std::string& rangeEnd, int64_t limit, int64_t revision,
            EtcdRangeResult* out, EtcdDeadline deadline);
  // Every key that starts with `prefix`, read in pages of `pageSize` keys at
  // one store revision (the first page's), so the whole is one consistent
  // view however large.
  Err RangePrefix(const std::string& prefix, EtcdRangeResult* out, EtcdDeadline deadline,
                  int64_t pageSize = 1000);
  // Sets the key, attached to `lease` (0 = none); the revision of the write
  // goes to *revision when given.
  Err Put(const std::string& key, const std::string& value, int64_t lease,
          EtcdDeadline deadline, int64_t* revision = nullptr);
  // Deletes [key, rangeEnd) (rangeEnd empty: the key alone); how many keys
  // went goes to *deleted when given.
  Err Delete(const std::string& key, const std::string& rangeEnd, EtcdDeadline deadline,
             int64_t* deleted = nullptr);
  Err Txn(const EtcdTxn& txn, EtcdTxnResult* out, EtcdDeadline deadline);
  // A lease of `ttlSeconds` (etcd may grant more than asked). `requestedId`
  // 0 lets etcd choose. The id and the TTL etcd granted go to *id and
  // *grantedTtl.
  Err LeaseGrant(int64_t ttlSeconds, int64_t requestedId, int64_t* id, int64_t* grantedTtl,
                 EtcdDeadline deadline);
  // Ends the lease; its keys go at once. A lease etcd no longer knows is no
  // error.
  Err LeaseRevoke(int64_t id, EtcdDeadline deadline);

  // For the streams (lease keep-alive, watch): a channel to open one on, the
  // endpoint that is in use when it is connected, else the next connected
  // one, else (at the deadline, or as soon as `stop` says so) the one in
  // use.
  struct Conn {
    size_t index = 0;
    std::shared_ptr<grpc::Channel> channel;
    std::string endpoint;
  };
  Conn Pick(EtcdDeadline deadline, const std::function<bool()>& stop = {});
  // A call or stream through endpoint `index` failed in a way that says the
  // endpoint may be gone: when it is the one in use, the next one becomes
  // the one in use, and for a while it is chosen only when no other
  // endpoint is connected. (A call that succeeds makes its endpoint the
  // one in use.)
  void Failed(size_t index);
  // The endpoint calls go to now ("host:port").
  std::string CurrentEndpoint() const;

 private:
  struct Endpoint;
  explicit EtcdClient(std::vector<Endpoint> eps);

  // Runs one unary call (see the header comment for when it goes on with
  // another endpoint). `attempt` makes the call on the channel it is given
  // within the context's deadline.
  template <class Attempt>
  Err call(const char* what, bool repeatable, EtcdDeadline deadline, const Attempt& attempt);
  // The endpoint for the next attempt, skipping those in `tried` while
  // others are left; waits (up to the deadline) while none is connected and
  // one is still connecting. -1 at the deadline or when `stop` (may be
  // empty) says so. *wasConnected says whether the endpoint was connected
  // when chosen.
  int choose(EtcdDeadline deadline, const std::vector<bool>& tried, bool waitForConnected,
             const std::function<bool()>& stop, bool* wasConnected);

  // The thread that watches every channel's state.
  void monitor();

  // Endpoint `i` failed a call lately.
  bool recentlyFailed(size_t i, EtcdClock::time_point now) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::vector<Endpoint> eps_;
  mutable absl::Mutex mu_;
  size_t current_ ABSL_GUARDED_BY(mu_) = 0;
  // When each endpoint last failed a call (the epoch: never).
  std::vector<EtcdClock::time_point> failedAt_ ABSL_GUARDED_BY(mu_);

  struct Monitor;
  std::unique_ptr<Monitor> monitor_;
};

}  // namespace quovel::proxy
