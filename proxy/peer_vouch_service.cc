/*
 * Answers another member's request by passing it to the membership together with the member ids
 * this instance knows, and copying the decision into the reply. The last decision for each asker
 * is kept under mu_ purely to log changes; it has no influence on the answers.
 */
#include "proxy/peer_vouch_service.h"

#include <set>

#include "base/log.h"

namespace quovel::proxy {

grpc::ServerUnaryReactor* PeerVouchService::Vouch(grpc::CallbackServerContext* ctx,
                                                  const peer::VouchRequest* req,
                                                  peer::VouchReply* reply) {
  VouchAsk ask;
  ask.asker = req->asker();
  ask.member = req->member();
  ask.unansweredMs = req->unanswered_ms();
  ask.members.assign(req->members().begin(), req->members().end());
  std::set<std::string> known;
  for (const auto& kv : routes_->Members()) known.insert(kv.first);
  // An empty refusal means granted; the reply and the log both follow from it.
  const std::string refusal = member_->Vouch(ask, known);
  reply->set_member(member_->Id());
  reply->set_granted(refusal.empty());
  if (refusal.empty()) {
    // A duration rather than a point in time, so the two instances' clocks need not agree.
    reply->set_promise_ms(EtcdMembership::kPromise.count());
  } else {
    reply->set_refusal(refusal);
  }
  bool changed = false;
  {
    absl::MutexLock l(&mu_);
    // Clearing costs at most some repeated log lines, as the askers then count as new.
    if (granted_.size() >= 1024) granted_.clear();  // ids come from the peer link: bounded
    // emplace leaves an existing entry alone, so the old answer can still be compared. Granted,
    // granted, refused logs the first and the third.
    auto [it, fresh] = granted_.emplace(ask.asker, refusal.empty());
    changed = fresh || it->second != refusal.empty();
    it->second = refusal.empty();
  }
  if (changed) {
    log::Print(refusal.empty()
                   ? "etcd: vouching for instance " + ask.asker +
                         ", whose lease is not renewed either: this instance claims nothing "
                         "while its vouchers stand"
                   : "etcd: not vouching for instance " + ask.asker + " (" + refusal + ")");
  }
  auto* r = ctx->DefaultReactor();
  // A refusal also finishes with OK; the asker reads it from the reply.
  r->Finish(grpc::Status::OK);
  return r;
}

}  // namespace quovel::proxy
