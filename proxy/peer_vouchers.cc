/*
 * A background thread that, while the lease goes unanswered, gathers promises from the other
 * members and turns them into a later time up to which the membership may count itself vouched
 * for. run wakes every kPoll, calls round when needed and logs when the outcome's kind changes.
 * round asks all the others in parallel, waits for every answer and merges the grants into
 * grants_. That map is used by this thread alone and needs no lock; mu_ guards just the stop flag.
 */
#include "proxy/peer_vouchers.h"

#include <pthread.h>

#include <absl/time/time.h>
#include <grpcpp/client_context.h>

#include <memory>
#include <vector>

#include "base/log.h"
#include "proto/peer_vouch.grpc.pb.h"

namespace quovel::proxy {
namespace {

int64_t msSince(EtcdClock::time_point t, EtcdClock::time_point now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - t).count();
}

// One request of a round, alive until its answer came.
struct VouchCall {
  std::string id;
  // gRPC uses the context, request and reply through pointers until the callback runs, so each
  // call sits on the heap at a fixed address.
  grpc::ClientContext ctx;
  std::unique_ptr<peer::PeerVouch::Stub> stub;
  peer::VouchRequest req;
  peer::VouchReply reply;
  grpc::Status status;
};

}  // namespace

PeerVouchers::PeerVouchers(EtcdMembership* member, const PeerRoutes* routes,
                           PeerForwarder* channels)
    : member_(member), routes_(routes), channels_(channels) {}

void PeerVouchers::Start() {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "peer-vouchers");
    run();
  });
}

void PeerVouchers::Stop() {
  {
    absl::MutexLock l(&mu_);
    stopping_ = true;
  }
  // Waits for a round in progress, which the call deadline keeps short. The joinable test allows a
  // second Stop, or one without Start.
  if (thread_.joinable()) thread_.join();
}

void PeerVouchers::run() {
  bool asking = false;
  std::string told;  // what was last logged of the vouchers
  for (;;) {
    {
      absl::MutexLock l(&mu_);
      // Setting stopping_ ends the wait early, without a separate signal, because the mutex checks
      // the condition again when it is unlocked.
      mu_.AwaitWithTimeout(absl::Condition(&stopping_), absl::FromChrono(kPoll));
      if (stopping_) return;
    }
    EtcdClock::time_point since;
    if (!member_->Unanswered(&since)) {
      if (asking && !told.empty()) {
        log::Print(member_->HoldsSlot() ? "etcd: the lease is renewed again; relaying on it"
                                        : "etcd: asking for vouchers no more (the lease is gone "
                                          "or this instance stops)");
      }
      asking = false;
      told.clear();
      // Promises from this outage must not count towards a later one.
      grants_.clear();
      continue;
    }
    asking = true;
    std::string why, kind;
    round(since, &why, &kind);
    // Success needs a name of its own, since an empty `told` means that nothing has been logged
    // yet.
    kind = kind.empty() ? "vouched" : kind;
    // A member "b" silent for ten rounds is logged once, as "silent b"; the next line comes when
    // the kind changes, for instance to "vouched".
    if (kind == told) continue;
    told = kind;
    if (why.empty()) {
      log::Print("etcd: the lease has not been renewed for " +
                 std::to_string(msSince(since, EtcdClock::now())) +
                 " ms; relaying goes on on the vouchers of every other member");
    } else {
      log::Print("etcd: the lease has not been renewed, and " + why +
                 ": relaying stops when the lease and the vouchers this instance holds run out");
    }
  }
}

void PeerVouchers::round(EtcdClock::time_point unansweredSince, std::string* why,
                         std::string* kind) {
  const std::string& self = member_->Id();
  const std::map<std::string, std::string> members = routes_->Members();
  std::vector<std::string> others;
  for (const auto& [id, peer] : members) {
    if (id != self) others.push_back(id);
  }
  if (others.empty()) {
    *why = "no other member is known";
    *kind = "alone";
    return;
  }
  // One member that cannot be asked ends the round before any request leaves, as the vouchers have
  // to cover every other member. Such a round is not counted in rounds_.
  for (const std::string& id : others) {
    if (members.at(id).empty()) {
      *why = "member " + id + " has no peer address (--peer-listen) to ask";
      *kind = "no peer " + id;
      return;
    }
  }
  rounds_.fetch_add(1, std::memory_order_relaxed);
  // Taken before any request leaves, so this side counts a promise from no later than the member
  // can. Sent at 1000 ms, received at 1030 and promised for 5000, it ends here at 6000 and there
  // no earlier than 6030.
  const auto sent = EtcdClock::now();
  const int64_t unanswered = msSince(unansweredSince, sent);
  // Shared with the callbacks, which may still be leaving the lock when
  // the round goes on.
  struct Left {
    absl::Mutex mu;
    size_t n ABSL_GUARDED_BY(mu) = 0;
  };
  auto left = std::make_shared<Left>();
  {
    absl::MutexLock l(&left->mu);
    // The full count is set before the first call starts; otherwise an early answer could bring it
    // to zero while others are still to be sent.
    left->n = others.size();
  }
  std::vector<std::unique_ptr<VouchCall>> calls;
  for (const std::string& id : others) {
    auto c = std::make_unique<VouchCall>();
    c->id = id;
    c->ctx.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
    c->stub = peer::PeerVouch::NewStub(channels_->ChannelTo(members.at(id)));
    c->req.set_asker(self);
    c->req.set_member(id);
    c->req.set_unanswered_ms(unanswered);
    // The whole view goes along, this instance included, for the member to judge against its own.
    for (const auto& kv : members) c->req.add_members(kv.first);
    calls.push_back(std::move(c));
  }
  for (auto& c : calls) {
    VouchCall* p = c.get();
    p->stub->async()->Vouch(&p->ctx, &p->req, &p->reply, [p, left](grpc::Status s) {
      // Stored before the count drops, so the waiting thread sees it. After the decrement `p` must
      // not be touched, since the round may go on and free the calls.
      p->status = std::move(s);
      absl::MutexLock l(&left->mu);
      --left->n;
    });
  }
  {
    Left* w = left.get();
    absl::MutexLock l(&w->mu);
    auto allDone = [w]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(w->mu) { return w->n == 0; };
    // No timeout is needed: each call ends by its own deadline at the latest, and its callback
    // then runs with an error status.
    w->mu.Await(absl::Condition(&allDone));
  }
  for (auto& c : calls) {
    if (!c->status.ok()) {
      // Only the first failure is reported, but the loop goes on so that the remaining grants are
      // still stored.
      if (why->empty()) {
        *why = "member " + c->id + " did not answer (" + c->status.error_message() + ")";
        *kind = "silent " + c->id;
      }
      continue;
    }
    // The id is compared because another instance may answer at that address, and its promise
    // would say nothing about the member asked.
    if (!c->reply.granted() || c->reply.member() != c->id || c->reply.promise_ms() <= 0) {
      if (why->empty()) {
        *why = "member " + c->id + " does not vouch for this instance (" +
               (c->reply.member() != c->id ? "answered as " + c->reply.member()
                                           : c->reply.refusal()) +
               ")";
        *kind = "refused " + c->id;
      }
      continue;
    }
    // Replaces this member's earlier grant. A member that failed this round keeps its previous
    // one, which may still have time to run.
    grants_[c->id] = (sent + std::chrono::milliseconds(c->reply.promise_ms()))
                         .time_since_epoch()
                         .count();
  }
  // Grants and margin are both passed as plain ticks of EtcdClock, hence the cast of the margin.
  std::optional<int64_t> until = VouchedUntil(
      others, grants_,
      std::chrono::duration_cast<EtcdClock::duration>(member_->Margin()).count());
  // Depends on the grants held rather than on `why`, so the time can be passed on even in a round
  // where a member failed.
  if (until) member_->Vouched(EtcdClock::time_point(EtcdClock::duration(*until)));
}

}  // namespace quovel::proxy
