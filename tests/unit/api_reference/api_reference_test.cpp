// The committed route reference (docs/api.md, docs/openapi.json) against the
// route table, the request records and the answer records: the files are what
// the table writes today; read back on their own, they name every row, every
// field and every answer; and the OpenAPI document holds together.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api_reference/api_reference.h"
#include "daemon/responses.h"
#include "daemon/route_table.h"

namespace {

using json = nlohmann::ordered_json;  // fields keep their order
using qm::daemon::Access;
using qm::daemon::AnswerForm;
using qm::daemon::AnswerMember;
using qm::daemon::AnswerRecord;
using qm::daemon::Field;
using qm::daemon::RouteRow;
using qm::daemon::Schema;
using qm::daemon::Source;

constexpr const char* kRegenerate = "regenerate it with: cmake --build build --target api-docs";

std::string committed(const std::string& name) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/docs/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first line where the two texts part, for the failure message.
std::string first_difference(const std::string& want, const std::string& have) {
  std::istringstream a(want), b(have);
  std::string la, lb;
  for (int line = 1;; ++line) {
    const bool more_a = static_cast<bool>(std::getline(a, la));
    const bool more_b = static_cast<bool>(std::getline(b, lb));
    if (!more_a && !more_b) return "";
    if (!more_a || !more_b || la != lb) {
      return "line " + std::to_string(line) + ": the table writes \"" + (more_a ? la : "<end>") +
             "\", the file has \"" + (more_b ? lb : "<end>") + "\"";
    }
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

TEST(ApiReference, CommittedFilesAreWhatTheTableWrites) {
  const struct {
    const char* name;
    std::string written;
  } files[] = {{"api.md", qm::api_reference::api_reference_markdown()},
               {"openapi.json", qm::api_reference::api_reference_openapi()}};
  for (const auto& f : files) {
    const std::string text = committed(f.name);
    EXPECT_TRUE(text == f.written) << "docs/" << f.name << " does not match the route table and the request records ("
                                   << first_difference(f.written, text) << "); " << kRegenerate;
  }
}

// Fields in order with their required flags, as the OpenAPI document gives them.
void expect_fields(const Schema& record, const json& schemas, const json& properties_or_parameters, bool query) {
  std::vector<std::pair<std::string, bool>> listed;
  if (query) {
    for (const json& p : properties_or_parameters) listed.emplace_back(p.value("name", ""), p.value("required", false));
  } else {
    const json& schema = schemas.at(std::string(record.name));
    const json required = schema.value("required", json::array());
    for (const auto& [key, value] : schema.at("properties").items()) {
      listed.emplace_back(key, std::find(required.begin(), required.end(), key) != required.end());
    }
  }
  ASSERT_EQ(listed.size(), record.fields.size()) << record.name;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].first, record.fields[i].key) << record.name;
    EXPECT_EQ(listed[i].second, !record.fields[i].optional) << record.name << "." << record.fields[i].key;
    if (!query && record.fields[i].nested) expect_fields(record.fields[i].nested(), schemas, {}, false);
  }
}

TEST(ApiReference, TheOpenApiDocumentNamesEveryRowAndField) {
  const json doc = json::parse(committed("openapi.json"), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << "docs/openapi.json is not JSON; " << kRegenerate;
  const json& paths = doc.at("paths");
  const json& schemas = doc.at("components").at("schemas");
  std::size_t operations = 0;
  for (const auto& [path, methods] : paths.items()) operations += methods.size();
  EXPECT_EQ(operations, qm::daemon::route_table().size()) << kRegenerate;

  for (const RouteRow& row : qm::daemon::route_table()) {
    SCOPED_TRACE(std::string(row.method) + " " + std::string(row.path));
    const std::string path(row.path);
    ASSERT_TRUE(paths.contains(path) && paths[path].contains(lower(row.method))) << kRegenerate;
    const json& op = paths[path][lower(row.method)];
    EXPECT_EQ(op.contains("security") && op["security"].empty(), row.access == Access::open);
    EXPECT_EQ(op.at("responses").contains("401"), row.access == Access::token);
    if (!row.record) {
      EXPECT_FALSE(op.contains("parameters") || op.contains("requestBody"));
    } else if (row.record->source == Source::query) {
      expect_fields(*row.record, schemas, op.at("parameters"), true);
    } else {
      EXPECT_EQ(op["requestBody"]["content"]["application/json"]["schema"]["$ref"],
                "#/components/schemas/" + std::string(row.record->name));
      expect_fields(*row.record, schemas, {}, false);
    }
  }
}

// A row without its answer record, as a new route would have it while the
// answer column is left empty.
bool answers_a_record(const RouteRow& row) {
  return row.answer.form == AnswerForm::text_stream || (row.answer.record && !row.answer.record().members.empty());
}

TEST(ApiReference, EveryRowNamesTheRecordItAnswers) {
  for (const RouteRow& row : qm::daemon::route_table()) {
    EXPECT_TRUE(answers_a_record(row)) << row.method << " " << row.path << " names no answer record";
    EXPECT_EQ(row.answer.also_status != 0, row.answer.also_record != nullptr) << row.method << " " << row.path;
  }
  qm::daemon::RouteRow bare = qm::daemon::route_table()[0];
  bare.answer = {};
  EXPECT_FALSE(answers_a_record(bare));
}

// What the document says a status of an operation answers, by media type.
const json& response_of(const json& doc, const json& op, const std::string& status) {
  const json& r = op.at("responses").at(status);
  if (!r.contains("$ref")) return r;
  const std::string ref = r["$ref"];
  return doc.at("components").at("responses").at(ref.substr(ref.rfind('/') + 1));
}

// Each schema a media type of a response allows (one, or the anyOf list).
std::vector<json> schemas_of(const json& response, const std::string& media) {
  if (!response.contains("content") || !response["content"].contains(media)) return {};
  const json& schema = response["content"][media].at("schema");
  if (schema.contains("anyOf")) return {schema["anyOf"].begin(), schema["anyOf"].end()};
  return {schema};
}

std::string ref_to(const AnswerRecord& r) { return "#/components/schemas/" + r.name; }
std::vector<json> only_ref(const AnswerRecord& r) { return {json{{"$ref", ref_to(r)}}}; }

// The answer record as the document gives it: its members in order, each
// required unless it is left out when absent, and no other member.
void expect_answer_schema(const AnswerRecord& record, const json& schemas) {
  SCOPED_TRACE(record.name);
  ASSERT_TRUE(schemas.contains(record.name));
  const json& schema = schemas[record.name];
  EXPECT_EQ(schema.value("additionalProperties", true), false);
  const json required = schema.value("required", json::array());
  std::vector<std::string> keys;
  for (const auto& [key, value] : schema.at("properties").items()) keys.push_back(key);
  ASSERT_EQ(keys.size(), record.members.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const AnswerMember& m = record.members[i];
    EXPECT_EQ(keys[i], m.key);
    EXPECT_EQ(std::find(required.begin(), required.end(), keys[i]) != required.end(), !m.omitted_when_absent) << m.key;
  }
}

TEST(ApiReference, TheOpenApiDocumentGivesEveryRowItsAnswerAndErrors) {
  const json doc = json::parse(committed("openapi.json"), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << kRegenerate;
  const json& schemas = doc.at("components").at("schemas");
  const std::string error_ref = ref_to(qm::daemon::answer_record<qm::daemon::ErrorResponse>());
  for (const RouteRow& row : qm::daemon::route_table()) {
    SCOPED_TRACE(std::string(row.method) + " " + std::string(row.path));
    const json& op = doc.at("paths").at(std::string(row.path)).at(lower(row.method));
    const json& ok = response_of(doc, op, std::to_string(row.answer.status));
    switch (row.answer.form) {
      case AnswerForm::json:
        ASSERT_EQ(schemas_of(ok, "application/json"), only_ref(row.answer.record())) << kRegenerate;
        expect_answer_schema(row.answer.record(), schemas);
        break;
      case AnswerForm::event_stream:
        ASSERT_EQ(schemas_of(ok, "text/event-stream").size(), 1u) << kRegenerate;
        EXPECT_EQ(schemas_of(ok, "text/event-stream")[0].at("x-event-data").at("$ref"), ref_to(row.answer.record()));
        expect_answer_schema(row.answer.record(), schemas);
        break;
      case AnswerForm::text_stream: EXPECT_EQ(schemas_of(ok, "text/plain").size(), 1u) << kRegenerate; break;
    }
    if (row.answer.also_status) {
      const json& also = response_of(doc, op, std::to_string(row.answer.also_status));
      EXPECT_EQ(schemas_of(also, "application/json"), only_ref(row.answer.also_record()));
    }
    for (std::uint8_t i = 0; i < row.errors.count; ++i) {
      const std::string status = std::to_string(row.errors.statuses[i]);
      ASSERT_TRUE(op.at("responses").contains(status)) << status << "; " << kRegenerate;
      const std::string media = row.answer.form == AnswerForm::text_stream ? "text/plain" : "application/json";
      const auto allowed = schemas_of(response_of(doc, op, status), media);
      const json want = media == "text/plain" ? json{{"type", "string"}} : json{{"$ref", error_ref}};
      EXPECT_NE(std::find(allowed.begin(), allowed.end(), want), allowed.end()) << status;
    }
  }
}

// The record a member holds, through lists and maps; none for a plain value.
const AnswerRecord* held_record(const qm::daemon::ValueType& v) {
  if (v.kind == qm::daemon::ValueKind::record) return &v.record();
  return v.element ? held_record(v.element()) : nullptr;
}

// Every reference of the document leads somewhere, every operation has a
// success answer with a body, every response says what it is, and no name
// stands for two schemas: what an OpenAPI 3.1 reader needs to make a client.
TEST(ApiReference, TheOpenApiDocumentHoldsTogether) {
  const json doc = json::parse(committed("openapi.json"), nullptr, false);
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc.value("openapi", "").rfind("3.1.", 0), 0u);
  EXPECT_TRUE(doc.at("info").contains("title") && doc.at("info").contains("version"));
  const auto resolves = [&](const std::string& ref) {
    if (ref.rfind("#/", 0) != 0) return false;
    const json* at = &doc;
    std::stringstream parts(ref.substr(2));
    for (std::string part; std::getline(parts, part, '/');) {
      if (!at->is_object() || !at->contains(part)) return false;
      at = &(*at)[part];
    }
    return true;
  };
  std::function<void(const json&, const std::string&)> walk = [&](const json& v, const std::string& where) {
    if (v.is_object()) {
      if (v.contains("$ref")) {
        EXPECT_TRUE(resolves(v["$ref"])) << where << ": " << v["$ref"];
      }
      for (const auto& [k, item] : v.items()) walk(item, where + "/" + k);
    } else if (v.is_array()) {
      for (const json& item : v) walk(item, where);
    }
  };
  walk(doc, "");
  std::set<std::string> operation_ids;
  for (const auto& [path, methods] : doc.at("paths").items()) {
    for (const auto& [method, op] : methods.items()) {
      SCOPED_TRACE(method + " " + path);
      // Generated clients name their methods by it: present and unique.
      const std::string id = op.value("operationId", "");
      EXPECT_FALSE(id.empty());
      EXPECT_TRUE(operation_ids.insert(id).second) << id << " names two operations";
      bool success = false;
      for (const auto& [status, r] : op.at("responses").items()) {
        ASSERT_EQ(status.size(), 3u);
        const json& resolved = response_of(doc, op, status);
        EXPECT_TRUE(resolved.contains("description"));
        if (status[0] == '2') {
          success = true;
          ASSERT_TRUE(resolved.contains("content")) << status;
          for (const auto& [media, body] : resolved["content"].items()) EXPECT_TRUE(body.contains("schema")) << media;
        }
      }
      EXPECT_TRUE(success);
      for (const json& p : op.value("parameters", json::array())) {
        EXPECT_TRUE(p.contains("name") && p.value("in", "") == "query" && p.contains("schema"));
      }
    }
  }
  // One schema per name: the request records, the answer records and the
  // error bodies are listed once each. An answer record is named by its
  // unqualified type name, so two records of one name in different
  // namespaces, held ones included, would be written as one schema.
  std::set<std::string> names;
  for (const Schema* s : qm::daemon::all_records()) names.insert(std::string(s->name));
  std::map<std::string, const AnswerRecord*> answers;
  std::function<void(const AnswerRecord&)> visit = [&](const AnswerRecord& r) {
    EXPECT_FALSE(names.contains(r.name)) << r.name << " names a request record too";
    const auto [at, added] = answers.emplace(r.name, &r);
    EXPECT_EQ(at->second, &r) << r.name << " names two answer records";
    if (!added) return;
    for (const AnswerMember& m : r.members) {
      if (const AnswerRecord* inner = held_record(m.type)) visit(*inner);
    }
  };
  for (const RouteRow& row : qm::daemon::route_table()) {
    for (auto* answer : {row.answer.record, row.answer.also_record}) {
      if (answer) visit(answer());
    }
  }
}

// The section of one record: from its heading to the next one.
std::string section(const std::string& md, std::string_view name) {
  const std::string heading = "\n### `" + std::string(name) + "`\n";
  const auto at = md.find(heading);
  if (at == std::string::npos) return "";
  return md.substr(at, md.find("\n### ", at + heading.size()) - at);
}

// The sections of `first` and of every record it holds: each names the
// record's members in their order. `members(r)`: each member's key and the
// record it holds, if any.
template <class Record, class Members>
void expect_sections(const std::string& md, const Record& first, const Members& members) {
  std::vector<const Record*> records{&first};
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string name(records[i]->name);
    const std::string text = section(md, name);
    ASSERT_FALSE(text.empty()) << name << " has no section; " << kRegenerate;
    std::size_t from = 0;
    for (const auto& [key, held] : members(*records[i])) {
      const std::string cell = "\n| `" + std::string(key) + "` | ";
      const auto at = text.find(cell, from);
      EXPECT_NE(at, std::string::npos) << name << "." << key << " missing or out of order";
      if (at != std::string::npos) from = at + cell.size();
      if (held && std::find(records.begin(), records.end(), held) == records.end()) records.push_back(held);
    }
  }
}

TEST(ApiReference, TheMarkdownPageNamesEveryRowAndField) {
  const std::string md = committed("api.md");
  const auto answer_members = [](const AnswerRecord& r) {
    std::vector<std::pair<std::string_view, const AnswerRecord*>> out;
    for (const AnswerMember& m : r.members) out.emplace_back(m.key, held_record(m.type));
    return out;
  };
  const auto request_fields = [](const Schema& s) {
    std::vector<std::pair<std::string_view, const Schema*>> out;
    for (const Field& f : s.fields) out.emplace_back(f.key, f.nested ? &f.nested() : nullptr);
    return out;
  };
  for (const RouteRow& row : qm::daemon::route_table()) {
    SCOPED_TRACE(std::string(row.method) + " " + std::string(row.path));
    const std::string line = "| " + std::string(row.method) + " | `" + std::string(row.path) + "` | ";
    const auto at = md.find(line);
    ASSERT_NE(at, std::string::npos) << kRegenerate;
    if (row.answer.record) {
      const std::string cells = md.substr(at, md.find('\n', at) - at);
      EXPECT_NE(cells.find("[`" + row.answer.record().name + "`]"), std::string::npos) << kRegenerate;
      expect_sections(md, row.answer.record(), answer_members);
    }
    if (row.record) expect_sections(md, *row.record, request_fields);
  }
}

}  // namespace
