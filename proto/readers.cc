#include "proto/readers.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/wire_format_lite.h>

#include <optional>

namespace quovel::proto {
namespace {

using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;
using google::protobuf::internal::WireFormatLite;

constexpr int kTypeField = 2;

// The last varint of field 2 among the unknown fields, if any.
std::optional<int> lastUnknownType(const Response& r) {
  const UnknownFieldSet& u = r.unknown_fields();
  std::optional<int> v;
  for (int i = 0; i < u.field_count(); ++i) {
    const UnknownField& f = u.field(i);
    if (f.number() == kTypeField && f.type() == UnknownField::TYPE_VARINT) {
      v = static_cast<int>(static_cast<int32_t>(f.varint()));
    }
  }
  return v;
}

// The last varint occurrence of field 2 in the raw bytes (wire order).
std::optional<int> lastWireType(std::string_view bytes) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  std::optional<int> v;
  while (uint32_t tag = in.ReadTag()) {
    if (WireFormatLite::GetTagFieldNumber(tag) == kTypeField &&
        WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_VARINT) {
      uint64_t x = 0;
      if (!in.ReadVarint64(&x)) break;
      v = static_cast<int>(static_cast<int32_t>(x));
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      break;
    }
  }
  return v;
}

}  // namespace

bool ParseResponse(std::string_view bytes, Response* out) {
  if (!out->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return false;
  // Fast path: nothing set aside, the generated accessor is exact.
  if (out->unknown_fields().empty()) return true;
  std::optional<int> unknown = lastUnknownType(*out);
  if (!unknown) return true;
  if (!out->has_type()) return true;  // only unnamed numbers came
  // Both a named and an unnamed number came: the one last on the wire counts.
  std::optional<int> last = lastWireType(bytes);
  if (last && Response_Type_IsValid(*last)) {
    out->mutable_unknown_fields()->DeleteByNumber(kTypeField);
  } else {
    out->clear_type();
  }
  return true;
}

int GetType(const Response& r) {
  if (r.has_type()) return r.type();
  if (!r.unknown_fields().empty()) {
    if (auto v = lastUnknownType(r)) return *v;
  }
  return Response::ERROR;
}

std::string ResponseTypeText(int type) {
  return Response_Type_IsValid(type) ? Response_Type_Name(static_cast<Response_Type>(type))
                                     : std::to_string(type);
}

std::string RequestTypeText(int type) {
  return Request_Type_IsValid(type) ? Request_Type_Name(static_cast<Request_Type>(type))
                                    : std::to_string(type);
}

std::string ErrorCodeText(int code) {
  return ErrorResponse_Code_IsValid(code)
             ? ErrorResponse_Code_Name(static_cast<ErrorResponse_Code>(code))
             : std::to_string(code);
}

}  // namespace quovel::proto
