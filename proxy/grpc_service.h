// The Quovel gRPC service on the callback API: NewSession, ProxyStream and
// CloseSession over the shared session table. A stream costs no thread of
// its own; datagrams for quovel are queued on the stream and written one at
// a time.
#pragma once

#include "proto/quovel.grpc.pb.h"
#include "proxy/session_manager.h"

namespace quovel::proxy {

class QuovelService final : public proto::Quovel::CallbackService {
 public:
  explicit QuovelService(SessionManager* mgr) : mgr_(mgr) {}

  grpc::ServerUnaryReactor* NewSession(grpc::CallbackServerContext* ctx,
                                       const proto::NewSessionRequest* req,
                                       proto::NewSessionResponse* resp) override;
  grpc::ServerBidiReactor<proto::ProxyDataRequest, proto::ProxyDataResponse>* ProxyStream(
      grpc::CallbackServerContext* ctx) override;
  grpc::ServerUnaryReactor* CloseSession(grpc::CallbackServerContext* ctx,
                                         const proto::CloseSessionRequest* req,
                                         proto::CloseSessionResponse* resp) override;

 private:
  SessionManager* mgr_;
};

}  // namespace quovel::proxy
