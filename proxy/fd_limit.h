// The process's file-descriptor limit: raised to the hard limit at start,
// and the part of it that sessions leave free. Every session costs a
// descriptor for its public port (and a gRPC session one more for quovel's
// connection); the last descriptors stay free for what keeps the proxy
// running: accepting gRPC connections (the gRPC library stops accepting for
// good once accept fails for want of a descriptor), name lookups and the
// like.
#pragma once

namespace quovel::proxy {

// Raises the soft RLIMIT_NOFILE to the hard limit; returns the limit now in
// effect (-1 when there is none to speak of).
long RaiseFdLimit();

// The soft RLIMIT_NOFILE now (-1: unlimited or unknown).
long FdLimit();

// Descriptors kept free of sessions under `limit`: an eighth of it, at least
// 16 and at most 4096.
long FdReserve(long limit);

// Whether the system error means the process or the system has no
// descriptor left (EMFILE, ENFILE).
bool IsOutOfDescriptors(int errnum);

}  // namespace quovel::proxy
