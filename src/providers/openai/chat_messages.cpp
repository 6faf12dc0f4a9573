// Building the request: messages, function tools, the JSON Schema format.
#include <algorithm>

#include "core/text.h"
#include "logging/logging.h"
#include "providers/openai/chat_types.h"
#include "providers/openai/text_util.h"

namespace qm::providers::openai {

namespace {

using nlohmann::json;

// Messages are built directly as JSON, while tool definitions and output schemas first become
// typed values that the request's to_json later lays out in the shape sent. Tools that cannot be
// used are left out instead of failing the request. A schema is never altered to fit strict mode:
// it is only checked, and the result travels with it as a flag. Inputs taken by value or as
// rvalues are moved from, which spares copies of large texts, images and schemas.
constexpr std::string_view kLogTarget = "quillmote_bot::providers::openai";

json default_parameters() {
  return {{"type", "object"}, {"properties", json::object()}, {"additionalProperties", true}};
}

bool valid_tool_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

// Takes both the wrapped form, with the tool under `function`, and the flat one with `name` at the
// top. The description and parameters are moved out of `definition`, so the caller must not read
// it afterwards.
std::optional<FunctionTool> convert_tool(json& definition) {
  if (!definition.is_object()) return std::nullopt;
  const auto type = definition.find("type");
  // Only a string other than "function" rules the definition out; a missing `type`, or one that is
  // not a string, passes.
  if (type != definition.end() && type->is_string() && type->get_ref<const std::string&>() != "function") {
    return std::nullopt;
  }
  const auto wrapped = definition.find("function");
  json& function = wrapped != definition.end() ? *wrapped : definition;
  if (!function.is_object()) return std::nullopt;
  const auto name = function.find("name");
  if (name == function.end() || !name->is_string()) return std::nullopt;
  // Trimmed before the check, so " search " is accepted and sent as "search", while "web search"
  // is skipped with a warning.
  const std::string trimmed(text::trim(name->get_ref<const std::string&>()));
  if (!valid_tool_name(trimmed)) {
    logging::warn(kLogTarget, "Skipping invalid OpenAI function tool name", {{"tool_name", trimmed}});
    return std::nullopt;
  }
  // The open-ended default parameters stay in place unless the definition has an object of its
  // own.
  FunctionTool tool{trimmed, std::nullopt, default_parameters()};
  const auto description = function.find("description");
  if (description != function.end() && description->is_string()) {
    tool.description = std::move(description->get_ref<std::string&>());
  }
  const auto parameters = function.find("parameters");
  if (parameters != function.end() && parameters->is_object()) tool.parameters = std::move(*parameters);
  return tool;
}

// Every object schema reachable through the usual keywords.
bool walk_strict(const json& node) {
  // Lets the keyword loop below pass lists such as `anyOf` and single schemas such as `items` to
  // the same function.
  if (node.is_array()) {
    for (const auto& item : node) {
      if (!walk_strict(item)) return false;
    }
    return true;
  }
  if (!node.is_object()) return true;
  const auto type = node.find("type");
  // A type list counts as well, so ["object", "null"] must meet the same rules as "object".
  const bool typed_object =
      type != node.end() && ((type->is_string() && *type == "object") ||
                             (type->is_array() && std::find(type->begin(), type->end(), "object") != type->end()));
  const auto properties = node.find("properties");
  if (typed_object || properties != node.end()) {
    const auto extra = node.find("additionalProperties");
    // Only a literal false passes: a missing key, true or a nested schema all fail.
    if (extra == node.end() || *extra != false) return false;
    if (properties != node.end()) {
      if (!properties->is_object()) return false;
      const auto required = node.find("required");
      // Each property must also be named in `required`: with properties a and b and required
      // ["a"], the check fails at b. An object without properties needs no `required`.
      for (const auto& [key, sub] : properties->items()) {
        if (required == node.end() || !required->is_array() ||
            std::find(required->begin(), required->end(), key) == required->end()) {
          return false;
        }
        if (!walk_strict(sub)) return false;
      }
    }
  }
  for (const char* key : {"items", "anyOf", "allOf", "oneOf", "prefixItems"}) {
    const auto it = node.find(key);
    if (it != node.end() && !walk_strict(*it)) return false;
  }
  // These map names to schemas, so the values are walked and not the map itself; otherwise a
  // definition named "properties" would be read as the keyword.
  for (const char* key : {"$defs", "definitions"}) {
    const auto it = node.find(key);
    if (it != node.end() && it->is_object()) {
      for (const auto& [name, sub] : it->items()) {
        if (!walk_strict(sub)) return false;
      }
    }
  }
  return true;
}

}  // namespace

Result<std::optional<ChatMessage>> build_system_message(std::string_view text) {
  // Empty text is a success that holds no message, so callers must look inside the optional as
  // well as at the result.
  if (text.empty()) return std::optional<ChatMessage>();
  return std::optional<ChatMessage>(json{{"role", "system"}, {"content", std::string(text)}});
}

Result<ChatMessage> build_user_text_message(std::string_view text) {
  return ChatMessage(json{{"role", "user"}, {"content", std::string(text)}});
}

Result<ChatMessage> build_user_image_message(std::string_view text, std::vector<ImageInput> images,
                                             std::string_view detail) {
  const std::string word = unicode_lower(detail);
  // Any word but "high" and "low", in whatever case, is sent as "auto".
  const char* level = word == "high" ? "high" : word == "low" ? "low" : "auto";
  // The text part comes first and is present even when the text is empty; the images follow in the
  // order given.
  json parts = json::array({{{"type", "text"}, {"text", std::string(text)}}});
  for (auto& image : images) {
    std::string url;
    if (auto* address = std::get_if<ImageInput::Url>(&image.source)) {
      url = std::move(address->url);
    } else {
      url = "data:image/png;base64," + base64_encode(std::get<ImageInput::Bytes>(image.source).bytes);
    }
    parts.push_back({{"type", "image_url"}, {"image_url", {{"url", std::move(url)}, {"detail", level}}}});
  }
  return ChatMessage(json{{"role", "user"}, {"content", std::move(parts)}});
}

// The order is kept, but unusable definitions are dropped, so the result may be shorter than the
// input and positions need not match.
std::vector<FunctionTool> convert_tools(std::vector<nlohmann::json> definitions) {
  std::vector<FunctionTool> tools;
  for (auto& definition : definitions) {
    if (auto tool = convert_tool(definition)) tools.push_back(std::move(*tool));
  }
  return tools;
}

// Works on a copy, which the moving overload may empty, so this request can be serialized again.
nlohmann::json ChatCompletionRequest::to_json() const& { return ChatCompletionRequest(*this).to_json(); }

nlohmann::json ChatCompletionRequest::to_json() && {
  json body = json::object();
  body["model"] = std::move(model);
  body["messages"] = std::move(messages);
  // With no tools the key is left out altogether instead of being sent as an empty list.
  if (!tools.empty()) {
    json list = json::array();
    for (auto& t : tools) {
      json function = json::object();
      function["name"] = std::move(t.name);
      function["parameters"] = std::move(t.parameters);
      if (t.description) function["description"] = std::move(*t.description);
      json entry = json::object();
      entry["type"] = "function";
      entry["function"] = std::move(function);
      list.push_back(std::move(entry));
    }
    body["tools"] = std::move(list);
  }
  if (response_format) {
    json schema = json::object();
    schema["name"] = std::move(response_format->name);
    schema["schema"] = std::move(response_format->schema);
    // Written only when true; a schema that failed the check is sent without the key.
    if (response_format->strict) schema["strict"] = true;
    body["response_format"] = {{"type", "json_schema"}, {"json_schema", std::move(schema)}};
  }
  return body;
}

// The root is held to more than nested schemas are: its type must be exactly "object", so
// ["object", "null"] fails here though walk_strict accepts it further down.
bool meets_strict_mode(const nlohmann::json& schema) {
  if (!schema.is_object()) return false;
  const auto type = schema.find("type");
  if (type == schema.end() || *type != "object") return false;
  return walk_strict(schema);
}

// A string `title` replaces the default name, and the schema is copied unchanged, so the strict
// flag describes exactly what is sent.
ResponseFormat json_schema_format(const nlohmann::json& schema) {
  std::string name = "structured_output";
  if (schema.is_object()) {
    const auto title = schema.find("title");
    if (title != schema.end() && title->is_string()) name = title->get<std::string>();
  }
  return ResponseFormat{std::move(name), schema, meets_strict_mode(schema)};
}

}  // namespace qm::providers::openai
