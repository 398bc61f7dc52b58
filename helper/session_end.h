// The proxy server's word that it has ended the session: a one-shot signal
// with the reason, fired by the relay (a CLOSE_SESSION envelope, or a
// stream that the proxy no longer knows) and acted on by RunMoshServer,
// which then ends mosh-server and skips the close of a session that is
// already gone.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <functional>
#include <string>

namespace quovel::helper {

class SessionEnd {
 public:
  SessionEnd() = default;
  SessionEnd(const SessionEnd&) = delete;
  SessionEnd& operator=(const SessionEnd&) = delete;

  // Records `why` (the start of the one log line, "proxy server ended the
  // session") and fires. Only the first call counts; later ones do nothing.
  void Fire(std::string why);
  bool Fired() const;
  // The reason given to the first Fire; empty before it.
  std::string Why() const;
  // Runs `fn(why)` once the signal fires: at once, on this thread, when it
  // already has; else on the thread that fires it. Once only: a second
  // call replaces a first one that has not run.
  void OnFire(std::function<void(const std::string& why)> fn);
  // Drops the function of OnFire if it has not run yet.
  void ClearOnFire();

 private:
  mutable absl::Mutex mu_;
  bool fired_ ABSL_GUARDED_BY(mu_) = false;
  std::string why_ ABSL_GUARDED_BY(mu_);
  std::function<void(const std::string&)> fn_ ABSL_GUARDED_BY(mu_);
};

}  // namespace quovel::helper
