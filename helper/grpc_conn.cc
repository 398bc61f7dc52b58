/*
 * Builds the channel and stub of one proxy connection and keeps a mutex-guarded map of cancel
 * actions by call id. A call registers before it starts and unregisters once it returns; Close
 * sets the closed flag and runs whatever is still registered. Close leaves the channel itself
 * alone, so a call must go through TrackCall to be ended by it.
 */
#include "helper/grpc_conn.h"

#include "helper/grpc_channel.h"

namespace quovel::helper {

std::string rpcCodeName(int code) {
  // Indexed by the numeric status code, so the order matters: 14 gives "Unavailable", while 17 or
  // -1 falls through to "Code(17)" or "Code(-1)".
  static const char* const kNames[] = {
      "OK",         "Canceled",          "Unknown",          "InvalidArgument",
      "DeadlineExceeded", "NotFound",    "AlreadyExists",    "PermissionDenied",
      "ResourceExhausted", "FailedPrecondition", "Aborted",  "OutOfRange",
      "Unimplemented", "Internal",       "Unavailable",      "DataLoss",
      "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(sizeof kNames / sizeof kNames[0])) return kNames[code];
  return "Code(" + std::to_string(code) + ")";
}

Err rpcStatusError(const grpc::Status& status) {
  int code = static_cast<int>(status.error_code());
  return Err::Rpc(code,
                  "rpc error: code = " + rpcCodeName(code) + " desc = " + status.error_message());
}

Err GRPCConn::ClosedError() {
  return rpcStatusError(
      grpc::Status(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing"));
}

Err GRPCConn::Dial(const std::string& addr, bool useTLS, bool insecure,
                   const TLSClientConfig* tlsBase, std::shared_ptr<GRPCConn>* out) {
  ChannelSettings settings;
  if (Err e = buildChannelSettings(useTLS, insecure, tlsBase, &settings)) return e;
  auto channel = grpc::CreateCustomChannel(grpcTarget(addr), settings.creds, settings.args);
  if (!channel) return Err::New("could not create the channel");
  std::shared_ptr<GRPCConn> conn(new GRPCConn());
  conn->channel_ = std::move(channel);
  conn->stub_ = quovel::proto::Quovel::NewStub(conn->channel_);
  *out = std::move(conn);
  return {};
}

uint64_t GRPCConn::TrackCall(std::function<void()> cancel) {
  absl::MutexLock lk(&mu_);
  // Checked under the same lock as the insert, so no call can register after Close has emptied the
  // map.
  if (closed_) return 0;
  uint64_t id = nextId_++;
  calls_.emplace(id, std::move(cancel));
  return id;
}

void GRPCConn::UntrackCall(uint64_t id) {
  if (id == 0) return;
  absl::MutexLock lk(&mu_);
  calls_.erase(id);
}

void GRPCConn::Close() {
  absl::MutexLock lk(&mu_);
  closed_ = true;
  std::map<uint64_t, std::function<void()>> calls;
  calls.swap(calls_);
  // An action must not call back into this object's locking methods: mu_ is held and not
  // reentrant.
  for (auto& [id, cancel] : calls) cancel();
}

bool GRPCConn::Closed() const {
  absl::MutexLock lk(&mu_);
  return closed_;
}

}  // namespace quovel::helper
