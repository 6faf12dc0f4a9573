/*
 * Splits on is_url(): inline markdown is returned without any fetch, while an address goes to the
 * markdown loader, whose errors reach the caller.
 */
#include "factories/markdown_content.h"

#include "services/agent/markdown_loader.h"

namespace qm::factories {

Result<std::optional<std::string>> load_markdown_content(const config::MarkdownSource& source) {
  if (!source.is_url()) return std::optional<std::string>(source.text());
  return services::agent::load_markdown_source(std::string_view(source.text()));
}

std::string source_log_form(const config::MarkdownSource& source) {
  // Twelve bytes of inline text give "Database { markdown: <12 bytes> }".
  if (!source.is_url()) return "Database { markdown: <" + std::to_string(source.text().size()) + " bytes> }";
  return "Url { url: \"" + services::agent::url_for_display(source.text()) + "\" }";
}

}  // namespace qm::factories
