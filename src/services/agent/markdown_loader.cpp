#include "services/agent/markdown_loader.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "core/text.h"
#include "logging/logging.h"
#include "providers/openai/http_transport.h"

namespace qm::services::agent {
namespace {

constexpr std::string_view kLogTarget = "quillmote_bot::services::agent";

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool starts_with_scheme(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

bool is_loopback_host(std::string host) {
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted form.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// The scheme of an address the loader may fetch, else the refusal message.
Result<std::string> check_address(const std::string& url, std::string_view display) {
  CurlUrl u;
  if (u.h == nullptr || curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return Error::config("Invalid markdown URL '" + std::string(display) + "'");
  }
  const std::string scheme = u.get(CURLUPART_SCHEME).value_or("");
  const std::string host = u.get(CURLUPART_HOST).value_or("");
  if (scheme == "https") return scheme;
  if (scheme == "http" && is_loopback_host(host)) return scheme;
  return Error::config("Refusing markdown URL '" + std::string(display) +
                       "': only https is allowed (plain http only for a loopback host)");
}

struct Body {
  std::string data;
  std::size_t cap = 0;
  bool over_cap = false;
};

size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t len = size * n;
  if (body->data.size() + len > body->cap) {
    body->over_cap = true;
    return 0;  // ends the transfer with a write error
  }
  body->data.append(data, len);
  return len;
}

struct Fetched {
  long status = 0;
  std::string body;
  std::optional<std::string> location;  // of a redirect
};

// One GET without following redirects. The error is the client's text.
Result<Fetched> get_once(const std::string& url, const std::string& scheme, const MarkdownFetchLimits& limits) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Error::config("failed to create HTTP client");
  char errbuf[CURL_ERROR_SIZE] = {0};
  Body body;
  body.cap = limits.max_bytes;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, scheme.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(c);
  if (body.over_cap || rc == CURLE_FILESIZE_EXCEEDED) {
    return Error::config("response body exceeds the limit of " + std::to_string(limits.max_bytes) + " bytes");
  }
  if (rc != CURLE_OK) return Error::config(errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc));
  Fetched out;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  char* location = nullptr;
  if (out.status >= 300 && out.status < 400 && curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
      location != nullptr) {
    out.location = std::string(location);
  }
  out.body = std::move(body.data);
  return out;
}

Result<std::string> fetch(const std::string& start, const MarkdownFetchLimits& limits) {
  const std::string start_display = url_for_display(start);
  logging::info(kLogTarget, "Fetching markdown from URL: " + start_display);
  const std::string scheme = QM_TRY(check_address(start, start_display));
  std::string url = start;
  for (int hops = 0;; ++hops) {
    auto got = get_once(url, scheme, limits);
    if (!got.ok()) {
      logging::error(kLogTarget, "HTTP request to " + start_display + " failed: " + got.error().message());
      return std::move(got).error();
    }
    Fetched& f = got.value();
    if (f.location) {
      if (hops >= limits.max_redirects) {
        return Error::config("too many redirects fetching markdown from " + start_display);
      }
      const std::string next_display = url_for_display(*f.location);
      auto next_scheme = check_address(*f.location, next_display);
      if (!next_scheme.ok()) return std::move(next_scheme).error();
      if (*next_scheme != scheme) {
        return Error::config("Refusing redirect from " + start_display + " to another scheme: " + next_display);
      }
      url = *f.location;
      continue;
    }
    if (f.status < 200 || f.status > 299) {
      logging::error(kLogTarget, "HTTP " + std::to_string(f.status) + " from " + start_display);
      return Error::config("Failed to fetch markdown from " + start_display + " (HTTP " +
                           providers::openai::status_line(f.status) + ")");
    }
    logging::info(kLogTarget, "Fetched " + std::to_string(f.body.size()) + " bytes from " + start_display);
    if (!text::is_valid_utf8(f.body)) return text::to_utf8_lossy(f.body);
    return std::move(f.body);
  }
}

}  // namespace

std::string url_for_display(std::string_view url) {
  std::string_view rest = url;
  std::string out;
  if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    out = std::string(url.substr(0, scheme_end + 3));
    rest = url.substr(scheme_end + 3);
    const auto authority_end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authority_end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  }
  out += rest.substr(0, rest.find_first_of("?#"));
  return out;
}

Result<std::optional<std::string>> load_markdown_source(std::optional<std::string_view> source,
                                                        const MarkdownFetchLimits& limits) {
  if (!source) return std::optional<std::string>{};
  const std::string_view trimmed = text::trim(*source);
  if (trimmed.empty()) return std::optional<std::string>{};
  if (!starts_with_scheme(trimmed)) {
    return Error::config("Unsupported markdown source '" + std::string(trimmed) +
                         "': only http(s) URLs are allowed");
  }
  global_init();
  std::string body = QM_TRY(fetch(std::string(trimmed), limits));
  return std::optional<std::string>(std::move(body));
}

}  // namespace qm::services::agent
