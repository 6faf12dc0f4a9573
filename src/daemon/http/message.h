// Requests and answers as the router and the handlers see them, free of any
// HTTP library: the server (HTTP/1.1 or h2c) fills an HttpRequest and writes
// back the HttpResponse, or streams its event source.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::daemon::http {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // The first value of the field, if present.
  std::optional<std::string_view> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the target without the query string
  std::string query;   // after "?", or empty
  Headers headers;
  std::string body;
};

// A server-sent-event source. The server asks for chunks without blocking and
// registers a wake-up when there is nothing yet.
class EventStream {
 public:
  struct Poll {
    enum class State { chunk, empty, end } state = State::empty;
    std::string text;  // wire text of one or more events ("data: ...\n\n")
  };
  virtual ~EventStream() = default;
  virtual Poll poll() = 0;
  // Calls `wake` once when poll may have something new (possibly at once).
  virtual void on_ready(std::function<void()> wake) = 0;
  // The text of the last chunk has been written out whole.
  virtual void written() {}
  // Where the text the stream holds unwritten is counted, from the moment it
  // is made until written() (or the stream goes): `take` is false when there
  // is no room, `give` hands bytes back; both may be called from any thread.
  // Set by the server before the first poll. False: the source counts
  // nothing itself, and the server counts each chunk from poll to written().
  struct Charge {
    std::function<bool(std::size_t)> take;
    std::function<void(std::size_t)> give;
  };
  virtual bool charge_to(Charge) { return false; }
};

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kEventStreamContentType = "text/event-stream";

struct HttpResponse {
  int status = 200;
  std::string content_type;  // empty: no content-type field
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<EventStream> stream;  // set: body is streamed from it

  static HttpResponse json(int status, std::string body) {
    return {status, std::string(kJsonContentType), std::move(body), {}, nullptr};
  }
  static HttpResponse text(int status, std::string body, std::string_view content_type) {
    return {status, std::string(content_type), std::move(body), {}, nullptr};
  }
  // status 200, "text/event-stream", "cache-control: no-cache".
  static HttpResponse event_stream(std::shared_ptr<EventStream> source) {
    HttpResponse r{200, std::string(kEventStreamContentType), {}, {{"cache-control", "no-cache"}}, std::move(source)};
    return r;
  }
};

// One server-sent event's wire text: optional "event:" line, one "data:"
// line per line of `data`, and the blank line that ends it.
std::string sse_event(std::string_view data, std::string_view event_name = {});

}  // namespace qm::daemon::http
