/*
 * Keeps one etcd lease alive from a thread of its own. Grant obtains the lease, records the first
 * sure-until time and starts run, which sends a keep-alive, waits for the answer, moves the time
 * on and sleeps until the next is due; after a failure it picks a connection again. Stop and the
 * thread meet under mu_ through stopping_ and cancel_, while the values that outside readers poll
 * are atomics.
 */
#include "proxy/etcd_lease.h"

#include <absl/time/time.h>

#include <algorithm>
#include <cstdio>

#include "base/log.h"
#include "proxy/etcd_api.h"
#include "proxy/etcd_stream.h"

namespace quovel::proxy {
namespace {

using KeepAliveStream =
    EtcdStream<etcdserverpb::LeaseKeepAliveRequest, etcdserverpb::LeaseKeepAliveResponse>;

// After a failed keep-alive: the first pause before the next try and the
// longest; both well below any TTL etcd grants (2 s at least).
constexpr auto kFirstRetryPause = std::chrono::milliseconds(50);
constexpr auto kMaxRetryPause = std::chrono::milliseconds(500);
// The shortest wait for a keep-alive answer.
constexpr auto kMinAnswerWait = std::chrono::milliseconds(250);

}  // namespace

std::string LeaseIdText(int64_t id) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(id));
  return buf;
}

EtcdLease::EtcdLease(EtcdClient* client, EtcdLeaseOptions opts, int64_t id,
                     std::chrono::seconds ttl)
    : client_(client), opts_(std::move(opts)), id_(id), ttl_(ttl) {}

EtcdLease::~EtcdLease() { Stop(); }

Err EtcdLease::Grant(EtcdClient* client, EtcdLeaseOptions opts, EtcdDeadline deadline,
                     std::unique_ptr<EtcdLease>* out) {
  if (opts.ttl.count() < 1) return Err::New("etcd lease: the TTL must be a second or more");
  // etcd starts the lease when the request arrives, after this.
  const auto sent = EtcdClock::now();
  int64_t id = 0, ttl = 0;
  if (Err e = client->LeaseGrant(opts.ttl.count(), 0, &id, &ttl, deadline)) return e;
  std::unique_ptr<EtcdLease> lease(
      new EtcdLease(client, std::move(opts), id, std::chrono::seconds(ttl)));
  lease->renewed(sent, lease->ttl_);
  lease->thread_ = std::thread(&EtcdLease::run, lease.get(), sent);
  *out = std::move(lease);
  return {};
}

// With a TTL of 5 s and a margin of 500 ms, the lease is sure until 4.5 s after `sent`. The loop
// stores a later time only, so an answer with a shorter TTL cannot take back a time already given
// out; a failed exchange reloads `old`.
void EtcdLease::renewed(EtcdClock::time_point sent, std::chrono::seconds ttl) {
  auto sure = sent + std::chrono::duration_cast<EtcdClock::duration>(ttl) -
              std::chrono::duration_cast<EtcdClock::duration>(opts_.safetyMargin);
  EtcdClock::rep v = sure.time_since_epoch().count();
  EtcdClock::rep old = sureUntil_.load(std::memory_order_relaxed);
  while (old < v && !sureUntil_.compare_exchange_weak(old, v, std::memory_order_release)) {
  }
}

bool EtcdLease::sleepUntil(EtcdClock::time_point t) {
  absl::MutexLock l(&mu_);
  for (;;) {
    if (stopping_) return false;
    auto now = EtcdClock::now();
    if (now >= t) return true;
    mu_.AwaitWithTimeout(absl::Condition(&stopping_), absl::FromChrono(t - now));
  }
}

void EtcdLease::run(EtcdClock::time_point granted) {
  const auto ttl = std::chrono::duration_cast<EtcdClock::duration>(ttl_);
  const auto interval = ttl / 3;
  // For a TTL of 6 s, a keep-alive goes out every 2 s and its answer is awaited for 1.5 s.
  const auto answerWait = std::max<EtcdClock::duration>(ttl / 4, kMinAnswerWait);
  EtcdClock::time_point next = granted + interval;
  auto pause = EtcdClock::duration(kFirstRetryPause);
  bool failing = false;
  std::string failedAt;

  while (sleepUntil(next)) {
    EtcdClient::Conn conn = client_->Pick(EtcdClock::now() + answerWait, [this] {
      absl::MutexLock l(&mu_);
      return stopping_;
    });
    auto stream = std::make_shared<KeepAliveStream>();
    {
      // Stop sets stopping_ and looks at cancel_ under this same lock, so it is either seen here
      // or finds a stream to cancel.
      absl::MutexLock l(&mu_);
      if (stopping_) return;
      cancel_ = [stream] { stream->Cancel(); };
    }
    auto stub = etcdserverpb::Lease::NewStub(conn.channel);
    stream->Open([&](grpc::ClientContext* ctx, grpc::CompletionQueue* cq) {
      return stub->PrepareAsyncLeaseKeepAlive(ctx, cq);
    });

    Err err;
    bool stopped = false;
    for (;;) {
      const auto sent = EtcdClock::now();
      etcdserverpb::LeaseKeepAliveRequest req;
      req.set_id(id_);
      etcdserverpb::LeaseKeepAliveResponse resp;
      if ((err = stream->Write(req, sent + answerWait))) break;
      if ((err = stream->Read(&resp, sent + answerWait))) break;
      if (resp.ttl() <= 0) {
        // etcd no longer knows the lease: it expired (or was revoked).
        lost_.store(true, std::memory_order_release);
        log::Print("etcd: lease " + LeaseIdText(id_) + " no longer exists in etcd (it expired)");
        {
          absl::MutexLock l(&mu_);
          cancel_ = nullptr;
        }
        stream->Close().Ignore();  // cancelled: how it ended is of no interest
        if (opts_.onLost) opts_.onLost();
        return;
      }
      renewed(sent, std::chrono::seconds(resp.ttl()));
      renewals_.fetch_add(1, std::memory_order_relaxed);
      if (opts_.onRenewed) opts_.onRenewed();
      if (failing) {
        log::Print("etcd: lease " + LeaseIdText(id_) + " renewed again through " + conn.endpoint);
        failing = false;
      }
      pause = kFirstRetryPause;
      if (!sleepUntil(sent + interval)) {
        stopped = true;
        break;
      }
    }
    {
      // An error caused by Stop's cancel must not count against the endpoint, so stopping_ is read
      // before Failed is called.
      absl::MutexLock l(&mu_);
      cancel_ = nullptr;
      stopped = stopped || stopping_;
    }
    Err ended = stream->Close();
    if (stopped) return;
    client_->Failed(conn.index);
    if (!failing) {
      failing = true;
      log::Print("etcd: lease " + LeaseIdText(id_) + ": keep-alive through " + conn.endpoint +
                 " failed (" + (ended ? ended.Text() : err.Text()) + "); trying again");
    }
    next = EtcdClock::now() + pause;
    // Failures in a row pause for 50, 100, 200, 400 and then 500 ms; an answer starts the series
    // over.
    pause = std::min<EtcdClock::duration>(pause * 2, kMaxRetryPause);
  }
}

void EtcdLease::Stop() {
  {
    absl::MutexLock l(&mu_);
    stopping_ = true;
    if (cancel_) cancel_();
  }
  // Called from onLost, this runs on the keeper's own thread, which cannot join itself; the thread
  // stays joinable for a later Stop elsewhere, such as the destructor's.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

Err EtcdLease::Revoke(EtcdDeadline deadline) {
  // With the keeper joined, no late answer can raise sureUntil_ again. The time is cut short
  // before etcd is asked, so it holds even when the revoke fails.
  Stop();
  sureUntil_.store(EtcdClock::now().time_since_epoch().count(), std::memory_order_release);
  if (Err e = client_->LeaseRevoke(id_, deadline)) return e;
  lost_.store(true, std::memory_order_release);
  return {};
}

}  // namespace quovel::proxy
