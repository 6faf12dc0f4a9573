// A prompt or heartbeat source turned into text: inline markdown as written,
// an address through the guarded fetch of the agent's markdown loader.
#pragma once
#include <optional>
#include <string>

#include "config/markdown_source.h"
#include "core/error.h"

namespace qm::factories {

// Inline markdown always yields its text (an empty one too); an address
// yields the fetched body, or none when it is blank.
Result<std::optional<std::string>> load_markdown_content(const config::MarkdownSource& source);

// Url { url: "<address without user-info, query or fragment>" }, or
// Database { markdown: <n bytes> }: never the inline text itself.
std::string source_log_form(const config::MarkdownSource& source);

}  // namespace qm::factories
