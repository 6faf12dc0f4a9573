#include "api_reference/api_reference.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/route_table.h"
#include "daemon/routes.h"

namespace qm::api_reference {

namespace {

using namespace qm::daemon;

using nlohmann::ordered_json;

constexpr std::string_view kRegenerate = "cmake --build build --target api-docs";

// The policy layer's status for the row's path, or 0 when it lets it through.
int policy_status(const RouteRow& row) {
  http::HttpRequest probe;
  probe.method = std::string(row.method);
  probe.path = std::string(row.path);
  const auto refused = enforce_policy_restrictions(probe);
  return refused ? refused->status : 0;
}

// Every record the routes read, each once, in the order the table first
// names it; element records right after the record that holds them.
std::vector<const Schema*> referenced_records() {
  std::vector<const Schema*> out;
  const auto visit = [&out](const Schema* s, const auto& self) -> void {
    if (std::find(out.begin(), out.end(), s) != out.end()) return;
    out.push_back(s);
    for (const Field& f : s->fields) {
      if (f.nested) self(&f.nested(), self);
    }
  };
  for (const RouteRow& row : route_table()) {
    if (row.record) visit(row.record, visit);
  }
  return out;
}

// --- Markdown ----------------------------------------------------------------

std::string anchor(std::string_view name) {
  std::string a(name);
  std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return a;
}

std::string record_link(const Schema& s) { return "[`" + std::string(s.name) + "`](#" + anchor(s.name) + ")"; }

std::string kind_text(const Field& f) {
  switch (f.kind) {
    case Kind::text: return "string";
    case Kind::int64: return "integer (64-bit)";
    case Kind::int32: return "integer (32-bit)";
    case Kind::uint64: return "unsigned integer (64-bit)";
    case Kind::float64: return "number";
    case Kind::flag: return "boolean";
    case Kind::text_list: return "array of strings";
    case Kind::record_list: return "array of " + record_link(f.nested());
    case Kind::record: return record_link(f.nested());
  }
  return "";
}

std::string default_text(const Field& f) {
  if (!f.fallback.empty()) return "`" + f.fallback + "`";
  if (f.defaulted) return "none; the array form may end before it";
  return f.optional ? "none" : "";
}

std::string route_name(const RouteRow& row) { return "`" + std::string(row.method) + " " + std::string(row.path) + "`"; }

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += i + 1 == parts.size() ? " and " : ", ";
    out += parts[i];
  }
  return out;
}

const char* kIntro = R"(The daemon serves one JSON API, by default on 127.0.0.1:7878, over HTTP/1.1
and cleartext HTTP/2.

**Token.** Every route marked "yes" needs the daemon token, sent as
`Authorization: Bearer <token>` or `X-API-Key: <token>`; without it the answer
is 401 `{"error":"Unauthorized"}`. The product policy answers every path under
`/crm/finance/` with 403 before anything else is read.

**Requests.** A POST route reads a JSON body (with `Content-Type:
application/json`), a GET route a query string; routes without a record
ignore both. Keys are matched exactly; keys a record does not name are
skipped, a key given twice is refused. An optional field may be left out (or,
in a body, be `null`); the Default column says what a route that reads the
field then uses, and "none" that it has no fixed value for it (the route goes
without it or works one out). A body may also be a JSON array of the field
values in the order listed here (optional ones as `null`). In a query string a
boolean is exactly `true` or `false`.

**Refusals.** A request that does not fit its record never reaches the route
or the token check; it is answered in plain text: 415 without a JSON content
type, 413 for a body over 2 MiB, 400 for a body that is not JSON or a query
string that does not fit, 422 for JSON that does not fit the record. The
route's own errors are `{"error": "..."}` with their status.
)";

}  // namespace

std::string api_reference_markdown() {
  std::string md = "# HTTP API reference\n\n";
  md += "Written from the daemon's route table and request records by `quillmote-api-reference`;\n";
  md += "regenerate it with `" + std::string(kRegenerate) + "` instead of editing it.\n\n";
  md += kIntro;

  md += "\n## Routes\n\n| Method | Path | Token | Request | Summary |\n|---|---|---|---|---|\n";
  for (const RouteRow& row : route_table()) {
    const int policy = policy_status(row);
    const std::string token = policy ? std::to_string(policy) + " by policy"
                              : row.access == Access::token ? "yes"
                                                            : "no";
    std::string request = "—";
    if (row.record) request = (row.record->source == Source::query ? "query " : "body ") + record_link(*row.record);
    md += "| " + std::string(row.method) + " | `" + std::string(row.path) + "` | " + token + " | " + request + " | " +
          std::string(row.summary) + " |\n";
  }

  md += "\n## Request records\n";
  const auto records = referenced_records();
  for (const Schema* s : records) {
    md += "\n### `" + std::string(s->name) + "`\n\n";
    std::vector<std::string> readers;
    for (const RouteRow& row : route_table()) {
      if (row.record == s) readers.push_back(route_name(row));
    }
    std::vector<std::string> holders;
    for (const Schema* parent : records) {
      for (const Field& f : parent->fields) {
        if (f.nested && &f.nested() == s) holders.push_back("`" + std::string(f.key) + "` of " + record_link(*parent));
      }
    }
    if (!readers.empty()) {
      md += std::string(s->source == Source::query ? "Query string" : "JSON body") + " of " + join(readers) + ".\n";
    }
    if (!holders.empty()) md += "Element of " + join(holders) + ".\n";
    md += "\n| Field | Type | Required | Default |\n|---|---|---|---|\n";
    for (const Field& f : s->fields) {
      md += "| `" + std::string(f.key) + "` | " + kind_text(f) + " | " + (f.optional ? "no" : "yes") + " | " +
            default_text(f) + " |\n";
    }
  }
  return md;
}

// --- OpenAPI -------------------------------------------------------------------

namespace {

std::string schema_ref(const Schema& s) { return "#/components/schemas/" + std::string(s.name); }

ordered_json value_schema(const Field& f) {
  switch (f.kind) {
    case Kind::text: return {{"type", "string"}};
    case Kind::int64: return {{"type", "integer"}, {"format", "int64"}};
    case Kind::int32: return {{"type", "integer"}, {"format", "int32"}};
    case Kind::uint64:
      return {{"type", "integer"}, {"minimum", 0}, {"maximum", std::numeric_limits<std::uint64_t>::max()}};
    case Kind::float64: return {{"type", "number"}};
    case Kind::flag: return {{"type", "boolean"}};
    case Kind::text_list: return {{"type", "array"}, {"items", {{"type", "string"}}}};
    case Kind::record_list: return {{"type", "array"}, {"items", {{"$ref", schema_ref(f.nested())}}}};
    case Kind::record: return {{"$ref", schema_ref(f.nested())}};
  }
  return ordered_json::object();
}

ordered_json with_default(ordered_json schema, const Field& f) {
  if (!f.fallback.empty()) schema["default"] = ordered_json::parse(f.fallback);
  return schema;
}

// In a body an optional field may also be null.
ordered_json body_field_schema(const Field& f) {
  ordered_json schema = value_schema(f);
  if (f.optional) {
    if (schema.contains("type")) {
      schema["type"] = ordered_json::array({schema["type"], "null"});
    } else {
      schema = {{"oneOf", ordered_json::array({schema, {{"type", "null"}}})}};
    }
  }
  return with_default(std::move(schema), f);
}

ordered_json record_schema(const Schema& s) {
  ordered_json properties = ordered_json::object();
  ordered_json required = ordered_json::array();
  for (const Field& f : s.fields) {
    properties[std::string(f.key)] = body_field_schema(f);
    if (!f.optional) required.push_back(f.key);
  }
  ordered_json out = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) out["required"] = std::move(required);
  out["description"] = "Also read as a JSON array of the field values in this order.";
  return out;
}

// The answers every route of a kind shares, by name under components/responses.
ordered_json plain_text(std::string_view description) {
  return {{"description", description}, {"content", {{"text/plain", {{"schema", {{"type", "string"}}}}}}}};
}

ordered_json error_body(std::string_view description) {
  return {{"description", description},
          {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/ErrorResponse"}}}}}}}};
}

ordered_json shared_responses() {
  return {{"QueryRefused", plain_text("The query string does not fit the record.")},
          {"BodyNotJson", plain_text("The body is not JSON.")},
          {"BodyTooLarge", plain_text("The body is over 2 MiB.")},
          {"NotJsonContent", plain_text("The content type is not JSON.")},
          {"BodyRefused", plain_text("The JSON does not fit the record.")},
          {"Unauthorized", error_body("No valid daemon token.")},
          {"RefusedByPolicy", error_body("Refused by the product policy before anything is read.")}};
}

ordered_json response_ref(std::string_view name) { return {{"$ref", "#/components/responses/" + std::string(name)}}; }

ordered_json operation(const RouteRow& row) {
  ordered_json op = {{"summary", row.summary}};
  // The token schemes are the document's default; an open route names none.
  if (row.access == Access::open) op["security"] = ordered_json::array();
  ordered_json responses = {{"200", {{"description", "The route's answer."}}}};
  if (row.record && row.record->source == Source::query) {
    ordered_json parameters = ordered_json::array();
    for (const Field& f : row.record->fields) {
      parameters.push_back({{"name", f.key}, {"in", "query"}, {"required", !f.optional},
                            {"schema", with_default(value_schema(f), f)}});
    }
    op["parameters"] = std::move(parameters);
    responses["400"] = response_ref("QueryRefused");
  } else if (row.record) {
    op["requestBody"] = {{"required", true},
                         {"content", {{"application/json", {{"schema", {{"$ref", schema_ref(*row.record)}}}}}}}};
    responses["400"] = response_ref("BodyNotJson");
    responses["413"] = response_ref("BodyTooLarge");
    responses["415"] = response_ref("NotJsonContent");
    responses["422"] = response_ref("BodyRefused");
  }
  if (row.access == Access::token) responses["401"] = response_ref("Unauthorized");
  if (const int policy = policy_status(row)) responses[std::to_string(policy)] = response_ref("RefusedByPolicy");
  op["responses"] = std::move(responses);
  return op;
}

}  // namespace

std::string api_reference_openapi() {
  ordered_json schemas = {{"ErrorResponse",
                           {{"type", "object"},
                            {"properties", {{"error", {{"type", "string"}}}}},
                            {"required", ordered_json::array({"error"})}}}};
  for (const Schema* s : referenced_records()) {
    if (s->source == Source::body) schemas[std::string(s->name)] = record_schema(*s);
  }
  ordered_json paths = ordered_json::object();
  for (const RouteRow& row : route_table()) {
    std::string method(row.method);
    std::transform(method.begin(), method.end(), method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    paths[std::string(row.path)][method] = operation(row);
  }
  const ordered_json doc = {
      {"openapi", "3.1.0"},
      {"info",
       {{"title", "quillmote-botd HTTP API"},
        {"version", QM_PROJECT_VERSION},
        {"description", "Written from the daemon's route table by quillmote-api-reference; regenerate it with `" +
                            std::string(kRegenerate) + "`."}}},
      {"servers", ordered_json::array({{{"url", "http://127.0.0.1:7878"}}})},
      {"security", ordered_json::array({{{"bearer", ordered_json::array()}}, {{"apiKey", ordered_json::array()}}})},
      {"paths", std::move(paths)},
      {"components",
       {{"securitySchemes",
         {{"bearer", {{"type", "http"}, {"scheme", "bearer"}}},
          {"apiKey", {{"type", "apiKey"}, {"in", "header"}, {"name", "x-api-key"}}}}},
        {"responses", shared_responses()},
        {"schemas", std::move(schemas)}}},
  };
  return doc.dump(2) + "\n";
}

}  // namespace qm::api_reference
