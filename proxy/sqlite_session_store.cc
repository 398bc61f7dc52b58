/*
 * Opens the database first and builds the store with its writer over it only on success. It also
 * sets the interval for recording session activity.
 */
#include "proxy/sqlite_session_store.h"

#include <algorithm>

namespace quovel::proxy {

Err SqliteSessionStore::Open(const std::string& path, std::unique_ptr<SqliteSessionStore>* out) {
  std::unique_ptr<StateStore> db;
  if (Err e = StateStore::Open(path, &db)) return e;
  out->reset(new SqliteSessionStore(std::move(db)));
  return {};
}

void SqliteSessionStore::AfterSave(int, std::function<void(bool stored)> done) {
  // While writes fail the session goes on without its row: never refused.
  writer_.AfterWrite([done = std::move(done)] { done(true); });
}

std::chrono::milliseconds SqliteSessionStore::ActivityEvery(
    std::chrono::milliseconds idleTimeout) const {
  constexpr std::chrono::milliseconds kMax{5000};
  if (idleTimeout.count() <= 0) return kMax;
  // 8 s gives 2 s; 60 s would give 15 s and is capped at 5 s.
  return std::min(idleTimeout / 4, kMax);
}

}  // namespace quovel::proxy
