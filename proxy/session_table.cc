/*
 * Indexes the open sessions by port and id, keeps counts per requesting host and transport, and
 * checks tokens. Insert and Remove change the maps and counts together under the table's lock, so
 * lookups see a session fully in or fully out. A token lookup goes by the port in the token first
 * and compares the token afterwards. The table lock and a session's own lock are taken one after
 * the other here, never nested.
 */
#include "proxy/session_table.h"

#include "proxy/token.h"

namespace quovel::proxy {
namespace {
size_t viaIndex(Transport via) { return via == Transport::kGRPC ? 1 : 0; }
}  // namespace

bool Session::TokenIs(std::string_view presented) {
  if (!token.empty()) return TokensEqual(token, presented);
  // Acquire pairs with the release store below, so a reader that sees the pointer also sees the
  // finished string.
  if (const std::string* known = verified.load(std::memory_order_acquire)) {
    return TokensEqual(*known, presented);
  }
  if (!TokenMatchesHash(presented, tokenHash)) return false;
  absl::MutexLock lk(&verifyMu);
  // Two threads may both pass the hash check; the second must leave the string alone, since others
  // may already be reading it without the lock.
  if (!verifiedToken) {
    verifiedToken = std::make_unique<const std::string>(presented);
    verified.store(verifiedToken.get(), std::memory_order_release);
  }
  return true;
}

namespace {

// Host and port of an address as map key: equal exactly when SameAddr
// says so; empty for a family that has neither.
std::string addrKey(const net::UDPAddr& a) {
  std::string k;
  if (a.ss.ss_family == AF_INET) {
    auto& x = reinterpret_cast<const sockaddr_in&>(a.ss);
    // Raw bytes suffice because keys are only compared: 1 + 2 + 4 = 7 bytes for IPv4, 1 + 2 + 16 =
    // 19 for IPv6.
    k.push_back('4');
    k.append(reinterpret_cast<const char*>(&x.sin_port), sizeof x.sin_port);
    k.append(reinterpret_cast<const char*>(&x.sin_addr), sizeof x.sin_addr);
  } else if (a.ss.ss_family == AF_INET6) {
    auto& x = reinterpret_cast<const sockaddr_in6&>(a.ss);
    k.push_back('6');
    k.append(reinterpret_cast<const char*>(&x.sin6_port), sizeof x.sin6_port);
    k.append(reinterpret_cast<const char*>(&x.sin6_addr), sizeof x.sin6_addr);
  }
  return k;
}

}  // namespace

void SessionTable::Insert(const std::shared_ptr<Session>& s) {
  std::string key;
  // A restored session has no answer to send again.
  if (s->via == Transport::kUDP && !s->quovelSpoke.load() && !s->answer.empty()) {
    absl::MutexLock lk(&s->mu);
    key = addrKey(s->quovelAddr);
  }
  absl::MutexLock lk(&mu_);
  byPort_[s->port] = s;
  byId_[s->id] = s;
  ++perSource_[s->source];
  perVia_[viaIndex(s->via)].fetch_add(1, std::memory_order_relaxed);
  if (!key.empty()) {
    // An older session from this address has been answered (or Open
    // would have handed it out again): the new one takes its place.
    unanswered_[key] = s;
    // Moved only after the key has served for the line above.
    unansweredKey_[s->id] = std::move(key);
  }
}

bool SessionTable::Remove(const Session& s) {
  absl::MutexLock lk(&mu_);
  auto it = byId_.find(s.id);
  // A second Remove stops here, so the counts go down once per session.
  if (it == byId_.end()) return false;
  byId_.erase(it);
  auto p = byPort_.find(s.port);
  // The port may already belong to a newer session, whose entry must stay.
  if (p != byPort_.end() && p->second->id == s.id) byPort_.erase(p);
  auto src = perSource_.find(s.source);
  if (src != perSource_.end() && --src->second == 0) perSource_.erase(src);
  perVia_[viaIndex(s.via)].fetch_sub(1, std::memory_order_relaxed);
  if (auto k = unansweredKey_.find(s.id); k != unansweredKey_.end()) {
    auto u = unanswered_.find(k->second);
    if (u != unanswered_.end()) {
      auto held = u->second.lock();
      // A later request from the same address may have replaced this entry; then it belongs to
      // that session and is kept.
      if (!held || held.get() == &s) unanswered_.erase(u);
    }
    unansweredKey_.erase(k);
  }
  return true;
}

std::shared_ptr<Session> SessionTable::FindByToken(std::string_view token) const {
  int port = TokenPort(token);
  if (port < 0) return nullptr;
  std::shared_ptr<Session> s;
  {
    absl::MutexLock lk(&mu_);
    auto it = byPort_.find(port);
    if (it == byPort_.end()) return nullptr;
    s = it->second;
  }
  // Checked after the table lock is released, so hashing a restored session's token does not hold
  // up other lookups.
  if (!s->TokenIs(token)) return nullptr;
  return s;
}

std::shared_ptr<Session> SessionTable::FindByPort(int port) const {
  absl::MutexLock lk(&mu_);
  auto it = byPort_.find(port);
  return it == byPort_.end() ? nullptr : it->second;
}

std::shared_ptr<Session> SessionTable::FindUnansweredUDP(const net::UDPAddr& from) const {
  std::string key = addrKey(from);
  if (key.empty()) return nullptr;
  std::shared_ptr<Session> s;
  {
    absl::MutexLock lk(&mu_);
    auto u = unanswered_.find(key);
    if (u == unanswered_.end()) return nullptr;
    s = u->second.lock();
    if (!s || s->quovelSpoke.load()) {
      // Answered since (or gone): no longer a candidate.
      if (s) unansweredKey_.erase(s->id);
      unanswered_.erase(u);
      return nullptr;
    }
  }
  if (s->via != Transport::kUDP) return nullptr;
  absl::MutexLock lk(&s->mu);
  // The session's address can have changed since it was indexed, so the current one decides.
  if (net::SameAddr(s->quovelAddr, from)) return s;
  return nullptr;
}

size_t SessionTable::Size() const {
  absl::MutexLock lk(&mu_);
  return byId_.size();
}

size_t SessionTable::SizeVia(Transport via) const {
  return perVia_[viaIndex(via)].load(std::memory_order_relaxed);
}

size_t SessionTable::CountForSource(const std::string& source) const {
  absl::MutexLock lk(&mu_);
  auto it = perSource_.find(source);
  return it == perSource_.end() ? 0 : it->second;
}

std::vector<std::shared_ptr<Session>> SessionTable::Snapshot() const {
  absl::MutexLock lk(&mu_);
  // The copied pointers keep sessions alive while the caller walks them without the lock; some may
  // have been removed meanwhile.
  std::vector<std::shared_ptr<Session>> v;
  v.reserve(byId_.size());
  for (auto& [id, s] : byId_) v.push_back(s);
  return v;
}

}  // namespace quovel::proxy
