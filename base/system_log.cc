#include "base/system_log.h"

#include <syslog.h>

#include <string>

namespace quovel::log {

void ToSystemLog(const char* ident, std::string_view msg) {
  // The C library connects on the first line (close-on-exec) and keeps
  // the connection; without a daemon the line is dropped.
  ::openlog(ident, LOG_PID, LOG_USER);
  std::string text(msg);
  ::syslog(LOG_USER | LOG_NOTICE, "%s", text.c_str());
}

}  // namespace quovel::log
