// The JSON-lines logs: records cut to size, their append, and reading a log
// back from its end (through its rotated file) in bounded memory.
#include "logging/json_lines.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/text.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace qm::logging;

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

std::vector<std::string> backwards(const fs::path& p, std::size_t max_line = kMaxReadLineBytes) {
  std::vector<std::string> out;
  EXPECT_TRUE(read_log_backwards(p, [&](std::string_view line) {
    out.emplace_back(line);
    return true;
  }, max_line).ok());
  return out;
}

TEST(LogRecordText, LongTextKeepsWholeCharactersAndTheMarkerWithinItsSize) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;  // empty: unchanged
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  for (const Case& c : std::vector<Case>{
           {"short", 32, ""},
           {std::string(32, 'a'), 32, ""},
           {std::string(40, 'a'), 32, std::string(18, 'a') + "... (40 bytes)"},
           // the cut would fall inside the euro sign: it goes whole
           {std::string(16, 'a') + euro + std::string(30, 'b'), 32, std::string(16, 'a') + "... (49 bytes)"},
       }) {
    std::string text = c.text;
    cut_text(text, c.max);
    EXPECT_EQ(text, c.want.empty() ? c.text : c.want) << c.text.size() << "/" << c.max;
    EXPECT_LE(text.size(), c.max);
    EXPECT_TRUE(qm::text::is_valid_utf8(text));
    std::string again = text;
    cut_text(again, c.max);
    EXPECT_EQ(again, text) << "cut twice";
  }
}

TEST(LogRecordBounds, CutsEveryTextAndKeyAndLeavesSmallRecordsAlone) {
  const std::string big(1024 * 1024, 'n');
  json record = {{"payload", {{"full_name", big}, {"list", {big, 5, {{"deep", big}}}}, {big, 1}}},
                 {"status", "ok"},
                 {"user_id", big}};
  bound_record(record);
  const std::string cut = std::string(kMaxRecordTextBytes - 19, 'n') + "... (1048576 bytes)";
  ASSERT_EQ(cut.size(), kMaxRecordTextBytes);
  EXPECT_EQ(record["user_id"], cut);
  EXPECT_EQ(record["payload"]["full_name"], cut);
  EXPECT_EQ(record["payload"]["list"][0], cut);
  EXPECT_EQ(record["payload"]["list"][1], 5);
  EXPECT_EQ(record["payload"]["list"][2]["deep"], cut);
  EXPECT_EQ(record["payload"][cut], 1);  // the key is cut too
  EXPECT_EQ(record["status"], "ok");

  ordered_json small = {{"z", 1}, {"a", "text"}, {"m", {1, 2, 3}}};
  const std::string before = small.dump();
  bound_record(small);
  EXPECT_EQ(small.dump(), before);
}

TEST(LogRecordBounds, ARecordOfManySmallTextsWritesItsLargeMembersAsCutText) {
  ordered_json many = ordered_json::array();
  for (int i = 0; i < 50000; ++i) many.push_back("item-" + std::to_string(i));
  ordered_json record = {{"event_type", "bulk"}, {"payload", {{"items", many}}}, {"timestamp", 7}};
  bound_record(record);
  EXPECT_EQ(record["event_type"], "bulk");
  EXPECT_EQ(record["timestamp"], 7);
  ASSERT_TRUE(record["payload"].is_string());
  const std::string& payload = record["payload"].get_ref<const std::string&>();
  EXPECT_EQ(payload.rfind(R"({"items":["item-0","item-1",)", 0), 0u) << payload.substr(0, 40);
  EXPECT_NE(payload.find(" bytes)"), std::string::npos);
  EXPECT_LE(record.dump().size(), kMaxRecordLineBytes);
  const std::string once = record.dump();
  bound_record(record);
  EXPECT_EQ(record.dump(), once) << "bounded twice";

  // A value that is one long array becomes its cut text.
  json list = json::array();
  for (int i = 0; i < 50000; ++i) list.push_back(i);
  bound_record(list);
  ASSERT_TRUE(list.is_string());
  EXPECT_LE(list.get_ref<const std::string&>().size(), kMaxRecordTextBytes);
}

TEST(LogRecordAppend, WritesTheBoundedRecordAsOneCompactLine) {
  qm::test::TempDir dir;
  const fs::path log = dir.path() / "tools.log";
  ordered_json record = {{"tool", "todo"}, {"details", {{"title", std::string(100000, 't')}}}, {"bad", "\xff"}};
  ASSERT_TRUE(append_log_record(log, record).ok());
  ASSERT_TRUE(append_log_record(log, json{{"b", 1}, {"a", 2}}).ok());
  bound_record(record);
  EXPECT_EQ(lines_of(log), (std::vector<std::string>{record.dump(-1, ' ', false, ordered_json::error_handler_t::replace),
                                                     R"({"a":2,"b":1})"}));
  EXPECT_EQ(mode_of(log), 0600u);
  EXPECT_FALSE(append_log_record(dir.path() / "missing" / "tools.log", json::object()).ok());
}

TEST(LogReadBack, NewestFirstThroughThePreviousFileUntilTold) {
  qm::test::TempDir dir;
  const fs::path log = dir.path() / "ui.log";
  { std::ofstream((log.string() + ".1")) << "p1\np2\n"; }
  { std::ofstream(log) << "c1\r\n\nc2\nc3"; }  // an empty line, no line feed at the end
  EXPECT_EQ(backwards(log), (std::vector<std::string>{"c3", "c2", "", "c1\r", "p2", "p1"}));

  std::vector<std::string> two;
  EXPECT_TRUE(read_log_backwards(log, [&](std::string_view line) {
    two.emplace_back(line);
    return two.size() < 2;
  }).ok());
  EXPECT_EQ(two, (std::vector<std::string>{"c3", "c2"}));

  // Without a current file the previous one still has its lines; a file
  // that ends with a line feed starts no empty line after it.
  fs::remove(log);
  EXPECT_EQ(backwards(log), (std::vector<std::string>{"p2", "p1"}));
  fs::remove((log.string() + ".1"));
  EXPECT_TRUE(backwards(log).empty());
  // A directory in the log's place is a fault, named, not an empty log.
  const auto in_the_way = read_log_backwards(dir.path(), [](std::string_view) { return true; });
  ASSERT_FALSE(in_the_way.ok());
  EXPECT_EQ(in_the_way.error().message(), "could not read the log " + dir.path().string() + ": not a regular file");

  // Rotated while being read: the previous name is the file just read.
  { std::ofstream(log) << "only\n"; }
  ASSERT_EQ(::link(log.c_str(), (log.string() + ".1").c_str()), 0);
  EXPECT_EQ(backwards(log), (std::vector<std::string>{"only"}));
}

TEST(LogReadBack, OverlongLinesAreSkippedWithinBlocksAndAcrossThem) {
  qm::test::TempDir dir;
  const fs::path log = dir.path() / "ui.log";
  const std::string kept(100 * 1024, 'k');     // spans two read blocks, under the limit
  const std::string skipped(300 * 1024, 's');  // spans several, over it
  {
    std::ofstream out(log, std::ios::binary);
    out << "first\n" << skipped << "\n" << kept << "\nshort\n" << std::string(20, 'w') << "\nlast";
  }
  const auto got = backwards(log, 128 * 1024);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "last");
  EXPECT_EQ(got[1], std::string(20, 'w'));
  EXPECT_EQ(got[2], "short");
  EXPECT_EQ(got[3], kept);
  EXPECT_EQ(got[4], "first");
  // A small limit skips lines inside one block as well.
  EXPECT_EQ(backwards(log, 10), (std::vector<std::string>{"last", "short", "first"}));
  // An overlong first line of the file.
  { std::ofstream(log, std::ios::binary) << skipped << "\nafter\n"; }
  EXPECT_EQ(backwards(log, 128 * 1024), (std::vector<std::string>{"after"}));
}

}  // namespace
