// The generated etcd v3 API (proto/etcd) as the proxy's etcd code uses it:
// the generated headers, a key-value in the proxy's own form, deadlines in
// the form gRPC takes, and the metadata that makes etcd refuse a call when
// the member has no leader (instead of holding it, or a watch, silently).
// Only the etcd_*.cc files include it.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>

#include "etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"
#include "etcd/mvcc/mvccpb/kv.pb.h"
#include "proxy/etcd_client.h"

namespace quovel::proxy {

// The message etcd answers with (code UNAVAILABLE) when the call carries
// the metadata below and the member has no leader: the request was not
// applied.
inline constexpr char kEtcdNoLeaderMessage[] = "etcdserver: no leader";

// Makes etcd refuse the call (or end the stream) at once when the member
// it reaches has no leader.
void EtcdRequireLeader(grpc::ClientContext* ctx);

// `d` as a time of the system clock, which gRPC's deadlines use.
std::chrono::system_clock::time_point EtcdSystemTime(EtcdDeadline d);

EtcdKeyValue EtcdKeyValueFrom(const mvccpb::KeyValue& kv);

}  // namespace quovel::proxy
