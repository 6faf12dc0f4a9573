#include "net/http_client.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "core/text.h"

namespace qm::net {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct List {
  curl_slist* list = nullptr;
  ~List() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

struct Transfer {
  const Request* request = nullptr;
  Response response;
  std::size_t received = 0;
  bool too_large = false;
  bool stopped = false;  // on_body had what it wanted
};

size_t on_data(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  const std::size_t cap = t->request->max_body;
  if (cap != 0 && t->received + len > cap) {
    t->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  t->received += len;
  if (t->request->on_body) {
    if (!t->request->on_body(std::string_view(data, len))) {
      t->stopped = true;
      return 0;
    }
    return len;
  }
  t->response.body.append(data, len);
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* t = static_cast<const Transfer*>(user);
  return t->request->abandoned() ? 1 : 0;
}

std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  // A new status line (an interim 1xx answer came first): start over.
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * n;
  t->response.headers.push_back(
      {text::ascii_lower(line.substr(0, colon)), std::string(trim_line(line.substr(colon + 1)))});
  return size * n;
}

std::string header_line(const Header& h) {
  // libcurl drops "Name:" with nothing after it; "Name;" sends it empty.
  return h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
}

// Clears the options at the end of a request: a kept handle must not point
// at the request's lists and buffers once they are gone.
struct ResetAfter {
  CURL* curl;
  ~ResetAfter() { curl_easy_reset(curl); }
};

// One run of a request on a client: on a new connection when `fresh`, in
// `total` (the request's own limit when none).
struct Attempt {
  bool fresh = false;
  std::optional<std::chrono::milliseconds> total;
  // Set when the request could not be sent whole on a kept connection and
  // nothing came back: the peer had closed it, so it took none of the request.
  bool* kept_lost = nullptr;
};

Outcome run(CURL* curl, const Request& request, const Attempt& attempt = {}) {
  if (curl == nullptr) return Failure{Failure::Stage::Send, "could not create an HTTP client"};
  const std::chrono::milliseconds total = attempt.total.value_or(request.total);
  if (total.count() <= 0) {
    return Failure{Failure::Stage::Send, "Timeout was reached: the time limit is 0 seconds"};
  }
  const ResetAfter reset_after{curl};

  List headers;
  bool has_content_type = false;
  for (const auto& h : request.headers) {
    if (text::ascii_lower(h.name) == "content-type") has_content_type = true;
    if (!headers.add(header_line(h))) return Failure{Failure::Stage::Send, "out of memory"};
  }
  // No 100-continue round trip before large bodies, and no form content type
  // made up for a body sent without one.
  if (!headers.add("Expect:")) return Failure{Failure::Stage::Send, "out of memory"};
  if (request.body && !has_content_type && !headers.add("Content-Type:")) {
    return Failure{Failure::Stage::Send, "out of memory"};
  }
  List pinned;
  for (const auto& entry : request.pinned) {
    if (!pinned.add(entry)) return Failure{Failure::Stage::Send, "out of memory"};
  }

  Transfer t;
  t.request = &request;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  const std::string& method = request.method;
  if (method == "GET" && !request.body) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD" && !request.body) {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (request.body) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    } else if (method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  if (pinned.list != nullptr) curl_easy_setopt(curl, CURLOPT_RESOLVE, pinned.list);
  if (!request.use_env_proxy) curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  if (attempt.fresh) curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, request.protocols.c_str());
  if (request.max_body != 0) {
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  }
  if (request.accept_encoding) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  if (request.abandoned) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    Failure f{Failure::Stage::Read,
              "response body exceeds the limit of " + std::to_string(request.max_body) + " bytes", true};
    return f;
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    Failure f{status > 0 ? Failure::Stage::Read : Failure::Stage::Send, "the request was abandoned"};
    f.abandoned = true;
    return f;
  }
  if (rc != CURLE_OK && !(t.stopped && rc == CURLE_WRITE_ERROR)) {
    if (attempt.kept_lost != nullptr && rc == CURLE_SEND_ERROR && status == 0 && t.received == 0) {
      long connects = -1;
      curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
      *attempt.kept_lost = connects == 0;
    }
    std::string message = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(rc);
    const auto stage = status > 0 ? Failure::Stage::Read : Failure::Stage::Send;
    Failure f{stage, std::move(message)};
    f.unreached = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY;
    return f;
  }
  t.response.status = status;
  char* location = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    t.response.redirect_url = location;
  }
  if (const std::string* type = t.response.header("content-type")) t.response.content_type = *type;
  return std::move(t.response);
}

bool is_token_char(unsigned char c) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kSpecials.find(static_cast<char>(c)) != std::string_view::npos;
}

struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

}  // namespace

const std::string* Response::header(std::string_view name) const {
  const std::string* found = nullptr;
  for (const auto& h : headers) {
    if (h.name == name) found = &h.value;
  }
  return found;
}

// Idle clients, each keeping the connections its last request left open.
// libcurl does not support one connection cache shared by threads at once,
// so a connection is kept inside the client that used it and a client
// serves one session at a time.
struct ConnectionCache::Impl {
  // Beyond this many idle clients, one handed back is closed with its connections.
  static constexpr std::size_t kKept = 16;
  std::mutex mu;
  std::vector<CURL*> idle;  // the most recently used last: likeliest still open

  ~Impl() {
    for (CURL* curl : idle) curl_easy_cleanup(curl);
  }
  CURL* take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* curl = idle.back();
        idle.pop_back();
        return curl;
      }
    }
    return curl_easy_init();
  }
  void give(CURL* curl) {
    if (curl == nullptr) return;
    {
      std::lock_guard lock(mu);
      if (idle.size() < kKept) {
        idle.push_back(curl);
        return;
      }
    }
    curl_easy_cleanup(curl);
  }
};

ConnectionCache::ConnectionCache() : impl_(std::make_unique<Impl>()) { global_init(); }

ConnectionCache::~ConnectionCache() = default;

struct Session::Impl {
  CURL* curl = nullptr;
  std::shared_ptr<ConnectionCache> cache;  // where curl goes back to
};

Session::Session() : Session(nullptr) {}

Session::Session(std::shared_ptr<ConnectionCache> cache) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->cache = std::move(cache);
  impl_->curl = impl_->cache ? impl_->cache->impl_->take() : curl_easy_init();
}

Session::~Session() {
  if (impl_->cache) {
    impl_->cache->impl_->give(impl_->curl);
  } else if (impl_->curl != nullptr) {
    curl_easy_cleanup(impl_->curl);
  }
}

Outcome Session::perform(const Request& request) {
  // A kept connection would skip the pinned resolution, and a pinned entry
  // would stay in the kept client's name cache: pinned requests go on a
  // client of their own.
  if (impl_->cache && !request.pinned.empty()) return net::perform(request);
  // libcurl sends again on a new connection when a kept one fails as the
  // request starts, but not once part of a large body is out: that goes
  // again here, once, in what is left of the time limit.
  const auto started = std::chrono::steady_clock::now();
  bool kept_lost = false;
  Outcome outcome = run(impl_->curl, request, {.kept_lost = &kept_lost});
  if (!kept_lost) return outcome;
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (spent >= request.total) return outcome;
  return run(impl_->curl, request, {.fresh = true, .total = request.total - spent});
}

Outcome perform(const Request& request) {
  Session session;
  return session.perform(request);
}

std::optional<std::string> header_name_problem(std::string_view name) {
  if (name.empty()) return std::string("the name is empty");
  for (const char c : name) {
    if (!is_token_char(static_cast<unsigned char>(c))) return std::string("the name holds a character not allowed in a header name");
  }
  return std::nullopt;
}

std::optional<std::string> header_value_problem(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 32 && c != '\t') || c == 127) return std::string("the value holds a control character");
  }
  return std::nullopt;
}

std::optional<UrlParts> parse_url(std::string_view url) {
  global_init();
  CurlUrl u;
  const std::string text(url);
  if (u.h == nullptr || curl_url_set(u.h, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  parts.scheme = text::ascii_lower(u.get(CURLUPART_SCHEME).value_or(""));
  std::string host = text::ascii_lower(u.get(CURLUPART_HOST).value_or(""));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  parts.host = std::move(host);
  const auto port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (port) {
    try {
      parts.port = static_cast<unsigned>(std::stoul(*port));
    } catch (...) {
      return std::nullopt;
    }
  }
  return parts;
}

std::string status_line(long status) {
  static constexpr struct {
    long code;
    const char* phrase;
  } kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& p : kPhrases) {
    if (p.code == status) return std::to_string(status) + " " + p.phrase;
  }
  return std::to_string(status);
}

}  // namespace qm::net
