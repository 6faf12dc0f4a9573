// Where the agent's prompt or heartbeat text comes from: an address fetched
// when the agent is assembled, or the text itself held in the document.
#pragma once
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace qm::config {

struct MarkdownSource {
  struct Url {
    std::string url;
    bool operator==(const Url&) const = default;
  };
  struct Database {
    std::string markdown;
    bool operator==(const Database&) const = default;
  };
  std::variant<Url, Database> value;

  static MarkdownSource url(std::string u) { return {Url{std::move(u)}}; }
  static MarkdownSource database(std::string md) { return {Database{std::move(md)}}; }
  bool is_url() const { return std::holds_alternative<Url>(value); }
  // The address or the inline text.
  const std::string& text() const;

  // A string (an http(s) address, else a file path whose text is read; an
  // unreadable file gives an empty text) or an object with `type`, `url` or
  // `markdown`. Fails with the reader's message as a Config error.
  static Result<MarkdownSource> from_json_value(const nlohmann::json& v);
  // {"type":"url","url":..} or {"type":"database","markdown":..}.
  nlohmann::ordered_json to_json() const;
  // Url { url: "..." } / Database { markdown: "..." }
  std::string debug() const;

  bool operator==(const MarkdownSource&) const = default;
};

// The built-in texts, freshly built on each call.
MarkdownSource default_prompt_source();
MarkdownSource default_heartbeat_source();

// Readers of the document's `prompt_source` and `heartbeat_source`: null
// gives the built-in source.
Result<MarkdownSource> deserialize_prompt_source(const nlohmann::json& v);
Result<MarkdownSource> deserialize_heartbeat_source(const nlohmann::json& v);

}  // namespace qm::config
