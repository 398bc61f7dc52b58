/*
 * Keeps each error as an immutable, shared record that may point at the record it wraps, so
 * wrapping or copying an Err shares records instead of duplicating them. Text and Errno read the
 * outermost record alone; HasErrno, IsTimeout and RpcCode walk from it down the causes.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace quovel {

struct Err::Rep {
  std::string text;
  std::shared_ptr<const Rep> cause;
  int errnum = 0;
  bool timeout = false;
  // -1 marks no code, since 0 is itself a valid gRPC status.
  int rpcCode = -1;
};

namespace {
// Text returns a reference, so an empty Err needs a string that outlives it.
const std::string kEmpty;
}

Err Err::New(std::string text) {
  auto r = std::make_shared<Rep>();
  r->text = std::move(text);
  return Err(std::move(r));
}

Err Err::Sys(int errnum, std::string text) {
  auto r = std::make_shared<Rep>();
  r->text = std::move(text);
  r->errnum = errnum;
  return Err(std::move(r));
}

Err Err::Timeout(std::string text) {
  auto r = std::make_shared<Rep>();
  r->text = std::move(text);
  r->timeout = true;
  return Err(std::move(r));
}

Err Err::Wrap(std::string lead, const Err& cause) {
  auto r = std::make_shared<Rep>();
  // Wrapping "refused" with "dial: " gives "dial: refused"; the error number, timeout flag and
  // code stay on the cause.
  r->text = std::move(lead) + cause.Text();
  r->cause = cause.rep_;
  return Err(std::move(r));
}

Err Err::Rpc(int code, std::string text) {
  auto r = std::make_shared<Rep>();
  r->text = std::move(text);
  r->rpcCode = code;
  return Err(std::move(r));
}

const std::string& Err::Text() const { return rep_ ? rep_->text : kEmpty; }

Err Err::Cause() const { return rep_ ? Err(rep_->cause) : Err(); }

int Err::Errno() const { return rep_ ? rep_->errnum : 0; }

bool Err::HasErrno(int errnum) const {
  for (const Rep* r = rep_.get(); r; r = r->cause.get()) {
    if (r->errnum == errnum) return true;
  }
  return false;
}

bool Err::IsTimeout() const {
  for (const Rep* r = rep_.get(); r; r = r->cause.get()) {
    if (r->timeout) return true;
  }
  return false;
}

int Err::RpcCode() const {
  for (const Rep* r = rep_.get(); r; r = r->cause.get()) {
    if (r->rpcCode >= 0) return r->rpcCode;
  }
  return -1;
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // The GNU strerror_r may return a static string and leave buf untouched, so the returned pointer
  // is what counts.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  std::string out = s ? s : "unknown error";
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

}  // namespace quovel
