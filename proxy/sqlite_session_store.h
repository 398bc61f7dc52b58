// The sessions kept in the state directory (--state-dir) on this machine:
// SessionStore over the SQLite database (state_store.h) and the thread that
// writes to it (state_writer.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "proxy/session_store.h"
#include "proxy/state_store.h"
#include "proxy/state_writer.h"

namespace quovel::proxy {

class SqliteSessionStore : public SessionStore {
 public:
  // Opens (or creates) the database at `path`; see StateStore::Open.
  static Err Open(const std::string& path, std::unique_ptr<SqliteSessionStore>* out);
  ~SqliteSessionStore() override { writer_.Stop(); }

  const std::string& Where() const override { return db_->path(); }
  Err Load(std::vector<StoredSession>* good, std::vector<BadRow>* bad) override {
    return db_->Load(good, bad);
  }
  Err Apply(const std::vector<StateChange>& changes) override { return db_->Apply(changes); }
  void Start() override { writer_.Start(); }
  void Add(StateChange c) override { writer_.Add(std::move(c)); }
  void Add(std::vector<StateChange> cs) override { writer_.Add(std::move(cs)); }
  void AfterSave(int port, std::function<void(bool stored)> done) override;
  void Flush() override { writer_.Flush(); }
  void Stop() override { writer_.Stop(); }
  Err StoredPorts(std::vector<int64_t>* out) override { return db_->StoredPorts(out); }
  uint64_t NotDurable() const override { return writer_.NotDurable(); }
  std::string Failure() const override { return writer_.Failure(); }
  // Often enough that a killed proxy's sessions look idle for hardly
  // longer than they were: a quarter of the idle timeout, at most 5 s.
  std::chrono::milliseconds ActivityEvery(std::chrono::milliseconds idleTimeout) const override;

 private:
  explicit SqliteSessionStore(std::unique_ptr<StateStore> db)
      : db_(std::move(db)), writer_(db_.get()) {}

  std::unique_ptr<StateStore> db_;
  StateWriter writer_;
};

}  // namespace quovel::proxy
