#include "proxy/lost_sessions.h"

namespace quovel::proxy {

void LostSessions::sweep(Clock::time_point now) {
  for (auto it = tokens_.begin(); it != tokens_.end();) {
    if (now - it->second.last > cfg_.maxGap) {
      it = tokens_.erase(it);
    } else {
      ++it;
    }
  }
}

LostSessions::Verdict LostSessions::Seen(std::string_view token, Clock::time_point now) {
  if (token.empty() || token.size() > kMaxToken) return Verdict::kQuiet;
  auto it = tokens_.find(token);
  if (it == tokens_.end()) {
    if (tokens_.size() >= cfg_.capacity) {
      // A search through the whole table, but at most once a second
      // however many junk tokens come.
      if (now >= nextSweep_) {
        nextSweep_ = now + std::chrono::seconds(1);
        sweep(now);
      }
      if (tokens_.size() >= cfg_.capacity) {
        ++unwatched_;
        return Verdict::kQuiet;
      }
    }
    it = tokens_.emplace(std::string(token), Entry{now, now, {}, false}).first;
  } else {
    Entry& e = it->second;
    if (now - e.last > cfg_.maxGap) {
      // Silent for too long: whatever it is, it starts over.
      e = Entry{now, now, {}, false};
    }
    e.last = now;
  }
  Entry& e = it->second;
  if (now - e.first < cfg_.window) return Verdict::kQuiet;
  if (e.told && now - e.lastTold < cfg_.replyEvery) return Verdict::kQuiet;
  const bool first = !e.told;
  e.told = true;
  e.lastTold = now;
  return first ? Verdict::kTellFirst : Verdict::kTell;
}

}  // namespace quovel::proxy
