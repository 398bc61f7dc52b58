// Noticing at once that another instance's process is gone, without waiting
// for its lease to expire. A thread of its own keeps one idle TCP
// connection to every other member's peer address (--peer-listen): when the
// process behind it dies (kill -9, a crash, the OOM killer) while its
// machine stays up, the kernel closes that connection, and a new one is
// refused. Such a member is reported (onGone) when all of this holds:
//
//   - its peer address accepted a connection from here before, under the
//     same lease (a member that registered before its listener was up, or
//     an address this machine cannot reach, never counts);
//   - a connection to it was refused (ECONNREFUSED), and refused again at
//     least `confirmAfter` later, with no connection accepted in between
//     (a listener that is back within that time was restarting);
//   - the member runs on this machine (same boot id), or, with `remote`
//     (--peer-revoke-remote), on another one at an address that is not a
//     loopback address (another machine's 127.0.0.1 is not its listener).
//
// A machine that is gone, cut off, or a process that is stopped (SIGSTOP)
// refuses nothing: connections hang or stay open, and such a member is
// left to its lease's TTL. What to do with a reported member (check in
// etcd that its key still holds that lease and that peer address, then
// revoke the lease) is the caller's.
//
// Each connection is plain TCP and never sends a byte; the peer's gRPC
// server closes it after its handshake timeout, and it is opened again.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace quovel::proxy {

struct PeerWatchdogOptions {
  // Between the first refusal and the one that confirms it.
  std::chrono::milliseconds confirmAfter{300};
  // Between tries to connect to a member not reached (or not refusing).
  std::chrono::milliseconds retryEvery{500};
  // The longest a connection attempt may take.
  std::chrono::milliseconds connectTimeout{1000};
  // This machine's boot id (MemberRecord::boot): loopback peers count only
  // for members with the same one.
  std::string boot;
  // Whether members on other machines count too (--peer-revoke-remote).
  // A refusal from this machine's own kernel always means that nothing
  // listens there any more; one that crosses the network may also come
  // from a firewall that rejects (REJECT rules), which would cost a live
  // member its lease while it still relays.
  bool remote = false;
  // Member `id`, registered with `lease` and peer address `peer`, refuses
  // connections as above. Called once per member and lease, on the
  // watchdog's thread (which may wait for etcd meanwhile).
  std::function<void(const std::string& id, int64_t lease, const std::string& peer)> onGone;
};

class PeerWatchdog {
 public:
  struct Member {
    std::string peer;  // HOST:PORT, numeric host or name
    std::string boot;  // the member's boot id
    int64_t lease = 0;
    bool operator==(const Member& o) const {
      return peer == o.peer && boot == o.boot && lease == o.lease;
    }
  };

  static std::unique_ptr<PeerWatchdog> Start(PeerWatchdogOptions opts);
  ~PeerWatchdog();
  PeerWatchdog(const PeerWatchdog&) = delete;
  PeerWatchdog& operator=(const PeerWatchdog&) = delete;

  // The other members now (id → member). A member whose peer address or
  // lease changed starts afresh. Never waits for the network.
  void SetMembers(std::map<std::string, Member> members);
  // Whether `id`'s peer address has accepted a connection under its
  // current lease.
  bool Reached(const std::string& id) const;
  // Ends the thread and closes the connections (idempotent).
  void Stop();

 private:
  explicit PeerWatchdog(PeerWatchdogOptions opts);
  void run();

  const PeerWatchdogOptions opts_;
  mutable absl::Mutex mu_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t generation_ ABSL_GUARDED_BY(mu_) = 0;  // bumped by SetMembers
  std::map<std::string, Member> members_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, int64_t> reached_ ABSL_GUARDED_BY(mu_);  // id → lease reached
  int wakeFd_ = -1;  // an eventfd that wakes the thread
  std::thread thread_;
};

}  // namespace quovel::proxy
