/*
 * Turns a source string into markdown text, with an absent or blank source giving no value instead
 * of an error. An http(s) address goes through a loop of single GETs in which redirects are taken
 * by hand, so each new address passes the same check as the first before it is requested. The
 * first address fixes the scheme for the whole chain. A body that is not valid UTF-8 is converted,
 * and fetch messages name addresses through the display form, which drops user-info, query and
 * fragment.
 */
#include "services/agent/markdown_loader.h"

#include <memory>
#include <mutex>

#include "core/text.h"
#include "logging/logging.h"
#include "net/http_client.h"
#include "providers/openai/http_transport.h"

namespace qm::services::agent {
namespace {

// The source lines read as the assembly's, whichever caller fetches.
constexpr std::string_view kSourceLogTarget = "quillmote_bot::factories::agent_factory";

bool starts_with_scheme(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

bool is_loopback_host(std::string host) {
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost" || host == "::1") return true;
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
  const auto parts = net::parse_url(url);
  if (!parts) return Error::config("Invalid markdown URL '" + std::string(display) + "'");
  const std::string& scheme = parts->scheme;
  const std::string& host = parts->host;
  if (scheme == "https") return scheme;
  if (scheme == "http" && is_loopback_host(host)) return scheme;
  return Error::config("Refusing markdown URL '" + std::string(display) +
                       "': only https is allowed (plain http only for a loopback host)");
}

struct Fetched {
  long status = 0;
  std::string body;
  std::optional<std::string> location;  // of a redirect
};

// One GET without following redirects. The error is the client's text.
Result<Fetched> get_once(const std::string& url, const std::string& scheme, const MarkdownFetchLimits& limits) {
  net::Request request;
  request.url = url;
  request.protocols = scheme;
  // Set anew on each request, so every hop starts with the full time and size limits instead of
  // sharing one allowance across the chain.
  request.connect = limits.connect;
  request.total = limits.total;
  request.max_body = limits.max_bytes;
  auto outcome = net::perform(request);
  if (auto* failure = std::get_if<net::Failure>(&outcome)) return Error::config(std::move(failure->message));
  auto& response = std::get<net::Response>(outcome);
  Fetched out;
  out.status = response.status;
  // A 3xx answer without a target leaves location empty, and fetch then reports it as a failed
  // HTTP status.
  if (out.status >= 300 && out.status < 400 && !response.redirect_url.empty()) out.location = response.redirect_url;
  out.body = std::move(response.body);
  return out;
}

Result<std::string> fetch(const std::string& start, const MarkdownFetchLimits& limits) {
  const std::string start_display = url_for_display(start);
  logging::info(kSourceLogTarget, "Fetching markdown from URL: " + start_display);
  const std::string scheme = QM_TRY(check_address(start, start_display));
  std::string url = start;
  // Counts redirects already followed; the loop needs no condition because each pass returns or
  // moves to a new address. With a limit of 10, redirects at hops 0 to 9 are followed and the next
  // one is refused, so at most 11 requests are made.
  for (int hops = 0;; ++hops) {
    auto got = get_once(url, scheme, limits);
    if (!got.ok()) {
      logging::error(kSourceLogTarget, "HTTP request to " + start_display + " failed: " + got.error().message());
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
      // Stricter than the address check alone: a step from https to http on a loopback host would
      // pass that check but is refused here, as is one from http to https.
      if (*next_scheme != scheme) {
        return Error::config("Refusing redirect from " + start_display + " to another scheme: " + next_display);
      }
      // Copied because f refers into got, which is destroyed at the end of this pass.
      url = *f.location;
      continue;
    }
    if (f.status < 200 || f.status > 299) {
      const std::string status = providers::openai::status_line(f.status);
      logging::error(kSourceLogTarget, "HTTP " + status + " from " + start_display);
      return Error::config("Failed to fetch markdown from " + start_display + " (HTTP " + status + ")");
    }
    logging::info(kSourceLogTarget, "Fetched " + std::to_string(f.body.size()) + " bytes from " + start_display);
    if (!text::is_valid_utf8(f.body)) return text::to_utf8_lossy(f.body);
    return std::move(f.body);
  }
}

}  // namespace

// With "u:p@h/a@b?k" after the scheme, the authority is "u:p@h"; dropping it up to the "@" leaves
// "h/a@b?k", and the final cut gives "h/a@b". Text without "://" only loses its query and
// fragment.
std::string url_for_display(std::string_view url) {
  std::string_view rest = url;
  std::string out;
  if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    out = std::string(url.substr(0, scheme_end + 3));
    rest = url.substr(scheme_end + 3);
    const auto authority_end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authority_end);
    // Searched within the authority, so an "@" in the path stays; the last one counts, so a
    // password that itself contains "@" is removed whole.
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
  std::string body = QM_TRY(fetch(std::string(trimmed), limits));
  return std::optional<std::string>(std::move(body));
}

}  // namespace qm::services::agent
