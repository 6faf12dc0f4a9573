/*
 * Sends a burst of identical bodiless requests over one H2Client and gathers the answers. All
 * streams are opened first, then one run_until() drives them together, and the results are copied
 * out in the order of opening.
 */
#include "support/h2c_client.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <utility>

#include "support/h2_client.h"

namespace qm::test {

std::vector<Reply> h2c_requests(int port, const std::string& method, const std::string& path,
                                const std::vector<std::string>& headers, std::size_t count,
                                std::chrono::milliseconds limit) {
  std::vector<Reply> replies(count);
  // Names as HTTP/2 wants them, lower case.
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& h : headers) {
    // Splits at the first colon, so "X-Id: a:b" gives "x-id" and "a:b". Without a colon the whole
    // text is the name and the value is empty.
    const auto colon = h.find(':');
    std::string name = h.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
    std::string value = colon == std::string::npos ? std::string() : h.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    fields.emplace_back(std::move(name), std::move(value));
  }
  H2Client client(port);
  std::vector<std::int32_t> ids;
  for (std::size_t i = 0; i < count; ++i) ids.push_back(client.open(method, path, fields, nullptr, true));
  client.run_until(
      [&] {
        // Streams that failed to open count as done; looking up -1 would throw.
        return std::all_of(ids.begin(), ids.end(), [&](std::int32_t id) { return id <= 0 || client.stream(id).closed; });
      },
      limit);
  for (std::size_t i = 0; i < count; ++i) {
    if (ids[i] <= 0) continue;
    const H2Client::Stream& s = client.stream(ids[i]);
    Reply& r = replies[i];
    // Headers and body are copied even from a partial answer.
    r.headers = s.headers;
    r.body = s.answer;
    // A stream reset, or one not seen to end, counts as unanswered.
    if (s.closed && s.close_code == 0) r.status = s.status;
  }
  return replies;
}

}  // namespace qm::test
