// The one error type of the program. An Err is either empty (no error) or
// holds a message, an optional cause (the error it wraps) and optionally the
// system error number and gRPC status code of the failure it reports.
//
// An Err that is returned must be looked at: the class is [[nodiscard]].
// Where a failure is of no consequence, the caller says so with Ignore()
// and a comment on why.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace quovel {

class [[nodiscard]] Err {
 public:
  Err() = default;  // no error

  // A plain error with this message.
  static Err New(std::string text);
  // A system failure: the message and the system error number behind it.
  static Err Sys(int errnum, std::string text);
  // An expired deadline (a read that timed out).
  static Err Timeout(std::string text);
  // An error whose message is lead + cause's message and whose cause is
  // `cause` (the "%w" form). `lead` usually ends in ": ".
  static Err Wrap(std::string lead, const Err& cause);
  // An RPC failure with its gRPC status code.
  static Err Rpc(int code, std::string text);

  explicit operator bool() const { return rep_ != nullptr; }

  // The message; empty for no error.
  const std::string& Text() const;
  // The wrapped error, or an empty Err.
  Err Cause() const;
  // This error's own system error number, 0 when it has none.
  int Errno() const;
  // Whether this error, or any error it wraps, carries `errnum`.
  bool HasErrno(int errnum) const;
  // Whether this error (or one it wraps) is an expired deadline.
  bool IsTimeout() const;
  // The gRPC status code carried by this error or one it wraps, or -1.
  int RpcCode() const;

  // Drops this error on purpose (see the top of this file).
  void Ignore() const {}

 private:
  struct Rep;
  explicit Err(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// Text of a system error number in the usual lower-case form
// ("connection refused").
std::string ErrnoText(int errnum);

}  // namespace quovel
