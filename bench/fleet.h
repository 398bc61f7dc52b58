// The load generator of the proxy benchmark: N sessions, each with a Mosh
// client (an address of its own in 127.2.0.0/16, sending to the session's
// public port) and a quovel side (subclasses: datagram envelopes, gRPC
// streams, or a plain echo socket for the baselines). The Mosh clients
// share one socket (loopback_net.h). One event-loop thread (epoll,
// non-blocking sockets, recvmmsg) runs every Mosh client and the traffic
// programs; the quovel sides answer what reaches them as mosh-server would.
//
// The Mosh clients of a range of sessions may instead be linked another
// way (attach_clients.h: MoshClient.Attach streams): they send through the
// link, and what reaches them over it comes back to the loop thread.
//
// Every datagram starts with a ProbeHeader: the quovel side needs no state
// of its own to answer it, and the client matches answers to what it sent.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <absl/synchronization/mutex.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace bench {

enum ProbeKind : uint8_t {
  kEcho = 1,      // client → quovel side, sent back as it is
  kKey = 2,       // a keystroke: answered by a kUpdate and `outputs` kOutputs
  kUpdate = 3,    // the first datagram of that answer (its round trip is timed)
  kOutput = 4,    // the others
  kBeatUp = 5,    // the client's heartbeat; not answered
  kBeatDown = 6,  // mosh-server's heartbeat; not answered
  kKinds = 7,
};

struct ProbeHeader {
  uint32_t session;
  uint8_t kind;
  uint8_t outputs;       // kKey: kOutput datagrams after the kUpdate
  uint16_t updateBytes;  // kKey: size of the kUpdate
  uint16_t outputBytes;  // kKey: size of each kOutput
  uint16_t reserved1 = 0;
  uint32_t reserved2 = 0;
  uint64_t seq;          // program id << 40 | index within the program
  int64_t sentNs;        // MonoNs() when sent
};
static_assert(sizeof(ProbeHeader) == 32);

// What one program did. "Up" is toward the quovel side, "down" toward the
// Mosh client; both count datagrams as they arrived at the far end, so
// up + down is what the relay under test carried.
struct RunResult {
  uint64_t sent = 0;      // datagrams sent that expect an answer
  uint64_t answered = 0;  // answers that came back
  uint64_t up = 0, down = 0;
  uint64_t upByKind[kKinds] = {}, downByKind[kKinds] = {};
  uint64_t sentUpByKind[kKinds] = {}, sentDownByKind[kKinds] = {};
  uint64_t keepalives = 0;  // quovel-side keepalives sent
  uint64_t sendErrors = 0;
  double seconds = 0;           // from the start to the last answer (or the end)
  double sendSeconds = 0;       // paced programs: first to last send
  std::vector<uint32_t> rttNs;  // answered round trips, sorted
  std::vector<int64_t> reachNs;  // Reach: from its start to each session's first answer, sorted
  double Loss() const { return sent ? 1.0 - double(answered) / double(sent) : NAN; }
  double PercentileUs(double q) const;
};

// What opening sessions did.
struct OpenResult {
  size_t requested = 0;   // sessions asked for
  size_t opened = 0;      // answered with a session
  size_t refused = 0;     // answered with an error
  size_t unanswered = 0;  // given up (no answer after the retries, or the time limit)
  size_t attached = 0;    // gRPC: streams whose response headers came
  std::string firstRefusal;
  double seconds = NAN;         // first request to last answer
  double attachSeconds = NAN;   // gRPC: first request to last stream header
  std::vector<int64_t> answerNs;  // time of each session answer from the first request, sorted
  // Time until the first n sessions were open (NaN when fewer opened).
  double SecondsTo(size_t n) const {
    return n > 0 && answerNs.size() >= n ? double(answerNs[n - 1]) / 1e9 : NAN;
  }
};

// The traffic of a Mosh session (see bench/README.md).
struct MixPlan {
  double beatSeconds = 3;        // heartbeat each way, per session
  double typingShare = 0.05;     // share of sessions in a typing burst at any time
  double keySeconds = 0.125;     // between keystrokes in a burst
  int burstMin = 5, burstMax = 40;  // keystrokes per burst
  int enterEvery = 10;           // every n-th keystroke also brings output
  size_t beatBytes = 64, keyBytes = 80, updateBytes = 200, outputBytes = 1200;
  int outputDatagrams = 3;       // output datagrams after an Enter
};

class Program;

class Fleet {
 public:
  // Room for `capacity` sessions (at most loopnet::kMaxSessions).
  Fleet(std::string name, size_t capacity);
  virtual ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  const std::string& name() const { return name_; }
  // Starts the event loop.
  bool Start(std::string* err);
  // Ends the event loop (idempotent).
  void StopLoop();

  size_t Capacity() const { return capacity_; }
  // Opens sessions [Size(), total), at most `inflight` requests at a time;
  // with stopAtRefusal no request goes out after the first refusal. The
  // open gives up when nothing has been answered for timeoutMs (and a gRPC
  // call after timeoutMs).
  virtual OpenResult Open(size_t total, int inflight, bool stopAtRefusal, int timeoutMs) = 0;
  // Sessions [0, Size()) have been asked for; IsOpen(i) says whether session
  // i is open and PublicPort(i) where its Mosh client sends.
  virtual size_t Size() const = 0;
  virtual bool IsOpen(size_t i) const = 0;
  virtual int PublicPort(size_t i) const = 0;
  // Where session i's Mosh client sends: 127.0.0.1 and PublicPort(i)
  // unless the subclass knows the session's public host.
  virtual sockaddr_in PublicAddress(size_t i) const;

  // Programs, each run on the loop thread until it is done.
  // One echo per session, resent until answered: afterwards the proxy
  // knows the client's address and the quovel side is attached.
  RunResult Activate(size_t a, size_t b, int window, int timeoutMs);
  // Closed loop: `roundTrips` echoes, `window` in flight, the sessions
  // taking turns; what is not back after 200 ms is written off.
  RunResult Closed(size_t a, size_t b, uint64_t roundTrips, size_t payload, int window);
  // Paced echoes at `rate` per second for `seconds`, the sessions taking turns.
  RunResult Paced(size_t a, size_t b, double rate, double seconds, size_t payload);
  // The traffic of a Mosh session on sessions [0, n) for `seconds`.
  RunResult Mix(size_t n, double seconds, const MixPlan& plan, uint64_t seed);
  // Only the quovel sides' keepalives on [0, n), each every `interval`
  // seconds, spread evenly, for `seconds`.
  RunResult Keepalives(size_t n, double seconds, double interval);
  // Until every session of `sessions` is reached: its Mosh client sends an
  // echo every `resendMs` until one comes back, for at most timeoutMs.
  // reachNs holds the time from the program's start to each session's
  // first answer; sent counts the sessions, answered those reached.
  RunResult Reach(const std::vector<uint32_t>& sessions, int resendMs, int timeoutMs);

  // The Mosh clients of sessions [from, Capacity()) send through `send`
  // instead of to their public ports (set while no program runs); what
  // reaches them comes in through ClientArrived.
  using ClientLink = std::function<bool(uint32_t s, const uint8_t* p, size_t n)>;
  void LinkClients(size_t from, ClientLink send);
  // A datagram reached session s's linked Mosh client at `arrivedNs`
  // (MonoNs()); any thread. The programs see it on the loop thread.
  void ClientArrived(uint32_t s, const uint8_t* p, size_t n, int64_t arrivedNs);

 protected:
  // The quovel side of session s sends one datagram toward its Mosh
  // client. Called on the loop thread by the programs and wherever the
  // subclass receives (its answers).
  virtual void QuovelSend(uint32_t s, const uint8_t* p, size_t n) = 0;
  // The quovel side's keepalive, as quovel sends it while mosh-server is silent.
  virtual void QuovelKeepalive(uint32_t s) = 0;
  // What the quovel side does with a datagram from its Mosh client:
  // answers it as its kind asks. Subclasses call it from any one thread.
  void QuovelReceived(uint32_t s, const uint8_t* p, size_t n);

  // Subclass descriptors in the loop: `type` (16 and up) and `index` come
  // back in OnEvent on the loop thread.
  bool Watch(int fd, uint8_t type, uint32_t index);
  virtual void OnEvent(uint8_t type, uint32_t index, int64_t now);
  // Runs a program on the loop thread and waits for its end.
  void Run(Program* p);
  // The program the loop runs now (loop thread only), or null.
  Program* Current() const { return prog_; }
  void CountQuovelSendError() { sendErrors_.fetch_add(1, std::memory_order_relaxed); }

 private:
  void loop();
  void readClients(int64_t now);
  void readInbox();
  void clientReceived(uint32_t s, const ProbeHeader& h, size_t n, int64_t now);
  void arm(int64_t due);
  RunResult finish(Program* p);

  std::string name_;
  int ep_ = -1, wake_ = -1, timer_ = -1;
  int clientFd_ = -1;  // every Mosh client's
  int inboxFd_ = -1;   // eventfd: the inbox has datagrams
  size_t linkFrom_ = SIZE_MAX;  // sessions from here on send through link_
  ClientLink link_;
  std::thread thread_;
  size_t capacity_;
  Program* prog_ = nullptr;   // loop thread
  uint64_t nextProgramId_ = 1;

  absl::Mutex mu_;
  Program* posted_ ABSL_GUARDED_BY(mu_) = nullptr;
  bool done_ ABSL_GUARDED_BY(mu_) = false;
  bool quit_ ABSL_GUARDED_BY(mu_) = false;

  // What reached the linked Mosh clients, for the loop thread.
  struct Arrived {
    uint32_t s;
    uint32_t n;
    ProbeHeader h;  // valid when n >= sizeof h
    int64_t at;
  };
  absl::Mutex inboxMu_;
  std::vector<Arrived> inbox_ ABSL_GUARDED_BY(inboxMu_);

  // Traffic, counted where it arrives (any thread).
  std::atomic<uint64_t> upByKind_[kKinds] = {};
  std::atomic<uint64_t> downByKind_[kKinds] = {};
  std::atomic<uint64_t> sentUpByKind_[kKinds] = {};
  std::atomic<uint64_t> sentDownByKind_[kKinds] = {};
  std::atomic<uint64_t> sendErrors_{0};

 protected:
  // For the programs (loop thread): a datagram from the Mosh client, and
  // one from the quovel side (counted, then QuovelSend).
  void ClientSend(uint32_t s, const uint8_t* p, size_t n);
  void DownSend(uint32_t s, const uint8_t* p, size_t n);
  friend class ActivateProgram;
  friend class ClosedProgram;
  friend class PacedProgram;
  friend class MixProgram;
  friend class KeepaliveProgram;
  friend class ReachProgram;
};

// A traffic program: runs on the loop thread, driven by its timer and by
// the datagrams that reach the Mosh clients.
class Program {
 public:
  virtual ~Program() = default;
  virtual void Start(int64_t now) = 0;
  // When OnTimer wants to run next (INT64_MAX: not before a datagram comes).
  virtual int64_t NextDue() const = 0;
  virtual void OnTimer(int64_t now) = 0;
  // A datagram reached the Mosh client of session s.
  virtual void OnClient(uint32_t s, const ProbeHeader& h, size_t len, int64_t now) {
    (void)s, (void)h, (void)len, (void)now;
  }
  virtual bool Done() const = 0;

  uint64_t id = 0;  // set by Fleet::Run
  RunResult result;
};

}  // namespace bench
