// Where a session lives in a fleet on etcd: from a session's public port
// to the peer address of the instance that owns it, so that a call that
// reaches another instance can be carried there (peer_forwarder.h). It
// holds what the watches the store and the slot claimer run already see:
// the slot of every session of another slot (P/sessions/, from the
// store's watch), the owner of every slot (P/slots/, from the claimer's)
// and the peer address of every member (P/members/, from the claimer's).
// Lookups take one shared lock and never ask etcd.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <map>
#include <string>
#include <unordered_map>

namespace quovel::proxy {

class PeerRoutes {
 public:
  // `selfId` is this instance's id, `ownSlot` its own public address: the
  // sessions of the own slot are this instance's and never routed.
  PeerRoutes(std::string selfId, std::string ownSlot)
      : self_(std::move(selfId)), ownSlot_(std::move(ownSlot)) {}

  struct Route {
    enum class Kind {
      kNone,  // etcd has no record of another slot on the port
      kWait,  // it has one, but its owner is not reachable now (the slot
              // is free or being claimed, the owner has no peer address)
      kPeer,  // the owner is another instance, at `peer`
    };
    Kind kind = Kind::kNone;
    std::string slot;
    std::string owner;  // the owner's id, when the slot has one
    std::string peer;   // kPeer: the owner's --peer-listen
    // Why a call for the session cannot be carried to its owner (kWait).
    std::string Unreachable() const;
  };
  Route Find(int port) const;

  // The sessions watch: every record of another slot (port → slot), then
  // each change (a record of the own slot counts as gone).
  void ResetSessions(std::unordered_map<int, std::string> slotOfPort);
  void SessionChanged(int port, const std::string& slot);  // empty slot: gone
  // Whether a session of another slot holds `port`; whether `slot` has one.
  bool PortHeld(int port) const;
  bool SlotHasSessions(const std::string& slot) const;

  // The slots watch: slot → value of its key (owner id, maybe restarting).
  void ResetSlots(const std::map<std::string, std::string>& values);
  void SlotChanged(const std::string& slot, const std::string* value);  // null: gone
  // The members watch: id → member record text.
  void ResetMembers(const std::map<std::string, std::string>& records);
  void MemberChanged(const std::string& id, const std::string* record);  // null: gone
  // Every member of the last view, this instance included: id → peer
  // address (empty: none).
  std::map<std::string, std::string> Members() const;

 private:
  const std::string self_;
  const std::string ownSlot_;
  mutable absl::Mutex mu_;
  std::unordered_map<int, std::string> slotOfPort_ ABSL_GUARDED_BY(mu_);
  std::unordered_map<std::string, std::string> ownerOfSlot_ ABSL_GUARDED_BY(mu_);
  std::unordered_map<std::string, std::string> peerOf_ ABSL_GUARDED_BY(mu_);
};

}  // namespace quovel::proxy
