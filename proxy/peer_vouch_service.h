// The peer link's voucher service (peer_vouch.proto): another member whose
// etcd lease goes unrenewed asks this instance to vouch for it; the answer
// is the membership's (EtcdMembership::Vouch, vouch_rules.h), given with
// this instance's last view of the members. Served with gRPC's callback
// API: a call takes one short lock and never waits.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <map>
#include <string>

#include "proto/peer_vouch.grpc.pb.h"
#include "proxy/etcd_membership.h"
#include "proxy/peer_routes.h"

namespace quovel::proxy {

class PeerVouchService final : public peer::PeerVouch::CallbackService {
 public:
  // Both must outlive the service.
  PeerVouchService(EtcdMembership* member, const PeerRoutes* routes)
      : member_(member), routes_(routes) {}

  grpc::ServerUnaryReactor* Vouch(grpc::CallbackServerContext* ctx,
                                  const peer::VouchRequest* req,
                                  peer::VouchReply* reply) override;

 private:
  EtcdMembership* const member_;
  const PeerRoutes* const routes_;
  absl::Mutex mu_;
  // Whether the last answer to each asker granted a voucher (logged on
  // change).
  std::map<std::string, bool> granted_ ABSL_GUARDED_BY(mu_);
};

}  // namespace quovel::proxy
