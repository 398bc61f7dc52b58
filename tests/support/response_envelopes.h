// Envelopes as a proxy server sends them to quovel, written out by hand, so
// that tests can send what the generated code would not: any magic (or
// none), any type number (or none), any bytes as the message (or none).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quovel::test {

// A Response with the fields that are given.
std::string RawResponse(std::optional<int64_t> magic, std::optional<int64_t> type,
                        std::optional<std::string> message);
// A PROXY_DATA Response carrying `payload` in a ProxyDataResponse.
std::string DataResponse(std::string_view payload);
// An ERROR Response with an ErrorResponse of the fields that are given.
std::string ErrorAnswer(std::optional<int> code, std::optional<uint32_t> retryAfter,
                        std::optional<std::string> text);
// A NEW_SESSION Response with the client address and (when given) a token.
std::string SessionAnswer(const std::string& host, uint32_t port, std::optional<std::string> token);

}  // namespace quovel::test
