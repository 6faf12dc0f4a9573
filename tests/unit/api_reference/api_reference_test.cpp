// The committed route reference (docs/api.md, docs/openapi.json) against the
// route table and the request records: the files are what the table writes
// today, and, read back on their own, they name every row and every field.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "api_reference/api_reference.h"
#include "daemon/route_table.h"

namespace {

using json = nlohmann::ordered_json;  // fields keep their order
using qm::daemon::Access;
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

// The section of one record: from its heading to the next one.
std::string section(const std::string& md, std::string_view name) {
  const std::string heading = "\n### `" + std::string(name) + "`\n";
  const auto at = md.find(heading);
  if (at == std::string::npos) return "";
  return md.substr(at, md.find("\n### ", at + heading.size()) - at);
}

TEST(ApiReference, TheMarkdownPageNamesEveryRowAndField) {
  const std::string md = committed("api.md");
  for (const RouteRow& row : qm::daemon::route_table()) {
    SCOPED_TRACE(std::string(row.method) + " " + std::string(row.path));
    const std::string line = "| " + std::string(row.method) + " | `" + std::string(row.path) + "` | ";
    EXPECT_NE(md.find(line), std::string::npos) << kRegenerate;
    if (!row.record) continue;
    std::vector<const Schema*> records{row.record};
    for (std::size_t i = 0; i < records.size(); ++i) {
      const std::string text = section(md, records[i]->name);
      ASSERT_FALSE(text.empty()) << records[i]->name << " has no section; " << kRegenerate;
      std::size_t from = 0;
      for (const Field& f : records[i]->fields) {
        const std::string cell = "\n| `" + std::string(f.key) + "` | ";
        const auto at = text.find(cell, from);
        EXPECT_NE(at, std::string::npos) << records[i]->name << "." << f.key << " missing or out of order";
        if (at != std::string::npos) from = at + cell.size();
        if (f.nested) records.push_back(&f.nested());
      }
    }
  }
}

}  // namespace
