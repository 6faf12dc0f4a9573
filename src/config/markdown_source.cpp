/*
 * Builds a prompt or heartbeat source from JSON and writes it back as JSON or debug text. A plain
 * string is sorted into address or file path, with the file read at once, so a path does not
 * survive into the stored value. An object is taken as it stands and opens no file. The two
 * deserialize functions add a built-in text for null, which from_json_value itself refuses.
 */
#include "config/markdown_source.h"


#include "config/builtin_texts.h"
#include "core/file_read.h"
#include "core/text.h"

namespace qm::config {
namespace {

// The whole file as UTF-8 text; empty when it cannot be read (a FIFO or a
// device is never waited on).
std::string read_text_file(const std::string& path) {
  if (path.empty()) return {};
  // 64 * 2^20 = 67,108,864 bytes, passed to the reader as its size limit.
  constexpr std::size_t kMaxBytes = 64u << 20;
  auto read = file_read::read_regular_file(path, kMaxBytes);
  // The result wraps a second layer that may also be empty, so both tests must come before the
  // double dereference.
  if (!read || !*read || !text::is_valid_utf8(**read)) return {};
  return std::move(**read);
}

// Only these five characters are escaped; other bytes are copied, which keeps multi-byte UTF-8
// intact.
std::string escape_debug(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace

const std::string& MarkdownSource::text() const {
  if (const auto* u = std::get_if<Url>(&value)) return u->url;
  return std::get<Database>(value).markdown;
}

Result<MarkdownSource> MarkdownSource::from_json_value(const nlohmann::json& v) {
  if (v.is_null()) return Error::config("markdown source cannot be null");
  if (v.is_string()) {
    const std::string trimmed(text::trim(v.get_ref<const std::string&>()));
    // The prefix test is case-sensitive, and whatever fails it is treated as a path.
    if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) return url(trimmed);
    return database(read_text_file(trimmed));
  }
  if (v.is_object()) {
    // Gives null for a missing key and for a non-string value alike, so `{"type": 5, "url": "x"}`
    // is read as if it had no type. The pointer refers into v.
    auto str = [&v](const char* key) -> const std::string* {
      auto it = v.find(key);
      return it != v.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    if (const std::string* type = str("type")) {
      if (*type == "database") {
        const std::string* md = str("markdown");
        return database(md ? *md : std::string());
      }
      if (*type == "url") {
        const std::string* u = str("url");
        if (!u) return Error::config("url source requires `url`");
        return url(*u);
      }
      return Error::config("unsupported markdown source type: " + *type);
    }
    // Without a type, `url` wins when both keys are present.
    if (const std::string* u = str("url")) return url(*u);
    if (const std::string* md = str("markdown")) return database(*md);
    return Error::config("markdown source object must include `type` or (`url`/`markdown`)");
  }
  // The replace handler keeps dump from throwing on invalid UTF-8 while the message is being
  // built.
  return Error::config("invalid markdown source: " + v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The type is written in both cases, so reading the output back takes the explicit branch and
// never mistakes inline text for a path.
nlohmann::ordered_json MarkdownSource::to_json() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  if (const auto* u = std::get_if<Url>(&value)) {
    o["type"] = "url";
    o["url"] = u->url;
  } else {
    o["type"] = "database";
    o["markdown"] = std::get<Database>(value).markdown;
  }
  return o;
}

std::string MarkdownSource::debug() const {
  if (const auto* u = std::get_if<Url>(&value)) return "Url { url: " + escape_debug(u->url) + " }";
  return "Database { markdown: " + escape_debug(std::get<Database>(value).markdown) + " }";
}

MarkdownSource default_prompt_source() { return MarkdownSource::database(std::string(builtin::kPromptMarkdown)); }

MarkdownSource default_heartbeat_source() {
  return MarkdownSource::database(std::string(builtin::kHeartbeatMarkdown));
}

Result<MarkdownSource> deserialize_prompt_source(const nlohmann::json& v) {
  if (v.is_null()) return default_prompt_source();
  return MarkdownSource::from_json_value(v);
}

Result<MarkdownSource> deserialize_heartbeat_source(const nlohmann::json& v) {
  if (v.is_null()) return default_heartbeat_source();
  return MarkdownSource::from_json_value(v);
}

}  // namespace qm::config
