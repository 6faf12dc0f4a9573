// Dotted paths into the document: parsing, reading and writing.
#include "config_tool/document_path.h"

#include <gtest/gtest.h>

namespace qm::config_tool {
namespace {

TEST(DocumentPath, ParsesDottedKeysAndRefusesEmptyOnes) {
  EXPECT_EQ(parse_path("openai.base_url")->segments, (std::vector<std::string>{"openai", "base_url"}));
  EXPECT_EQ(parse_path("tools.mcp.servers.0.url")->text(), "tools.mcp.servers.0.url");
  for (const char* bad : {"", ".", "a.", ".a", "a..b"}) {
    auto parsed = parse_path(bad);
    ASSERT_FALSE(parsed.ok()) << bad;
    EXPECT_NE(parsed.error().message().find("invalid path"), std::string::npos);
  }
}

TEST(DocumentPath, FindsMembersAndListEntries) {
  const OJson doc = OJson::parse(R"({"a":{"b":null,"list":[{"x":1},{"x":2}]}})");
  EXPECT_EQ(*find_value(doc, *parse_path("a.list.1.x")), 2);
  EXPECT_TRUE(find_value(doc, *parse_path("a.b"))->is_null());
  for (const char* missing : {"a.c", "a.b.c", "a.list.2", "a.list.x", "a.list.-1", "a.list.1.x.y"}) {
    EXPECT_EQ(find_value(doc, *parse_path(missing)), nullptr) << missing;
  }
}

TEST(DocumentPath, AssignMakesMissingObjectsAndEntersOnlyExistingEntries) {
  OJson doc = OJson::parse(R"({"memory":null,"tools":{"mcp":{"servers":[{"url":"a"}]}},"openai":{"model":"m"}})");
  ASSERT_TRUE(assign_value(doc, *parse_path("memory.openai.model"), "x").ok());
  ASSERT_TRUE(assign_value(doc, *parse_path("tools.todo.sqlite_path"), "/p").ok());
  ASSERT_TRUE(assign_value(doc, *parse_path("tools.mcp.servers.0.url"), "b").ok());
  EXPECT_EQ(doc["memory"], OJson::parse(R"({"openai":{"model":"x"}})"));
  EXPECT_EQ(doc["tools"]["todo"]["sqlite_path"], "/p");
  EXPECT_EQ(doc["tools"]["mcp"]["servers"][0]["url"], "b");

  struct Case {
    const char* path;
    const char* says;
  };
  for (const Case& c : {Case{"tools.mcp.servers.1.url", "has 1 entries"}, Case{"tools.mcp.servers.first", "none of"},
                        Case{"openai.model.name", "holds a text"}, Case{"tools.http_call.servers.0.url", "no list at"}}) {
    const OJson before = doc;
    auto put = assign_value(doc, *parse_path(c.path), 1);
    ASSERT_FALSE(put.ok()) << c.path;
    EXPECT_NE(put.error().message().find(c.says), std::string::npos) << put.error().message();
    EXPECT_EQ(put.error().message().rfind(c.path, 0), 0u) << put.error().message();
    EXPECT_EQ(doc, before);
  }
}

}  // namespace
}  // namespace qm::config_tool
