/*
 * Joins three in-memory maps on lookup: port to slot, slot to owner id, owner id to peer address.
 * Find walks them in that order, and the point where it stops decides the route's kind. Each map
 * is fed separately, by a Reset call that replaces it whole and a Changed call that edits one
 * entry. The feeds may arrive in any order, since a link still absent only gives a less complete
 * route. Readers share mu_, writers hold it alone.
 */
#include "proxy/peer_routes.h"

#include "proxy/etcd_membership.h"
#include "proxy/etcd_records.h"

namespace quovel::proxy {
namespace {

// The peer address of a member record; empty when it has none.
std::string peerOfRecord(const std::string& text) {
  MemberRecord m;
  // The decoder returns an error text, so a record that cannot be decoded counts as one without an
  // address.
  if (!DecodeMemberRecord(text, &m).empty()) return "";
  return m.peer;
}

}  // namespace

std::string PeerRoutes::Route::Unreachable() const {
  return "the session's owner (public address " + slot +
         (owner.empty() ? ", held by no instance now" : ", instance " + owner) +
         ") is not reachable now";
}

// Port 5000 with slot "s1", owner "b" and an address for "b" gives kPeer. Without that address it
// gives kWait, with slot and owner filled in for Unreachable.
PeerRoutes::Route PeerRoutes::Find(int port) const {
  Route r;
  absl::ReaderMutexLock l(&mu_);
  auto s = slotOfPort_.find(port);
  if (s == slotOfPort_.end()) return r;
  // Set as soon as a record exists, so each early return below already carries the right kind.
  r.kind = Route::Kind::kWait;
  r.slot = s->second;
  auto o = ownerOfSlot_.find(r.slot);
  if (o == ownerOfSlot_.end()) return r;
  r.owner = o->second;
  // A slot this instance claimed whose sessions are not here yet: they are
  // being taken over.
  if (r.owner == self_) return r;
  auto p = peerOf_.find(r.owner);
  if (p == peerOf_.end() || p->second.empty()) return r;
  r.peer = p->second;
  r.kind = Route::Kind::kPeer;
  return r;
}

void PeerRoutes::ResetSessions(std::unordered_map<int, std::string> slotOfPort) {
  // Filtered before locking: the map is this call's own and ownSlot_ is const, so lookups are held
  // up only for the swap.
  for (auto it = slotOfPort.begin(); it != slotOfPort.end();) {
    it = it->second == ownSlot_ || it->second.empty() ? slotOfPort.erase(it) : std::next(it);
  }
  absl::MutexLock l(&mu_);
  slotOfPort_ = std::move(slotOfPort);
}

void PeerRoutes::SessionChanged(int port, const std::string& slot) {
  absl::MutexLock l(&mu_);
  if (slot.empty() || slot == ownSlot_) {
    slotOfPort_.erase(port);
  } else {
    slotOfPort_[port] = slot;
  }
}

bool PeerRoutes::PortHeld(int port) const {
  absl::ReaderMutexLock l(&mu_);
  return slotOfPort_.count(port) > 0;
}

bool PeerRoutes::SlotHasSessions(const std::string& slot) const {
  absl::ReaderMutexLock l(&mu_);
  // A scan over all the ports, so its cost grows with the number of sessions held elsewhere.
  for (const auto& [port, s] : slotOfPort_) {
    if (s == slot) return true;
  }
  return false;
}

void PeerRoutes::ResetSlots(const std::map<std::string, std::string>& values) {
  absl::MutexLock l(&mu_);
  ownerOfSlot_.clear();
  // Stored as the bare owner id, which Find compares with self_ and looks up in peerOf_.
  for (const auto& [slot, value] : values) ownerOfSlot_[slot] = SlotOwner(value);
}

void PeerRoutes::SlotChanged(const std::string& slot, const std::string* value) {
  absl::MutexLock l(&mu_);
  if (value) {
    ownerOfSlot_[slot] = SlotOwner(*value);
  } else {
    ownerOfSlot_.erase(slot);
  }
}

void PeerRoutes::ResetMembers(const std::map<std::string, std::string>& records) {
  absl::MutexLock l(&mu_);
  peerOf_.clear();
  // A member without an address keeps an entry with an empty string, so Members still lists it.
  for (const auto& [id, text] : records) peerOf_[id] = peerOfRecord(text);
}

void PeerRoutes::MemberChanged(const std::string& id, const std::string* record) {
  std::string peer = record ? peerOfRecord(*record) : "";
  absl::MutexLock l(&mu_);
  if (record) {
    peerOf_[id] = std::move(peer);
  } else {
    peerOf_.erase(id);
  }
}

std::map<std::string, std::string> PeerRoutes::Members() const {
  absl::ReaderMutexLock l(&mu_);
  return {peerOf_.begin(), peerOf_.end()};
}

}  // namespace quovel::proxy
