/*
 * Drives many Attach calls through one completion queue. Attach, on the caller's thread, opens
 * connections and starts calls, while the object's own thread takes finished operations off the
 * queue and has onOp start the next ones. Incoming datagrams go from Read to the sink; outgoing
 * ones pass from Send through a per-client queue to one write at a time. The write state is shared
 * under the client's mutex and the totals are atomics. CancelAll waits for the pending counts to
 * reach zero before the destructor shuts the queue down.
 */
#include "bench/attach_clients.h"

#include <grpcpp/create_channel_posix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "bench/loopback_net.h"
#include "bench/progress.h"
#include "proto/grpc_keepalive.h"
#include "proto/wire.h"
#include "tests/support/loopback_ports.h"

namespace qc = quovel::client;

namespace bench {

namespace {

// What quovel-client queues behind the write in flight
// (cmd/quovel-client/attach_stream.h); later datagrams are dropped.
constexpr size_t kMaxQueuedPerClient = 64;

// A TCP connection to 127.0.0.1:port from `from`, connected (blocking: on
// loopback the handshake is done when connect returns), with Nagle's
// algorithm off as gRPC sets it on the connections it makes itself (a
// channel from a descriptor leaves it as it is); -1 with *err.
int ConnectFrom(in_addr from, int port, std::string* err) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  // The port stays 0, so the bind below fixes just the address and the system picks a free port.
  src.sin_addr = from;
  sockaddr_in to = quovel::test::Loopback(port);
  if (fd < 0 || setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    *err = std::string("attach connection: ") + std::strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

AttachClients::AttachClients(int port, size_t capacity, Sink sink)
    : port_(port), capacity_(capacity), sink_(std::move(sink)), clients_(new Client[capacity]),
      made_(new bool[capacity]()) {
  // An operation's tag is the address of its entry here, which tells onOp both the client and the
  // kind. The thread starts once all entries are filled.
  for (size_t i = 0; i < capacity; ++i) {
    Client& c = clients_[i];
    c.index = uint32_t(i);
    for (int k = 0; k < kOps; ++k) c.ops[k] = Op{&c, OpKind(k)};
  }
  thread_ = std::thread([this] {
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) onOp(static_cast<Op*>(tag), ok);
  });
}

AttachClients::~AttachClients() {
  bool drained = CancelAll(10000);
  // Next returns false only after Shutdown, so joining first would wait forever.
  cq_.Shutdown();
  thread_.join();
  if (!drained) {
    // Calls the library still reports on must outlive it: keep them.
    Progress("attached clients: calls still open after the cancel; their memory is left");
    (void)clients_.release();
  }
}

bool AttachClients::startAttach(Client& c, int port, std::string* err) {
  int fd = ConnectFrom(loopnet::Addr(loopnet::kClients, c.index), port_, err);
  if (fd < 0) return false;
  grpc::ChannelArguments args;
  quovel::proto::SetClientKeepalive(&args);  // quovel-client's keepalive
  // The channel owns the descriptor from here on.
  c.channel = grpc::CreateCustomInsecureChannelFromFd("127.0.0.1:" + std::to_string(port_), fd, args);
  c.stub = qc::MoshClient::NewStub(c.channel);
  // The connection goes to the proxy's port_; the session's public port travels as metadata.
  c.ctx.AddMetadata(quovel::proto::kPublicPortMetadata, std::to_string(port));
  c.rw = c.stub->PrepareAsyncAttach(&c.ctx, &cq_);
  // Counted before the operations start, since the queue's thread may report them before this
  // function returns.
  c.pending += 2;
  c.rw->StartCall(&c.ops[kStart]);
  c.rw->ReadInitialMetadata(&c.ops[kHeader]);
  return true;
}

AttachClients::Result AttachClients::Attach(size_t a, size_t b, const std::function<int(size_t)>& publicPort,
                                            int inflight, int timeoutMs) {
  Result r;
  b = std::min(b, capacity_);
  // The totals run on across calls of Attach, so this call's share is the difference from these
  // values.
  size_t answered0 = answered_.load(), attached0 = attached_.load(), refused0 = refused_.load();
  int64_t t0 = MonoNs(), lastProgress = t0;
  size_t seen = 0;
  for (size_t i = a;;) {
    size_t answered = answered_.load() - answered0;
    // With inflight 8 and 12 answers so far, asking pauses at 20 until another answer arrives.
    while (i < b && r.asked < answered + size_t(std::max(inflight, 1))) {
      std::string err;
      if (!made_[i] && publicPort(i) > 0) {
        // Set before the attempt, so a failed connection is not tried again; it counts in neither
        // asked nor refused.
        made_[i] = true;
        if (startAttach(clients_[i], publicPort(i), &err)) {
          r.asked++;
        } else {
          absl::MutexLock lk(&refusalMu_);
          if (firstRefusal_.empty()) firstRefusal_ = err;
        }
      }
      ++i;
    }
    if (i >= b && answered >= r.asked) break;
    int64_t now = MonoNs();
    // The timeout runs from the latest new answer, not from the start of Attach.
    if (answered != seen) {
      seen = answered;
      lastProgress = now;
    } else if (now - lastProgress > int64_t(timeoutMs) * 1000000) {
      break;
    }
    usleep(1000);
  }
  r.attached = attached_.load() - attached0;
  r.refused = refused_.load() - refused0;
  if (int64_t last = lastAnswer_.load(); last > t0) r.seconds = double(last - t0) / 1e9;
  absl::MutexLock lk(&refusalMu_);
  r.firstRefusal = firstRefusal_;
  return r;
}

void AttachClients::onOp(Op* op, bool ok) {
  Client& c = *op->c;
  switch (op->kind) {
    case kStart: {
      absl::MutexLock lk(&c.mu);
      c.started = true;
      // Should the headers be reported before the start, Send has only queued its datagrams, and
      // this sets the writing going.
      if (ok && c.attached && !c.writing && !c.queue.empty()) startWriteLocked(c);
      break;
    }
    case kHeader:
      c.pending += 1;
      c.rw->Finish(&c.status, &c.ops[kFinish]);
      if (ok) {
        {
          absl::MutexLock lk(&c.mu);
          c.attached = true;
          if (c.started && !c.writing && !c.queue.empty()) startWriteLocked(c);
        }
        attached_++;
        c.pending += 1;
        c.rw->Read(&c.in, &c.ops[kRead]);
      } else {
        refused_++;
      }
      // The time and the counts above are stored before answered_ goes up, because Attach reads
      // them once answered_ has caught up with what it asked.
      lastAnswer_ = MonoNs();
      answered_++;
      break;
    case kRead:
      if (ok) {
        const std::string& d = c.in.datagram();
        // The next Read reuses c.in, so the sink must be done with the bytes when it returns.
        sink_(c.index, reinterpret_cast<const uint8_t*>(d.data()), d.size(), MonoNs());
        c.pending++;
        c.rw->Read(&c.in, &c.ops[kRead]);
      }
      break;
    case kWrite: {
      absl::MutexLock lk(&c.mu);
      c.writing = false;
      if (!ok) {
        // A failed write means the call is over: what still waits is dropped, and Send refuses
        // from now on.
        c.ended = true;
        c.queue.clear();
      } else if (!c.queue.empty()) {
        startWriteLocked(c);
      }
      break;
    }
    case kFinish: {
      {
        absl::MutexLock lk(&c.mu);
        c.ended = true;
        c.queue.clear();
      }
      // CANCELLED is what CancelAll brings about, so it is not kept as a refusal.
      if (!c.status.ok() && c.status.error_code() != grpc::StatusCode::CANCELLED) {
        absl::MutexLock lk(&refusalMu_);
        if (firstRefusal_.empty())
          firstRefusal_ = std::to_string(int(c.status.error_code())) + ": " + c.status.error_message();
      }
      ended_++;
      break;
    }
    default:
      break;
  }
  // Taken off last, after any follow-up operation was added, so the count cannot touch zero
  // between two operations of a live call.
  c.pending--;
}

void AttachClients::startWriteLocked(Client& c) {
  // gRPC allows one outstanding write per stream. The caller holds the lock and has checked that
  // none is in flight and that the queue is not empty.
  c.out.set_datagram(std::move(c.queue.front()));
  c.queue.pop_front();
  c.writing = true;
  c.pending++;
  c.rw->Write(c.out, &c.ops[kWrite]);
}

bool AttachClients::Send(uint32_t s, const uint8_t* p, size_t n) {
  if (s >= capacity_) return false;
  Client& c = clients_[s];
  absl::MutexLock lk(&c.mu);
  // The limit covers waiting datagrams alone: with one in flight and 64 queued, the next is
  // dropped.
  if (c.ended || !c.attached || c.queue.size() >= kMaxQueuedPerClient) return false;
  c.queue.emplace_back(reinterpret_cast<const char*>(p), n);
  if (!c.writing && c.started) startWriteLocked(c);
  return true;
}

bool AttachClients::CancelAll(int timeoutMs) {
  for (size_t i = 0; i < capacity_; ++i)
    if (made_[i]) clients_[i].ctx.TryCancel();
  int64_t end = MonoNs() + int64_t(timeoutMs) * 1000000;
  for (;;) {
    size_t busy = 0;
    // Clients that were never started have a count of 0 and hold nothing up.
    for (size_t i = 0; i < capacity_; ++i) busy += clients_[i].pending.load() > 0;
    if (!busy) return true;
    if (MonoNs() > end) return false;
    usleep(10000);
  }
}

}  // namespace bench
