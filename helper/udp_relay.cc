// The datagram-mode relay tasks (udp_relay.h says what each does).
//
// Both loops run once per datagram: they reuse one receive buffer, one
// output buffer and one set of message objects, so a datagram costs one read,
// the encodings or decodings, and one write, with no heap allocation.
#include "helper/udp_relay.h"

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "helper/envelope.h"
#include "helper/session_end.h"
#include "helper/udp_errors.h"
#include "net/udp_conn.h"
#include "proto/readers.h"
#include "proto/wire.h"

namespace quovel::helper {

namespace {

using namespace std::chrono_literals;

// Silence on a task's input after which it sends a keepalive. The socket's
// receive timeout applies afresh to every read, so a keepalive follows each
// 10 s of silence, not a fixed beat.
constexpr auto kKeepaliveInterval = 10s;

}  // namespace

void handleProtoSocket(std::shared_ptr<net::UDPConn> in, std::shared_ptr<net::UDPConn> out,
                       std::shared_ptr<SessionEnd> ended) {
  auto buf = std::make_unique<std::array<char, quovel::proto::kDatagramSize>>();
  envelope::RelayEnvelopeReader reader;
  in->SetReadTimeout(kKeepaliveInterval).Ignore();  // a failure only costs the keepalives
  net::UDPAddr from;
  for (;;) {
    size_t n = 0;
    Err err = in->ReadFrom(buf->data(), buf->size(), &n, &from);
    if (err) {
      if (err.IsTimeout()) {
        Err we = out->Write(buf->data(), 0);
        if (isFatalUDPError(we)) quovel::log::Print("write error on keepalive: " + we.Text());
        continue;
      }
      if (isTransientUDPError(err)) continue;
      quovel::log::Print("socket read error: " + err.Text());
      return;
    }

    switch (reader.Read(std::string_view(buf->data(), n))) {
      case envelope::Incoming::kUndecodable:
        quovel::log::Print("Could not unmarshal packet from " + from.String() + ": " +
                           envelope::kDecodeErrorText);
        return;
      case envelope::Incoming::kInvalid:
        quovel::log::Print("Got invalid packet from " + from.String());
        return;
      case envelope::Incoming::kClose:
        // The proxy sends it only to end the session, which it has already
        // forgotten: nothing more will come, and mosh-server must end.
        if (ended) ended->Fire("proxy server ended the session");
        return;
      case envelope::Incoming::kUnexpected:
        quovel::log::Print("Got unexpected response type from " + from.String() + ": " +
                           quovel::proto::ResponseTypeText(reader.Type()));
        return;
      case envelope::Incoming::kKeepalive: {
        Err we = out->Write(buf->data(), 0);
        if (isFatalUDPError(we)) quovel::log::Print("write error on keepalive: " + we.Text());
        continue;
      }
      case envelope::Incoming::kBadInner:
        quovel::log::Print("Could not unmarshal ProxyDataResponse from " + from.String() + ": " +
                           envelope::kDecodeErrorText);
        return;
      case envelope::Incoming::kData: {
        const std::string& payload = reader.Payload();
        Err we = out->Write(payload.data(), payload.size());
        if (isFatalUDPError(we)) {
          quovel::log::Print("socket write error: " + we.Text());
          return;
        }
        continue;
      }
    }
  }
}

void handleRawSocket(std::shared_ptr<net::UDPConn> in, std::shared_ptr<net::UDPConn> out,
                     std::vector<std::string> tokenOpt) {
  const std::string token = tokenOpt.empty() ? std::string() : tokenOpt.front();
  auto buf = std::make_unique<std::array<char, quovel::proto::kDatagramSize>>();

  std::string keepalive;
  if (Err e = envelope::Marshal(envelope::KeepaliveRequest(token), &keepalive)) {
    quovel::log::Print("Could not marshal proto: " + e.Text());
    return;
  }
  envelope::DataEnvelopeWriter writer(token, buf->size());

  in->SetReadTimeout(kKeepaliveInterval).Ignore();  // a failure only costs the keepalives
  for (;;) {
    size_t n = 0;
    Err err = in->Read(buf->data(), buf->size(), &n);
    if (err) {
      if (err.IsTimeout()) {
        Err we = out->Write(keepalive.data(), keepalive.size());
        if (isFatalUDPError(we)) quovel::log::Print("write error on keepalive: " + we.Text());
        continue;
      }
      if (isTransientUDPError(err)) continue;
      quovel::log::Print("socket read error: " + err.Text());
      return;
    }

    std::string_view envelopeBytes;
    if (Err e = writer.Encode(buf->data(), n, &envelopeBytes)) {
      quovel::log::Print("Could not marshal ProxyDataRequest: " + e.Text());
      return;
    }
    Err we = out->Write(envelopeBytes.data(), envelopeBytes.size());
    if (isFatalUDPError(we)) {
      quovel::log::Print("socket write error: " + we.Text());
      return;
    }
  }
}

}  // namespace quovel::helper
