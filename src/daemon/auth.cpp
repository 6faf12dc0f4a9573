/*
 * Decides from a request's headers whether the caller holds the daemon token. authorize takes the
 * token from either header field, trims it and compares it with the expected one; nullopt lets the
 * request go on, a response ends it. token_head_check wraps the same decision as a policy over the
 * request head.
 */
#include "daemon/auth.h"

#include "core/text.h"
#include "daemon/responses.h"
#include "daemon/route_guard.h"

namespace qm::daemon {

namespace {

// A value with a byte outside tab and printable ASCII counts as absent.
std::string_view printable_or_empty(std::optional<std::string_view> value) {
  if (!value) return {};
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  }
  return *value;
}

}  // namespace

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Unequal lengths end here; for equal ones the loop visits each byte and ORs the differences
  // together, so an early mismatch takes as long as a late one.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<http::HttpResponse> authorize(const http::Headers& headers, std::string_view expected_token) {
  const std::string_view expected = text::trim(expected_token);
  if (!expected.empty()) {
    const std::string_view auth = printable_or_empty(headers.get("authorization"));
    constexpr std::string_view kBearer = "Bearer ";
    // The prefix match is exact: "bearer abc" leaves this view empty, and an empty view never
    // counts as a match.
    const std::string_view bearer =
        auth.size() >= kBearer.size() && auth.substr(0, kBearer.size()) == kBearer ? text::trim(auth.substr(kBearer.size()))
                                                                                   : std::string_view{};
    const std::string_view api_key = text::trim(printable_or_empty(headers.get("x-api-key")));
    // Both are compared so the time does not tell which field carried it.
    const bool by_bearer = !bearer.empty() && constant_time_equal(bearer, expected);
    const bool by_key = !api_key.empty() && constant_time_equal(api_key, expected);
    if (by_bearer || by_key) return std::nullopt;
  }
  return error_response(401, "Unauthorized");
}

http::Policy token_head_check(std::string token) {
  return [token = std::move(token)](const http::HttpRequest& head) { return authorize(head.headers, token); };
}

}  // namespace qm::daemon
