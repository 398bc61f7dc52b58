#include "proxy/session_table.h"

#include <cstring>

#include "proxy/token.h"

namespace quovel::proxy {

bool SameAddr(const helper::UDPAddr& a, const helper::UDPAddr& b) {
  if (a.ss.ss_family != b.ss.ss_family) return false;
  if (a.ss.ss_family == AF_INET) {
    auto& x = reinterpret_cast<const sockaddr_in&>(a.ss);
    auto& y = reinterpret_cast<const sockaddr_in&>(b.ss);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss.ss_family == AF_INET6) {
    auto& x = reinterpret_cast<const sockaddr_in6&>(a.ss);
    auto& y = reinterpret_cast<const sockaddr_in6&>(b.ss);
    return x.sin6_port == y.sin6_port &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

void SessionTable::Insert(const std::shared_ptr<Session>& s) {
  std::lock_guard<std::mutex> lk(mu_);
  byPort_[s->port] = s;
  byId_[s->id] = s;
  ++perSource_[s->source];
}

bool SessionTable::Remove(const Session& s) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = byId_.find(s.id);
  if (it == byId_.end()) return false;
  byId_.erase(it);
  auto p = byPort_.find(s.port);
  if (p != byPort_.end() && p->second->id == s.id) byPort_.erase(p);
  auto src = perSource_.find(s.source);
  if (src != perSource_.end() && --src->second == 0) perSource_.erase(src);
  return true;
}

std::shared_ptr<Session> SessionTable::FindByToken(std::string_view token) const {
  int port = TokenPort(token);
  if (port < 0) return nullptr;
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = byPort_.find(port);
    if (it == byPort_.end()) return nullptr;
    s = it->second;
  }
  if (!TokensEqual(s->token, token)) return nullptr;
  return s;
}

std::shared_ptr<Session> SessionTable::FindById(uint64_t id) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : it->second;
}

std::shared_ptr<Session> SessionTable::FindUnansweredUDP(const helper::UDPAddr& from) const {
  std::vector<std::shared_ptr<Session>> all = Snapshot();
  for (auto& s : all) {
    if (s->via != "udp" || s->quovelSpoke.load()) continue;
    std::lock_guard<std::mutex> lk(s->mu);
    if (SameAddr(s->quovelAddr, from)) return s;
  }
  return nullptr;
}

size_t SessionTable::Size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return byId_.size();
}

size_t SessionTable::CountForSource(const std::string& source) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = perSource_.find(source);
  return it == perSource_.end() ? 0 : it->second;
}

std::vector<std::shared_ptr<Session>> SessionTable::Snapshot() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::shared_ptr<Session>> v;
  v.reserve(byId_.size());
  for (auto& [id, s] : byId_) v.push_back(s);
  return v;
}

}  // namespace quovel::proxy
