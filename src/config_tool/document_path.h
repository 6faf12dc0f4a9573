// Dotted paths into the configuration document, as the configuration program
// takes them: "openai.base_url", "tools.todo.sqlite_path",
// "tools.mcp.servers.0.url" (a number indexes a list).
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace qm::config_tool {

using OJson = nlohmann::ordered_json;

struct DocumentPath {
  std::vector<std::string> segments;
  std::string text() const;
};

// Segments between dots, none empty; a Config error naming the path otherwise.
Result<DocumentPath> parse_path(std::string_view text);

// The value at the path, or nullptr when the path leads nowhere.
const OJson* find_value(const OJson& document, const DocumentPath& path);

// Puts `value` at the path. Missing (or null) objects on the way are made;
// a list is entered only at an index it has. A Config error names the part
// of the path that could not be entered, and the document stays as it was.
Result<void> assign_value(OJson& document, const DocumentPath& path, OJson value);

// Digits only: the segment names an entry of a list.
bool is_list_index(std::string_view segment);

// "a.b.0" from segments.
std::string join_path(const std::vector<std::string>& segments);

}  // namespace qm::config_tool
