// Readers for schema fields whose value the generated accessors cannot give
// as it came off the wire, and the text form of enumeration values.
//
// proto2 files an enumeration number that the enumeration does not name among
// the unknown fields. The proxy may send any number in Response.type, and the
// program must still see it (and print it), so every caller parses a Response
// with ParseResponse and reads its type with GetType.
#pragma once

#include <string>
#include <string_view>

#include "proto/quovel.pb.h"

namespace quovel::proto {

// Parses bytes as a Response. Returns false when they are no valid encoding.
// Afterwards GetType yields the type number that counts by the wire rules
// (the last occurrence wins), whether or not the enumeration names it.
bool ParseResponse(std::string_view bytes, Response* out);

// The Response's type number: the named value when set, else a number the
// enumeration does not name, else 0 (ERROR).
int GetType(const Response& r);

// Text of an enumeration value: its declared name, or its decimal number when
// the enumeration has no name for it.
std::string ResponseTypeText(int type);
std::string RequestTypeText(int type);
std::string ErrorCodeText(int code);

}  // namespace quovel::proto
