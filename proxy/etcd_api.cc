/*
 * Carries deadlines, metadata and key-values between the proxy's own forms and those of gRPC and
 * the generated etcd messages.
 */
#include "proxy/etcd_api.h"

namespace quovel::proxy {

void EtcdRequireLeader(grpc::ClientContext* ctx) { ctx->AddMetadata("hasleader", "true"); }

std::chrono::system_clock::time_point EtcdSystemTime(EtcdDeadline d) {
  // Only the time left carries over: 5 s ahead stays 5 s ahead, and a deadline already past stays
  // past.
  auto left = d - EtcdClock::now();
  auto now = std::chrono::system_clock::now();
  // A deadline far away (a stream's) stays far away without overflowing.
  if (left > std::chrono::hours(24 * 365)) return now + std::chrono::hours(24 * 365);
  return now + std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
}

EtcdKeyValue EtcdKeyValueFrom(const mvccpb::KeyValue& kv) {
  EtcdKeyValue out;
  out.key = kv.key();
  out.value = kv.value();
  out.createRevision = kv.create_revision();
  out.modRevision = kv.mod_revision();
  out.version = kv.version();
  out.lease = kv.lease();
  return out;
}

}  // namespace quovel::proxy
