// The direct JSON writer writes what the JSON library's compact dump writes
// for the same values, byte for byte: strings of every escaping class and
// invalid UTF-8, numbers at their limits, nesting, and records.
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/record_fields.h"
#include "core/record_text.h"

namespace qm {
namespace {

using nlohmann::ordered_json;

std::string dumped(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

TEST(JsonWriter, StringsAreEscapedAsTheLibraryEscapesThem) {
  const std::vector<std::string> cases = {
      "",
      "plain words",
      "quote \" and backslash \\ and slash /",
      "\b\f\n\r\t",
      std::string("nul \0 inside", 12),
      "\x01\x1f\x7f",
      "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",  // two, three and four bytes
      "bad \xff byte",
      "cut \xc3",                // a sequence the text ends inside
      "overlong \xc0\x80",       // a character written longer than needed
      "surrogate \xed\xa0\x80",  // UTF-16 halves are not characters
      "beyond \xf4\x90\x80\x80",
      "mixed \xe6\x97 then \xc3\xa9 \"q\" \n",
  };
  for (const std::string& s : cases) {
    JsonWriter w;
    w.value(s);
    EXPECT_EQ(std::move(w).take(), dumped(ordered_json(s))) << ordered_json(s).dump(-1, ' ', true, ordered_json::error_handler_t::replace);
  }
}

// Every byte at every place of texts around the eight-byte steps of the
// scan, alone and as the start of a sequence cut or completed later.
TEST(JsonWriter, EveryByteAtEveryPlaceIsEscapedAsTheLibraryEscapesIt) {
  for (std::size_t length : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 23u, 25u}) {
    for (std::size_t at = 0; at < length; ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        for (const char* after : {"", "\xa9", "\x97\xa5"}) {
          std::string s(length, 'a');
          s[at] = static_cast<char>(byte);
          s.insert(at + 1, after);
          JsonWriter w;
          w.value(s);
          ASSERT_EQ(std::move(w).take(), dumped(ordered_json(s))) << "length " << length << " at " << at << " byte " << byte;
        }
      }
    }
  }
}

// One writer through many values of every kind, so its buffer grows while
// escapes, long runs and a rewound invalid text are written; after take()
// it starts again empty.
TEST(JsonWriter, TextSurvivesTheBufferGrowingUnderIt) {
  std::string long_escapes;
  for (int i = 0; i < 20000; ++i) long_escapes += i % 7 == 0 ? "\"\n\x01" : "ab\xc3\xa9";
  // Invalid UTF-8 at the start of a long text, and at its end once the
  // text has grown the buffer.
  const std::vector<std::string> pieces = {"",           "x", std::string(300, 'p'), long_escapes, "bad \xff" + long_escapes,
                                           long_escapes + "\xff", "tab\there"};
  JsonWriter w;
  w.reserve(1000);  // room grows within what is reserved, then past it
  ordered_json expected = ordered_json::array();
  w.begin_array();
  for (int round = 0; round < 40; ++round) {
    for (const std::string& p : pieces) {
      w.value(p);
      expected.push_back(p);
    }
    w.value(std::int64_t{round} * -1234567);
    expected.push_back(std::int64_t{round} * -1234567);
    w.value(nullptr);
    expected.push_back(nullptr);
  }
  w.end_array();
  EXPECT_EQ(std::move(w).take(), dumped(expected));
  w.reserve(1 << 16);
  w.begin_object().key("again").value(true).end_object();
  EXPECT_EQ(std::move(w).take(), R"({"again":true})");
}

TEST(JsonWriter, NumbersLiteralsAndNesting) {
  JsonWriter w;
  w.begin_object()
      .key("min")
      .value(std::numeric_limits<std::int64_t>::min())
      .key("max")
      .value(std::numeric_limits<std::uint64_t>::max())
      .key("small")
      .value(std::int32_t{-7})
      .key("zero")
      .value(0)
      .key("yes")
      .value(true)
      .key("none")
      .value(nullptr)
      .key("absent")
      .value(std::optional<std::int64_t>())
      .key("present")
      .value(std::optional<std::string>("x"))
      .key("needs \"escaping\"\n")
      .begin_array()
      .begin_array()
      .end_array()
      .begin_object()
      .end_object()
      .value("a")
      .begin_object()
      .key("k")
      .value(false)
      .end_object()
      .end_array()
      .end_object();
  ordered_json expected = ordered_json::object();
  expected["min"] = std::numeric_limits<std::int64_t>::min();
  expected["max"] = std::numeric_limits<std::uint64_t>::max();
  expected["small"] = -7;
  expected["zero"] = 0;
  expected["yes"] = true;
  expected["none"] = nullptr;
  expected["absent"] = nullptr;
  expected["present"] = "x";
  expected["needs \"escaping\"\n"] = ordered_json::array(
      {ordered_json::array(), ordered_json::object(), "a", ordered_json::object({{"k", false}})});
  EXPECT_EQ(std::move(w).take(), dumped(expected));
}

struct Sample {
  std::int32_t id = 0;
  std::string name;
  std::optional<std::string> note;
  std::optional<bool> flag;
};

template <class F>
void each_field(const Sample& s, F&& f) {
  f("id", s.id);
  f("name", s.name);
  f("note", s.note);
  f("flag", s.flag);
}

// Keys whose text (quotes, colon and the comma before all but the first)
// is just within and just past the block a key is copied in.
struct KeysAtTheBlock {
  std::int32_t a = 0;
  std::string b;
  std::optional<std::int64_t> c;
};

template <class F>
void each_field(const KeysAtTheBlock& r, F&& f) {
  f("first_key_of_twenty_nine_char", r.a);  // 29 + 3 = 32
  f("later_key_of_twenty_eight_ch", r.b);   // 28 + 4 = 32
  f("later_key_of_twenty_nine_char", r.c);  // 29 + 4 = 33
}

TEST(JsonWriter, KeysJustWithinAndPastTheirBlock) {
  JsonWriter w;
  w.begin_array();
  w.record(KeysAtTheBlock{1, "x", std::nullopt});
  w.record(KeysAtTheBlock{-2, "", 3});
  w.end_array();
  EXPECT_EQ(std::move(w).take(),
            R"([{"first_key_of_twenty_nine_char":1,"later_key_of_twenty_eight_ch":"x","later_key_of_twenty_nine_char":null},)"
            R"({"first_key_of_twenty_nine_char":-2,"later_key_of_twenty_eight_ch":"","later_key_of_twenty_nine_char":3}])");
}

TEST(JsonWriter, RecordsFollowTheirFieldList) {
  const std::vector<Sample> rows = {{1, "A \xe2\x82\xac", std::nullopt, true}, {2, "", "line\nbreak", std::nullopt}};
  JsonWriter w;
  w.begin_array();
  for (const auto& r : rows) w.record(r);
  w.end_array();
  const std::string out = std::move(w).take();
  ordered_json expected = ordered_json::array();
  for (const auto& r : rows) expected.push_back(record_json<ordered_json>(r));
  EXPECT_EQ(out, dumped(expected));
  EXPECT_EQ(out, R"([{"id":1,"name":"A €","note":null,"flag":true},{"id":2,"name":"","note":"line\nbreak","flag":null}])");
}

// A record with a member of every kind a route's answer record has: the
// text written straight from it is the text of its JSON value.
struct EveryKind {
  std::string text;
  std::int64_t count = 0;
  std::uint32_t small = 0;
  double ratio = 0;
  bool flag = false;
  std::optional<std::string> maybe;
  std::optional<Sample> inner;
  std::vector<Sample> rows;
  std::vector<std::string> words;
  std::vector<bool> bits;
  nlohmann::json sorted;
  ordered_json kept;
  std::map<std::string, std::int64_t> counts;
  std::optional<std::int64_t> left_out;
};

template <class F>
void each_field(const EveryKind& r, F&& f) {
  f("text", r.text);
  f("count", r.count);
  f("small", r.small);
  f("ratio", r.ratio);
  f("flag", r.flag);
  f("maybe", r.maybe);
  f("inner", r.inner);
  f("rows", r.rows);
  f("words", r.words);
  f("bits", r.bits);
  f("sorted", r.sorted);
  f("kept", r.kept);
  f("counts", r.counts);
  f("left_out", omitted_when_absent(r.left_out));
}

TEST(RecordText, IsTheTextOfTheRecordsJsonValue) {
  EveryKind full;
  full.text = "q \" \xff \n caf\xc3\xa9";
  full.count = -42;
  full.small = 7;
  full.ratio = 0.1;
  full.flag = true;
  full.maybe = "m";
  full.inner = Sample{3, "in", "x\ty", false};
  full.rows = {{1, "a", std::nullopt, true}, {2, std::string(5000, 'r'), "n", std::nullopt}};
  full.words = {"w", "", "\x01"};
  full.bits = {true, false};
  full.sorted = nlohmann::json::parse(R"({"z":1,"a":[1.5,null,"s"]})");
  full.kept = ordered_json::parse(R"({"z":1,"a":{"y":2,"b":3}})");
  full.counts = {{"b", 2}, {"a", 1}};
  full.left_out = 9;
  EveryKind nothing;  // empty lists, absent values, a null JSON value
  nothing.ratio = 1e300 * 1e10;  // not finite: null, as the library writes it
  for (const EveryKind& r : {full, nothing}) {
    EXPECT_EQ(record_text(r), dumped(record_json<ordered_json>(r)));
    EXPECT_EQ(record_text<true>(r),
              record_json<nlohmann::json>(r).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  EXPECT_EQ(record_text(nothing).find("left_out"), std::string::npos);
}

}  // namespace
}  // namespace qm
