// The heart of the proxy: opens sessions (admission limits, startup grace
// period, public port, token), closes and expires them, and moves datagrams
// between a session's public port and its quovel side (envelopes or a gRPC
// stream). Front ends call it from their own threads.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <absl/synchronization/mutex.h>

#include "base/error.h"
#include "net/udp_conn.h"
#include "proxy/allow_list.h"
#include "proxy/counters.h"
#include "proxy/limits.h"
#include "proxy/log_throttle.h"
#include "proxy/port_range.h"
#include "proxy/public_port.h"
#include "proxy/session_table.h"
#include "proxy/serving_fence.h"
#include "proxy/session_store.h"
#include "proto/wire.h"

namespace quovel::proxy {

struct ManagerConfig {
  std::string publicHost;          // numeric address handed to the Mosh client
  net::UDPAddr publicBind;      // where public ports are opened (port ignored)
  int portLow = kDefaultPortLow;   // every new session's public port is in this range
  int portHigh = kDefaultPortHigh;
  std::chrono::steady_clock::time_point graceEnd{};  // session requests refused before this
  std::chrono::milliseconds idleTimeout{std::chrono::minutes(10)};  // 0 = never
  int maxSessions = 0;             // 0 = no limit
  int maxSessionsPerSource = 0;    // 0 = no limit
  double sessionRate = 0;          // 0 = no limit
  double sessionBurst = 0;
  std::chrono::milliseconds statsInterval{0};
  bool debug = false;
  AllowList allow;                 // sources that may open sessions; empty = all
  // With a state directory or etcd: where sessions are kept across
  // restarts. The manager reads it at Restore; from then on the store's
  // thread writes what the manager queues on open, close and a new quovel
  // address, and the last activity in batches from the tick; nothing per
  // datagram. The manager starts and stops its writing.
  SessionStore* store = nullptr;
  // Which transports this run serves: a restored session of another one
  // is dropped.
  bool servesUDP = true;
  bool servesGRPC = true;
  // Over udp: how long envelopes with the same unknown token must keep
  // coming before their quovel is told that the session is over
  // (lost_sessions.h).
  std::chrono::milliseconds lostSessionWindow{std::chrono::minutes(5)};
  // With etcd: datagrams are relayed only while the fence is open
  // (serving_fence.h); none: always.
  const ServingFence* fence = nullptr;
  // Runs on the port thread with every tick.
  std::function<void()> onTick;
};

struct OpenResult {
  std::shared_ptr<Session> session;  // null when refused
  Refusal refusal = Refusal::kNone;
  std::string message;               // why, for the requester
  uint32_t retryAfterSeconds = 0;    // kGrace and kUnavailable only
  bool repeated = false;             // a repeated udp request: resend the answer
};

class SessionManager {
 public:
  using Clock = std::chrono::steady_clock;
  // Sends one envelope to quovel from the envelope socket; `local` is the
  // address quovel sent its envelopes to (the reply's source).
  using EnvelopeSender = std::function<void(const net::UDPAddr& to, const net::UDPAddr& local,
                                            const uint8_t* data, size_t n)>;

  SessionManager(ManagerConfig cfg, Counters* counters);
  ~SessionManager();

  Err Start();
  // Brings back the sessions kept in the store (after Start, before the
  // front ends serve): each gets its public port back and relays at once.
  // Sessions whose port cannot be bound, whose row is bad or whose idle
  // time (counted across the downtime) is over the idle timeout are
  // dropped, each with a log line, and their rows deleted.
  void Restore();
  // Takes over the sessions of `slot`, another instance's public address
  // this one claimed (etcd): each gets its public port at row.bind, at
  // once or, while the port cannot be bound yet (the old owner, or the
  // address, not gone yet), at a later tick.
  void Adopt(const std::string& slot, const std::vector<StoredSession>& rows);
  // Stops the sessions of `slot` (the own public address or a claimed
  // one) for good, without a word to quovel and leaving their records:
  // the slot is no longer this instance's.
  void DropSlot(const std::string& slot);
  // From now on, session requests are refused with a retry hint.
  void BeginShutdown() { stopping_ = true; }
  // Ends every session ("proxy shutting down") and stops the port thread;
  // rows that could not be deleted are reported in the log.
  void Stop();
  // Ends the sessions' gRPC streams (quovel opens them again with its
  // token, to the next run) but keeps the sessions.
  void EndStreams(const std::string& why);
  // What a stop that keeps the sessions left in the store, read back from
  // it after the last write.
  struct KeptSessions {
    size_t kept = 0;   // open sessions whose row is in the file
    size_t lost = 0;   // open sessions whose row could not be written
    size_t stale = 0;  // rows of ended sessions that could not be deleted
    std::string failure;  // why the last write failed, if it did
    Err readErr;          // the file could not be read back
  };
  // Stops the port thread, writes the last activity and lets the sessions
  // go without ending them: their rows stay in the store for the next
  // start, quovel is told nothing.
  KeptSessions StopKeeping();
  // Open sessions whose row is not in the store because writing it failed.
  uint64_t NotDurable() const { return cfg_.store ? cfg_.store->NotDurable() : 0; }

  void SetEnvelopeSender(EnvelopeSender send) { sendEnvelope_ = std::move(send); }

  // A session request over `via`; `source` the requesting host; `peer` its
  // address text for the log; for udp, `quovelAddr` and `quovelLocal` say
  // where envelopes go and come from.
  OpenResult Open(Transport via, const std::string& source, const std::string& peer,
                  const net::UDPAddr* quovelAddr = nullptr,
                  const net::UDPAddr* quovelLocal = nullptr);

  // Opens the public socket of a session that keeps its port (one restored
  // after a restart) on `bind` (the address it had): takes `port` whether
  // or not it lies in the range. Close gives it back like any other.
  Err OpenPortAt(const net::UDPAddr& bind, int port, std::shared_ptr<net::UDPConn>* out);
  // Runs done(nullptr) once the new session `s` is in the store (at once
  // without one): its answer goes out only then, so that a proxy killed
  // right after answering still knows the session. While writes to the
  // state directory fail, `done` runs without waiting: the session works,
  // but is lost if the proxy stops before a retry writes it (NotDurable
  // counts such sessions). When etcd cannot take the record, the session
  // is closed without a word to quovel and done(&refusal) says what to
  // answer instead (UNAVAILABLE with a retry hint). The calling thread does
  // not wait; `done` may run on the store's thread.
  void WhenSaved(const std::shared_ptr<Session>& s, std::function<void(const OpenResult*)> done);
  // Returns once what is queued for the disk is written and the answers
  // waiting for it have gone out.
  void FlushState();

  // Ends a session and frees its port. `why` goes to the log
  // ("close envelope", "CloseSession", ...). When `tellQuovel`, a udp
  // session gets a CLOSE_SESSION envelope and a stream ends with an error.
  // Returns false when the session had already ended.
  bool Close(const std::shared_ptr<Session>& s, const std::string& why, bool tellQuovel);

  std::shared_ptr<Session> Find(std::string_view token) const { return table_.FindByToken(token); }
  // Whether a session here has public port `port`.
  bool HoldsPort(int port) const { return table_.FindByPort(port) != nullptr; }
  // The public address of the session on `port`: that of the slot it was
  // claimed with, else (also when there is no such session) this proxy's.
  std::string PublicHostOf(int port) const {
    std::shared_ptr<Session> s = table_.FindByPort(port);
    return s && !s->slot.empty() ? s->slot : cfg_.publicHost;
  }

  // One datagram from quovel for the Mosh client (non-empty).
  void ToClient(Session& s, const uint8_t* data, size_t n);

  // Makes `link` the session's stream; returns the one it replaces.
  std::shared_ptr<QuovelLink> Attach(Session& s, std::shared_ptr<QuovelLink> link);
  // Forgets `link` if it is still the session's stream.
  void Detach(Session& s, const QuovelLink* link);

  // What attaching a stream for a Mosh client came to.
  struct AttachOutcome {
    std::shared_ptr<Session> session;  // null when refused
    int code = 0;                      // the grpc::StatusCode of a refusal
    std::string message;
  };
  // Attaches `link` (from host `source`) to the session on public port
  // `port` as one more source of its Mosh client's datagrams, within the
  // limits of limits.h; on a full session it may end the stream that has
  // been silent longest to make room.
  AttachOutcome AttachClient(int port, const std::string& source,
                             const std::shared_ptr<ClientLink>& link);
  // One datagram from the Mosh client over an attached stream: handled as
  // if it had come to the public port from the endpoint link.Endpoint().
  void FromAttached(Session& s, ClientLink& link, const uint8_t* data, size_t n);
  // Forgets an attached stream of host `source` that has ended.
  void DetachClient(Session& s, const ClientLink* link, const std::string& source);
  // An id for ClientEndpoint::Link that no other stream of this run has.
  uint64_t NewLinkId() { return nextLinkId_.fetch_add(1, std::memory_order_relaxed); }

  // Records the address a valid envelope of a udp session came from, and
  // `via`, the instance that carried it here over the peer link (null: it
  // came to this instance's own socket). While the last one came through
  // an instance, the session's envelopes for quovel go through it; only an
  // address that came directly is written to the store.
  void NoteQuovelAddr(Session& s, const net::UDPAddr& from, const net::UDPAddr& local,
                      const std::shared_ptr<PeerVia>& via = nullptr);

  size_t SessionCount() const { return table_.Size(); }
  // Sessions open now over `via`, without taking a lock.
  size_t SessionCountVia(Transport via) const { return table_.SizeVia(via); }
  Counters& counters() { return *counters_; }
  bool debug() const { return cfg_.debug; }
  std::chrono::milliseconds LostSessionWindow() const { return cfg_.lostSessionWindow; }
  const std::string& PublicHost() const { return cfg_.publicHost; }

  // Runs the idle expiry now (the port thread runs it periodically).
  void ExpireIdle(Clock::time_point now);

 private:
  // A public port of the range for a new session; on failure fills in the
  // refusal and the log text.
  bool openPublicPort(std::shared_ptr<net::UDPConn>* out, OpenResult* r, std::string* why);
  // "session request from PEER refused: TEXT", throttled per kind of refusal,
  // with the number held back since the last line of that kind.
  void logRefusal(Refusal why, Clock::time_point now, const std::string& peer,
                  const std::string& text);
  // One datagram on a session's public port: passed on to quovel when the
  // session's ClientRoaming takes it for the Mosh client's, else dropped.
  void onClientDatagram(Session& s, const uint8_t* data, size_t n, const net::UDPAddr& from);
  // A datagram from the Mosh client's side, from a UDP source (`udp`) or
  // an attached stream (`link`), whichever is set.
  void fromClient(Session& s, const net::UDPAddr* udp, ClientLink* link, const uint8_t* data,
                  size_t n);
  // Sends one envelope to quovel at `to` from `local`: through `via` when
  // set, else from this instance's socket.
  void sendToQuovel(const net::UDPAddr& to, const net::UDPAddr& local, PeerVia* via,
                    const uint8_t* data, size_t n);
  // Logs and counts a move of the session's replies to `to` (from `from`).
  void noteMove(const Session& s, ClientRoaming::Move move, const std::string& to,
                const std::string& from);
  // Ends every stream attached to `s` with `code` and `why`.
  void endAttached(Session& s, int code, const std::string& why);
  void onTick();
  // Writes the last activity of every session that had traffic since the
  // previous write, in one transaction.
  void saveActivity();
  // A claimed session whose public port is not bound yet.
  struct Unbound {
    std::shared_ptr<Session> session;
    net::UDPAddr bind;
  };
  // Fills in a session from its stored record; its idle time.
  std::chrono::milliseconds fillFromRow(Session* s, const StoredSession& row,
                                        Clock::time_point now, int64_t nowMs);
  // Binds a claimed session's port and serves it; false when the port
  // cannot be bound now.
  bool bindAdopted(const Unbound& u, bool first);
  // Tries again the claimed sessions whose ports could not be bound.
  void bindWaiting();
  // Why a stored session cannot come back; empty when it can.
  std::string restoreProblem(const StoredSession& row, int64_t nowMs) const;
  // Why new sessions cannot be recorded now, filled into *r; false when they can.
  bool storeRefuses(OpenResult* r);

  ManagerConfig cfg_;
  Counters* counters_;
  SessionTable table_;
  PublicPorts ports_;
  PortRange range_;
  long fdLimit_ = -1;   // RLIMIT_NOFILE at Start; -1: none
  long fdReserve_ = 0;  // descriptors that sessions leave free under it
  TokenBucket bucket_;
  // Refused session requests, which anyone who reaches the proxy can cause:
  // one line per kind of refusal every 10 s (all with --log-level=debug).
  LogThrottle notAllowedLog_{std::chrono::seconds(10)};
  LogThrottle refusedLimitLog_{std::chrono::seconds(10)};  // --max-sessions(-per-source)
  LogThrottle portsFullLog_{std::chrono::seconds(10)};
  LogThrottle noPortLog_{std::chrono::seconds(10)};        // out of descriptors, port errors
  LogThrottle unavailableLog_{std::chrono::seconds(10)};   // the store cannot record sessions
  bool storeStarted_ = false;
  std::atomic<uint64_t> nextLinkId_{1};
  // Attached Mosh client streams per client host.
  absl::Mutex attachMu_;
  std::unordered_map<std::string, size_t> attachedPerSource_ ABSL_GUARDED_BY(attachMu_);
  EnvelopeSender sendEnvelope_;
  absl::Mutex openMu_;  // admission check and insert happen as one step
  uint64_t nextId_ ABSL_GUARDED_BY(openMu_) = 1;
  // Port thread only.
  uint8_t envBuf_[proto::kDatagramSize];
  Clock::time_point nextStats_;
  Clock::time_point nextSave_;
  std::chrono::milliseconds saveEvery_{5000};  // 0: no last activity is stored
  uint64_t lastStatsSum_ = 0;
  bool started_ = false;
  std::atomic<bool> stopping_{false};
  bool fenceClosed_ = false;  // port thread only
  absl::Mutex adoptMu_;
  std::vector<Unbound> unbound_ ABSL_GUARDED_BY(adoptMu_);
};

}  // namespace quovel::proxy
