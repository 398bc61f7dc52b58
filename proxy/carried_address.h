// Socket addresses as the peer link's datagram service carries them
// (proto/peer_datagrams.proto): the raw 4 or 16 bytes of the IP address and
// the port, so that neither side parses text per envelope.
#pragma once

#include "net/udp_addr.h"
#include "proto/peer_datagrams.pb.h"

namespace quovel::proxy {

// Writes `a` (IPv4 or IPv6) into *out; an address of another family or an
// invalid one leaves *out empty.
void EncodeCarriedAddress(const net::UDPAddr& a, peer::SocketAddress* out);
// Reads an address written by EncodeCarriedAddress; false (and *out
// invalid) when `in` holds no IP address of 4 or 16 bytes or a port over
// 65535.
bool DecodeCarriedAddress(const peer::SocketAddress& in, net::UDPAddr* out);

}  // namespace quovel::proxy
