// Blocking HTTP POSTs for the model service, over libcurl (kept out of this
// header). Every request has finite connect and total time limits, so a hung
// service ends as a failed send instead of holding its caller forever, and a
// bounded reply body, so an endless one ends as a failed read.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm::net {
class ConnectionCache;
}

namespace qm::providers::openai {

// A reply body longer than this fails as a read failure: the model service's
// JSON replies hold one reply text, tool call or embedding each.
inline constexpr std::size_t kReplyBodyLimit = std::size_t{4} << 20;

struct HttpLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{300'000};
  std::size_t max_body = kReplyBodyLimit;
};

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Send: nothing usable came back (connection, TLS, DNS, time limit before
// the status line). Read: the status came but the body could not be read.
struct HttpFailure {
  enum class Stage { Send, Read };
  Stage stage = Stage::Send;
  std::string message;
  bool unreached = false;  // no connection could be made to the service
  bool abandoned = false;  // dropped: the work it was for was given up
};

// What a failure to reach the service adds to its error: where it was
// looked for and the setting that says so.
std::string unreached_hint(std::string_view base_url, std::string_view setting);

using HttpOutcome = std::variant<HttpResponse, HttpFailure>;

// One connection-keeping client; not for use from two threads at once. With
// a cache, connections are kept there between sessions (net::ConnectionCache).
class HttpSession {
 public:
  explicit HttpSession(HttpLimits limits, std::shared_ptr<net::ConnectionCache> cache = nullptr);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  HttpOutcome post(const std::string& url, const std::vector<HttpHeader>& headers, std::string_view body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "400 Bad Request"; the number alone when the code has no standard phrase.
std::string status_line(long status);

}  // namespace qm::providers::openai
