// The reading rules as clients see them: one table of request input against
// the exact status and text of the answer.
#include <gtest/gtest.h>

#include "daemon/requests/records.h"

namespace qm::daemon {
namespace {

using Reader = std::optional<Refusal> (*)(std::string_view);

// Gives every record type's reader the same signature, so a table row can hold it as a plain
// function pointer. The result is turned round: nullopt means the body was read. The record itself
// is dropped, so these tables check acceptance and refusal but not the values read.
template <class R>
std::optional<Refusal> body(std::string_view in) {
  auto r = read_body<R>(in);
  if (r.ok()) return std::nullopt;
  return r.refusal();
}

// The same adapter for query strings, which lets run() handle both kinds of table.
template <class R>
std::optional<Refusal> query(std::string_view in) {
  auto r = read_query<R>(in);
  if (r.ok()) return std::nullopt;
  return r.refusal();
}

// The views own nothing. Rows that build their input as head + a literal point into temporary
// strings, which live until the end of the full expression, that is until run() has returned.
// Moving such a table into a variable first would leave the views dangling.
struct Case {
  Reader read;
  std::string_view input;
  int status;  // 0: read
  // The answer's text without its fixed opening, which run() puts in front according to the
  // status.
  std::string_view text;
};

// Malformed JSON is answered with 400 and this opening; well-formed JSON that does not fit the
// record gets 422 and the next one.
constexpr std::string_view kSyntax = "Failed to parse the request body as JSON: ";
constexpr std::string_view kData = "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view kQuery = "Failed to deserialize query string: ";

// deep(2) gives {"x":[[]],"user_id":"u"}. The needed field comes last, so the record can only be
// complete if the reader gets through the nested value and goes on behind it.
std::string deep(int arrays) {
  return "{\"x\":" + std::string(arrays, '[') + std::string(arrays, ']') + ",\"user_id\":\"u\"}";
}

// An ASSERT in here returns from run() alone: the remaining rows of that table are not checked,
// while the calling test goes on.
void run(const std::vector<Case>& cases, std::string_view prefix_for_400, std::string_view prefix_for_422) {
  for (const Case& c : cases) {
    // Adds the row's input to each failure message, the only sign of which row failed.
    SCOPED_TRACE(std::string(c.input));
    const auto refusal = c.read(c.input);
    if (c.status == 0) {
      EXPECT_FALSE(refusal) << refusal->text;
      continue;
    }
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, c.status);
    EXPECT_EQ(refusal->content_type, "text/plain; charset=utf-8");
    // Every status other than 400 takes the 422 opening, so a table with a third status would need
    // a change here.
    const std::string_view prefix = c.status == 400 ? prefix_for_400 : prefix_for_422;
    // Compares the whole text, so a changed position or path counts as a failure just like changed
    // words.
    EXPECT_EQ(refusal->text, std::string(prefix) + std::string(c.text));
  }
}

// Each reader below carries the rows that suit its field types. The number at the end of an
// expected text counts bytes from 1 within the line, not characters, so changing a row's input by
// one byte ahead of the failure moves it.
TEST(Reading, JsonBodies) {
  // One needed string, the simplest record for syntax rows. A failure inside a value is led by its
  // path, as in user_id: expected value; a missing comma or colon between top-level fields has no
  // path. A repeated key is refused as soon as the second key is read: in
  // {"user_id":"a","user_id":"b"} that key ends at byte 24. Keys are compared after their escapes
  // are decoded, and with regard to case.
  const auto clear = &body<ClearHistoryRequest>;
  // Three places in the array form, so ["u","hi"] is refused for its length. In the object form a
  // missing field is reported at the closing brace: {"text":"hi"} ends at byte 13. This record
  // also shows how a wrong top-level value is quoted in the message, with control characters
  // escaped.
  const auto text = &body<ProcessTextRequest>;
  // payload_json has to be a string, so an object in its place is refused. The position is 42, the
  // colon, because the opening brace has not been consumed when the type is judged; for a number
  // or a word it is the last byte of the value.
  const auto job = &body<AgentJobCreateRequest>;
  // Marks the lower bound of 32 bits: -2147483648 is read and -2147483649 refused. The number is a
  // proper integer, so the message speaks of an invalid value, not an invalid type.
  const auto jobs = &body<AgentJobMutationRequest>;
  // The limit is unsigned and 64 bits wide. 18446744073709551615 is read; one more no longer fits
  // an integer, becomes floating point and is refused as a wrong type. -1 is still an integer and
  // is refused as a wrong value.
  const auto memory = &body<MemorySearchRequest>;
  // For a list inside a record the path carries an index counted from 0: the 5 in ["a",5] is
  // entity_types[1]. A fault between the elements, such as a trailing comma, is put down to the
  // list itself without an index.
  const auto search = &body<SearchUnifiedRequest>;
  // Both fields accept null, yet [] is refused, since the array form needs every place filled:
  // [null,null] is read. A null still counts as a use of the key, so force given as null and then
  // as true is a duplicate.
  const auto tick = &body<AutonomyTickRequest>;
  // A record from another namespace, read by the same rules. It has 11 places: six values are too
  // few and give 422 at the closing bracket, while a twelfth gives 400 at its first byte, because
  // the reader expects the end of the array there.
  const auto signer = &body<security::policy::SigningIntent>;
  // Holds a signed 64-bit field. One above the maximum still fits an unsigned integer, hence
  // invalid value; one below the minimum becomes floating point, hence invalid type. -0 and 1e3
  // are floating point too, although they are whole numbers, and 2.50 is quoted as 2.5.
  const auto reminder = &body<CrmCreateReminderRequest>;
  // Shows that null may stand in the places of absent values, with a number between them, as long
  // as all seven places are given.
  const auto overrides = &body<CrmCapacityRecordOverrideRequest>;
  // The surrounding object is a level of its own, so 127 arrays make 128 levels, the deepest input
  // that is read, and 128 arrays go one too far.
  const std::string deep_ok = deep(127), deep_refused = deep(128);
  std::string deep_path = "x";  // the refused array sits 127 levels down
  // Each array is the first element of the one around it, so every level adds [0] to the path.
  for (int i = 0; i < 127; ++i) deep_path += "[0]";
  // {"x": takes 5 bytes, so the 128th bracket, the one refused, is byte 133.
  const std::string deep_refusal = deep_path + ": recursion limit exceeded at line 1 column 133";
  run({
          // Syntax, with the byte position of the failure.
          {clear, "", 400, "EOF while parsing a value at line 1 column 0"},
          {clear, "   ", 400, "EOF while parsing a value at line 1 column 3"},
          {clear, "\xEF\xBB\xBF{\"user_id\":\"u\"}", 400, "expected value at line 1 column 1"},
          {clear, "{\"user_id\": tru}", 400, "user_id: expected ident at line 1 column 16"},
          {clear, "{\"user_id\":nul", 400, "user_id: EOF while parsing a value at line 1 column 14"},
          {clear, "{\"user_id\":\"u\"} x", 400, "trailing characters at line 1 column 17"},
          {clear, "{\"user_id\":\"u\"}\n\t \r\n", 0, ""},
          {clear, "{\"user_id\":\"u\",}", 400, "trailing comma at line 1 column 16"},
          {clear, "{\"user_id\":\"u\" \"x\":1}", 400, "expected `,` or `}` at line 1 column 16"},
          {clear, "{\"user_id\" \"u\"}", 400, "expected `:` at line 1 column 12"},
          {clear, "{\"user_id\"", 400, "EOF while parsing an object at line 1 column 10"},
          {clear, "{5:1}", 400, "key must be a string at line 1 column 2"},
          {clear, "{", 400, "EOF while parsing an object at line 1 column 1"},
          {clear, "{\"user_id\":\"u\",", 400, "EOF while parsing a value at line 1 column 15"},
          {clear, "{\"user_id\":\"u\"", 400, "EOF while parsing an object at line 1 column 14"},
          {clear, "{\"user_id\":\"u", 400, "user_id: EOF while parsing a string at line 1 column 13"},
          {clear, "{\"user_id\":", 400, "user_id: EOF while parsing a value at line 1 column 11"},
          {clear, "{\"user_id\":}", 400, "user_id: expected value at line 1 column 12"},
          {clear, "{\"us", 400, "EOF while parsing a string at line 1 column 4"},
          {clear, "{\"user_id\":\"a\\qb\"}", 400, "user_id: invalid escape at line 1 column 15"},
          {clear, "{\"user_id\":\"\\u12G4\"}", 400, "user_id: invalid escape at line 1 column 18"},
          {clear, "{\"user_id\":\"\\u12", 400, "user_id: EOF while parsing a string at line 1 column 16"},
          {clear, "{\"user_id\":\"\\uDC00\"}", 400, "user_id: lone leading surrogate in hex escape at line 1 column 18"},
          {clear, "{\"user_id\":\"\\uD800x\"}", 400, "user_id: unexpected end of hex escape at line 1 column 19"},
          {clear, "{\"user_id\":\"\\uD800\\n\"}", 400, "user_id: unexpected end of hex escape at line 1 column 20"},
          {clear, "{\"user_id\":\"\\uD800\\u0041\"}", 400,
           "user_id: lone leading surrogate in hex escape at line 1 column 24"},
          {clear, "{\"user_id\":\"\\uD83D\\uDE00\"}", 0, ""},
          {clear, "{\"user_id\":\"a\tb\"}", 400,
           "user_id: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
          {clear, "{\"user_id\":\"\xFF\"}", 400, "user_id: invalid unicode code point at line 1 column 14"},
          {clear, "{\"us\xC3\"}", 400, "invalid unicode code point at line 1 column 6"},
          {clear, "{\n  \"user_id\": 5\n}", 422,
           "user_id: invalid type: integer `5`, expected a string at line 2 column 14"},
          {clear, "{\"user_id\":\"\\u0041\\\\\"}", 0, ""},
          // Numbers.
          {clear, "{\"user_id\":01}", 400, "user_id: invalid number at line 1 column 13"},
          {clear, "{\"user_id\":-}", 400, "user_id: invalid number at line 1 column 13"},
          {clear, "{\"user_id\":1.}", 400, "user_id: invalid number at line 1 column 14"},
          {clear, "{\"user_id\":1e}", 400, "user_id: invalid number at line 1 column 14"},
          {clear, "{\"user_id\":1e999}", 400, "user_id: number out of range at line 1 column 16"},
          {clear, "{\"user_id\":\"u\",\"n\":-1e999}", 400, "n: number out of range at line 1 column 25"},
          {clear, "{\"user_id\":\"u\",\"n\":1e-999}", 0, ""},
          {clear, "{\"user_id\":-", 400, "user_id: EOF while parsing a value at line 1 column 12"},
          {reminder, "[\"u\",\"t\",-9223372036854775808]", 0, ""},
          {reminder, "[\"u\",\"t\",9223372036854775807]", 0, ""},
          {reminder, "[\"u\",\"t\",9223372036854775808]", 422,
           "[2]: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 28"},
          {reminder, "[\"u\",\"t\",-9223372036854775809]", 422,
           "[2]: invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column 29"},
          {reminder, "[\"u\",\"t\",-0]", 422, "[2]: invalid type: floating point `-0.0`, expected i64 at line 1 column 11"},
          {reminder, "[\"u\",\"t\",1e3]", 422, "[2]: invalid type: floating point `1000.0`, expected i64 at line 1 column 12"},
          {reminder, "[\"u\",\"t\",2.50]", 422, "[2]: invalid type: floating point `2.5`, expected i64 at line 1 column 13"},
          {reminder, "[\"u\",\"t\",1e-7]", 422,
           "[2]: invalid type: floating point `0.0000001`, expected i64 at line 1 column 13"},
          {memory, "[\"u\",\"q\",18446744073709551615]", 0, ""},
          {memory, "[\"u\",\"q\",18446744073709551616]", 422,
           "[2]: invalid type: floating point `18446744073709552000.0`, expected usize at line 1 column 29"},
          {memory, "{\"user_id\":\"u\",\"query\":\"q\",\"limit\":-1}", 422,
           "limit: invalid value: integer `-1`, expected usize at line 1 column 37"},
          {memory, "{\"user_id\":\"u\",\"query\":\"q\",\"limit\":1.5}", 422,
           "limit: invalid type: floating point `1.5`, expected usize at line 1 column 38"},
          {jobs, "[\"u\",-2147483648]", 0, ""},
          {jobs, "[\"u\",-2147483649]", 422, "[1]: invalid value: integer `-2147483649`, expected i32 at line 1 column 16"},
          {job, "{\"user_id\":\"u\",\"title\":\"t\",\"priority\":2147483648}", 422,
           "priority: invalid value: integer `2147483648`, expected i32 at line 1 column 48"},
          {overrides, "[\"u\",\"o\",null,null,40,null,null]", 0, ""},
          {signer, "[\"r1\",\"agent\",\"u\",\"pay\",-5,\"p\",true]", 422,
           "[4]: invalid value: integer `-5`, expected u64 at line 1 column 26"},
          // Data: missing, duplicate, wrong type, the record itself.
          {clear, "{}", 422, "missing field `user_id` at line 1 column 2"},
          {clear, "{\"user_id\":5}", 422, "user_id: invalid type: integer `5`, expected a string at line 1 column 12"},
          {clear, "{\"user_id\":null}", 422, "user_id: invalid type: null, expected a string at line 1 column 15"},
          {clear, "{\"user_id\":[]}", 422, "user_id: invalid type: sequence, expected a string at line 1 column 11"},
          {clear, "{\"user_id\":\"a\",\"user_id\":\"b\"}", 422, "duplicate field `user_id` at line 1 column 24"},
          {clear, "{\"user\\u005fid\":\"a\",\"user_id\":\"b\"}", 422, "duplicate field `user_id` at line 1 column 29"},
          {clear, "{\"User_id\":\"a\"}", 422, "missing field `user_id` at line 1 column 15"},
          {tick, "{\"force\":null,\"force\":true}", 422, "duplicate field `force` at line 1 column 21"},
          {tick, "{\"force\":\"yes\"}", 422, "force: invalid type: string \"yes\", expected a boolean at line 1 column 14"},
          {text, "\"hi\"", 422, "invalid type: string \"hi\", expected struct ProcessTextRequest at line 1 column 4"},
          {text, "\"a\\\"b\\\\c\\n\\u0001\"", 422,
           "invalid type: string \"a\\\"b\\\\c\\n\\u{1}\", expected struct ProcessTextRequest at line 1 column 17"},
          {text, "true", 422, "invalid type: boolean `true`, expected struct ProcessTextRequest at line 1 column 4"},
          {text, "  12 ", 422, "invalid type: integer `12`, expected struct ProcessTextRequest at line 1 column 4"},
          {&body<ClearUserDataRequest>, "null", 422,
           "invalid type: null, expected struct ClearUserDataRequest at line 1 column 4"},
          {text, "{\"text\":\"hi\"}", 422, "missing field `user_id` at line 1 column 13"},
          {text, "{\"user_id\":\"u\"}", 422, "missing field `text` at line 1 column 15"},
          {job, "{\"user_id\":\"u\",\"title\":\"t\",\"payload_json\":{\"k\":1}}", 422,
           "payload_json: invalid type: map, expected a string at line 1 column 42"},
          {jobs, "{\"user_id\":\"u\",\"job_id\":true}", 422,
           "job_id: invalid type: boolean `true`, expected i32 at line 1 column 28"},
          {search, "{\"user_id\":\"u\",\"query\":\"q\",\"entity_types\":true}", 422,
           "entity_types: invalid type: boolean `true`, expected a sequence at line 1 column 46"},
          {search, "{\"user_id\":\"u\",\"query\":\"q\",\"entity_types\":[\"a\",5]}", 422,
           "entity_types[1]: invalid type: integer `5`, expected a string at line 1 column 48"},
          {search, "{\"user_id\":\"u\",\"query\":\"q\",\"entity_types\":[\"a\",]}", 400,
           "entity_types: trailing comma at line 1 column 48"},
          {search, "{\"user_id\":\"u\",\"query\":\"q\",\"entity_types\":[\"a\" 1]}", 400,
           "entity_types: expected `,` or `]` at line 1 column 48"},
          // The array form.
          {clear, "[\"u\"]", 0, ""},
          {clear, "[\"u\",\"extra\"]", 400, "trailing characters at line 1 column 6"},
          {clear, "[\"u\",]", 400, "trailing comma at line 1 column 6"},
          {clear, "[\"u\" 1]", 400, "trailing characters at line 1 column 6"},
          {clear, "[\"u\"", 400, "EOF while parsing a list at line 1 column 4"},
          {clear, "[5]", 422, "[0]: invalid type: integer `5`, expected a string at line 1 column 2"},
          {clear, "[,]", 400, "[0]: expected value at line 1 column 2"},
          {clear, "[]", 422, "invalid length 0, expected struct ClearHistoryRequest with 1 element at line 1 column 2"},
          {clear, "[ \n ]", 422, "invalid length 0, expected struct ClearHistoryRequest with 1 element at line 2 column 2"},
          {tick, "[]", 422, "invalid length 0, expected struct AutonomyTickRequest with 2 elements at line 1 column 2"},
          {tick, "[null,null]", 0, ""},
          {text, "[\"u\",\"hi\"]", 422,
           "invalid length 2, expected struct ProcessTextRequest with 3 elements at line 1 column 10"},
          {text, "[\"u\" \"hi\"]", 400, "expected `,` or `]` at line 1 column 6"},
          {text, "[\"u\",\"hi\",", 400, "EOF while parsing a value at line 1 column 10"},
          {signer, "[\"r1\",\"agent\",\"u\",\"pay\",100,\"p\"]", 422,
           "invalid length 6, expected struct SigningIntent with 11 elements at line 1 column 32"},
          {signer, "[\"r1\",\"agent\",\"u\",\"pay\",100,\"p\",true,null,null,null,null,null]", 400,
           "trailing characters at line 1 column 58"},
          // Keys the record does not name are skipped, but must be well formed.
          {clear, "{\"user_id\":\"u\",\"extra\":[1,{\"a\":null}]}", 0, ""},
          {clear, "{\"extra\":{\"a\":[true,false,null,-1.5e3,\"\\u00e9\"]},\"user_id\":\"u\"}", 0, ""},
          // Failures inside a skipped value carry their path.
          {clear, "{\"user_id\":\"u\",\"extra\":[1,{\"a\":nul}]}", 400, "extra[1].a: expected ident at line 1 column 35"},
          {clear, "{\"user_id\":\"u\",\"extra\":[1,tru]}", 400, "extra[1]: expected ident at line 1 column 30"},
          {clear, "{\"user_id\":\"u\",\"extra\":{5:1}}", 400, "extra.?: key must be a string at line 1 column 25"},
          {clear, "{\"user_id\":\"u\",\"extra\":{\"a\":{\"b\":[0,\"\\x\"]}}}", 400,
           "extra.a.b[1]: invalid escape at line 1 column 39"},
          {clear, "{\"user_id\":\"u\",\"extra\":[1,]}", 400, "extra: trailing comma at line 1 column 27"},
          {clear, "{\"user_id\":\"u\",\"extra\":{\"a\" 1}}", 400, "extra: expected `:` at line 1 column 29"},
          {clear, "{\"user_id\":\"u\",\"extra\":{\"a\":1,}}", 400, "extra.?: trailing comma at line 1 column 31"},
          {clear, "{\"user_id\":\"u\",\"extra\":[1 2]}", 400, "extra: expected `,` or `]` at line 1 column 27"},
          {clear, "{\"user_id\":\"u\",\"e\\u00e9\":x}", 400, "e\xC3\xA9: expected value at line 1 column 26"},
          // Nesting is bounded, also inside skipped values.
          {clear, deep_ok, 0, ""},
          {clear, deep_refused, 400, deep_refusal},
      },
      kSyntax, kData);
}

// The rules for single records hold again for records in a list, with the path in front: lines[1]
// is the second line. A missing field is reported at the brace that closes its own line, not at
// the end of the body.
TEST(Reading, NestedRecords) {
  // A line needs amount_minor and currency and has 7 places in its array form. The outer record
  // can be an array too, and then the path is made of numbers: [4][0] is the first line in the
  // fifth place. Giving raw_statement does not make up for missing lines.
  const auto import = &body<CrmFinanceImportStatementLinesRequest>;
  // transfers has to be a list, so null is refused. The last row mixes an object and an array in
  // one list, and the object's user_id of 5 is skipped because a transfer does not name that key.
  const auto watch = &body<CrmFinanceWatchInboundSettlementsRequest>;
  // One good line and an open list, so the record a row adds is at index 1. The text is 80 bytes
  // long: {"amount_minor":2} behind it ends at byte 98, the column expected for the missing
  // currency. Changing it shifts the columns of all rows that use it.
  const std::string head = R"({"user_id":"u","source_format":"csv","lines":[{"amount_minor":1,"currency":"x"},)";
  // Reading goes from left to right and the first failure decides. A trailing comma after
  // amount_minor is therefore a 400, although currency is missing as well. The ? in such a path
  // stands for a key that was not read.
  run({
          {import, head + R"({"amount_minor":2,"currency":"x"},{"amount_minor":"3","currency":"x"}]})", 422,
           "lines[2].amount_minor: invalid type: string \"3\", expected i64 at line 1 column 133"},
          {import, head + R"({"amount_minor":2}]})", 422, "lines[1]: missing field `currency` at line 1 column 98"},
          {import, head + R"({"amount_minor":2,"amount_minor":2}]})", 422,
           "lines[1]: duplicate field `amount_minor` at line 1 column 112"},
          {import, head + R"({"amount_minor":2,}]})", 400, "lines[1].?: trailing comma at line 1 column 99"},
          {import, head + R"({"amount_minor":2,]})", 400, "lines[1].?: key must be a string at line 1 column 99"},
          {import, head + R"([null,null,"d",2]]})", 422,
           "lines[1]: invalid length 4, expected struct CrmFinanceStatementLineImportLine with 7 elements at line 1 "
           "column 97"},
          {import, head + R"("x"]})", 422,
           "lines[1]: invalid type: string \"x\", expected struct CrmFinanceStatementLineImportLine at line 1 column "
           "83"},
          {import, R"(["u","csv",null,null,[{"currency":"x"}]])", 422,
           "[4][0]: missing field `amount_minor` at line 1 column 38"},
          {import, R"(["u","csv",null,[],null])", 422, "[3]: invalid type: sequence, expected a string at line 1 column 16"},
          {import, R"({"user_id":"u","source_format":"csv","raw_statement":"a,b"})", 422,
           "missing field `lines` at line 1 column 59"},
          {watch, R"({"user_id":"u","transfers":null})", 422,
           "transfers: invalid type: null, expected a sequence at line 1 column 31"},
          {watch, R"({"user_id":"u","transfers":[5]})", 422,
           "transfers[0]: invalid type: integer `5`, expected struct CrmFinanceInboundObservedTransfer at line 1 "
           "column 29"},
          {watch, R"({"user_id":"u","transfers":[{"tx_signature":"s"},{"slot":1}]})", 422,
           "transfers[1]: missing field `tx_signature` at line 1 column 59"},
          {watch, R"({"user_id":"u","transfers":[{"tx_signature":"s","user_id":5},[null,"t",1,2,3,4]]})", 0, ""},
      },
      kSyntax, kData);
}

// Refusals of a query carry a field name but no position, and they are all 400, whether the text
// is malformed or the value does not fit.
TEST(Reading, QueryStrings) {
  // Needs user_id and takes an unsigned limit. A key without = has an empty value, so limit alone
  // fails like limit= does. limit=+ is not empty but a space, hence the other message.
  const auto chat = &query<ChatHistoryQuery>;
  // The digits are converted from left to right, so 99999999999999999999x is refused as too large
  // before the x is reached. Numbers beyond 32 bits are told apart as too large or too small.
  const auto detail = &query<AgentJobDetailQuery>;
  // Only the exact words true and false are read; True and an empty value are refused.
  const auto inbox = &query<InboxQuery>;
  // Needs no field, so an empty query is read. A repeated key is refused even though it is
  // optional.
  const auto budget = &query<LlmBudgetSummaryQuery>;
  // Pairs are read in the order given: limit=x ahead of a repeated user_id is reported for the
  // limit. Empty pairs between & signs are skipped, and a key the record does not name may be
  // repeated.
  run({
          {chat, "", 400, "missing field `user_id`"},
          {chat, "limit=5", 400, "missing field `user_id`"},
          {chat, "user_id=a&limit=abc", 400, "limit: invalid digit found in string"},
          {chat, "user_id=a&limit=", 400, "limit: cannot parse integer from empty string"},
          {chat, "user_id=a&limit", 400, "limit: cannot parse integer from empty string"},
          {chat, "user_id=a&limit=-5", 400, "limit: invalid digit found in string"},
          {chat, "user_id=a&limit=+", 400, "limit: invalid digit found in string"},
          {chat, "user_id=a&limit=1.0", 400, "limit: invalid digit found in string"},
          {chat, "user_id=a&limit=%205", 400, "limit: invalid digit found in string"},
          // "+" decodes to a space before the value is converted; an encoded plus is a sign.
          {chat, "user_id=a&limit=+5", 400, "limit: invalid digit found in string"},
          {chat, "user_id=a&limit=%2B5", 0, ""},
          {chat, "user_id=a&limit=18446744073709551615", 0, ""},
          {chat, "user_id=a&limit=18446744073709551616", 400, "limit: number too large to fit in target type"},
          {chat, "user_id=a&user_id=b", 400, "duplicate field `user_id`"},
          {chat, "user_id=a&user%5Fid=b", 400, "duplicate field `user_id`"},
          {chat, "limit=x&user_id=a&user_id=b", 400, "limit: invalid digit found in string"},
          {chat, "&&user_id=a&&x=1&x=2&", 0, ""},
          {chat, "USER_ID=a", 400, "missing field `user_id`"},
          {detail, "user_id=u", 400, "missing field `job_id`"},
          {detail, "job_id=5", 400, "missing field `user_id`"},
          {detail, "user_id=u&job_id=2147483648", 400, "job_id: number too large to fit in target type"},
          {detail, "user_id=u&job_id=-2147483649", 400, "job_id: number too small to fit in target type"},
          {detail, "user_id=u&job_id=-2147483648", 0, ""},
          {detail, "user_id=u&job_id=99999999999999999999x", 400, "job_id: number too large to fit in target type"},
          {inbox, "user_id=u&include_done=True", 400, "include_done: provided string was not `true` or `false`"},
          {inbox, "user_id=u&include_done=", 400, "include_done: provided string was not `true` or `false`"},
          {inbox, "user_id=u&include_done=false", 0, ""},
          {inbox, "user_id=u&limit=10&limit=20", 400, "duplicate field `limit`"},
          {budget, "job=a&job=b", 400, "duplicate field `job`"},
          {budget, "", 0, ""},
      },
      kQuery, kQuery);
}

// Checks the decoded values, which the tables above leave out because their adapters drop the
// record.
TEST(Reading, QueryDecoding) {
  struct Decoded {
    std::string_view query;
    std::string_view user_id;
  };
  // The first = ends the key, so a=b is a value. A % without two hex digits stays as it is.
  // Decoded bytes that are not UTF-8 become U+FFFD: %FF gives one, and the cut-off sequence %E2%82
  // also gives one, with the x behind it kept.
  for (const Decoded& d : std::vector<Decoded>{
           {"user%5Fid=a+b", "a b"},
           {"user_id=a%2Bb", "a+b"},
           {"user_id=100%", "100%"},
           {"user_id=%zz%4", "%zz%4"},
           {"user_id=%41%62", "Ab"},
           {"user_id=a=b", "a=b"},
           {"user_id=", ""},
           {"user_id=%FF", "\xEF\xBF\xBD"},
           {"user_id=%E2%82x", "\xEF\xBF\xBDx"},
           {"user_id=%C3%A9", "\xC3\xA9"},
       }) {
    SCOPED_TRACE(std::string(d.query));
    const auto r = read_query<UiEventStreamQuery>(d.query);
    // Has to be fatal, as the lines below use the record.
    ASSERT_TRUE(r.ok()) << r.refusal().text;
    // Checks that the field is present before it is dereferenced. user_id= counts as present and
    // empty.
    ASSERT_TRUE(r.record().user_id);
    EXPECT_EQ(*r.record().user_id, d.user_id);
  }
  // A key that is not given leaves the field unset, which differs from the empty string above.
  EXPECT_FALSE(read_query<UiEventStreamQuery>("x=1").record().user_id);
}

TEST(Reading, ContentType) {
  struct Type {
    // nullopt means that the request has no such header; an empty header is a row of its own.
    std::optional<std::string_view> value;
    bool json;
  };
  // Accepted are application/json and application types ending in +json, in either case of letters
  // and with well-formed parameters. A parameter without a value, a blank ahead of the semicolon
  // or a byte outside ASCII spoils the whole header.
  for (const Type& t : std::vector<Type>{
           {std::nullopt, false},
           {"application/json", true},
           {"Application/JSON; charset=utf-8", true},
           {"application/json;charset=\"utf-8\"", true},
           {"application/vnd.api+json", true},
           {"APPLICATION/PROBLEM+JSON", true},
           {"text/plain", false},
           {"text/json", false},
           {"application/jsonx", false},
           {"application/json+xml", false},
           {"application/json ;charset=utf-8", false},
           {"application/json; charset", false},
           {"application/json\xC3\xA9", false},
           {"", false},
           {"*/*", false},
       }) {
    SCOPED_TRACE(std::string(t.value.value_or("<none>")));
    const auto refusal = check_content_type(t.value);
    EXPECT_EQ(!refusal, t.json);
    if (refusal) {
      // One answer for every kind of refusal, so a missing header reads the same as a wrong one.
      EXPECT_EQ(*refusal, (Refusal{415, "Expected request with `Content-Type: application/json`"}));
    }
  }
}

TEST(Reading, RequestSteps) {
  // The body and the query name different users, so the user id read shows which of the two was
  // the source.
  const RequestParts valid{"application/json", R"({"user_id":"u"})", "user_id=q"};
  EXPECT_EQ(read_request<ClearHistoryRequest>(valid).record().user_id, "u");
  EXPECT_EQ(read_request<ReminderStreamQuery>(valid).record().user_id, "q");

  // The content type is judged before the body, and the body route ignores the query.
  const auto no_type = read_request<ClearHistoryRequest>({std::nullopt, "not json", ""});
  // This body would be a 400 if it were parsed, so 415 shows that the content type was judged
  // first.
  EXPECT_EQ(no_type.refusal().status, 415);
  const auto text_type = read_request<ClearHistoryRequest>({"text/plain", R"({"user_id":"u"})", ""});
  // The body is good here; the content type alone is enough to refuse it.
  EXPECT_EQ(text_type.refusal().status, 415);

  // Query routes and routes without a record ignore body and content type.
  EXPECT_TRUE(read_request<AutonomyStatusQuery>({std::nullopt, "garbage", ""}).ok());
  // Without a record nothing is parsed, so neither the body, its type nor the odd query can cause
  // a refusal.
  EXPECT_TRUE(read_request<NoRecord>({"text/plain", "garbage", "x=%"}).ok());
  // The source follows from the record type alone, without a request at hand.
  EXPECT_EQ(record_source<NoRecord>(), Source::none);
  EXPECT_EQ(record_source<ClearHistoryRequest>(), Source::body);
  EXPECT_EQ(record_source<ChatHistoryQuery>(), Source::query);

  // A body of exactly the limit is read; one byte more is refused.
  std::string big = R"({"user_id":"u","pad":")";
  // The 2 taken off are the closing quote and brace, which brings the body to exactly the limit.
  big += std::string(kMaxBodyBytes - big.size() - 2, 'a') + "\"}";
  ASSERT_EQ(big.size(), kMaxBodyBytes);
  EXPECT_TRUE(read_request<ClearHistoryRequest>({"application/json", big, ""}).ok());
  // Goes in ahead of the closing quote and brace, so the JSON stays well formed and its size is
  // the only reason left to refuse it.
  big.insert(big.size() - 2, "a");
  EXPECT_EQ(read_request<ClearHistoryRequest>({"application/json", big, ""}).refusal(),
            (Refusal{413, "Failed to buffer the request body: length limit exceeded"}));
  // Shares its opening with the 413 above, but the reason is the caller's and the status is 400.
  EXPECT_EQ(body_not_received("connection closed").text, "Failed to buffer the request body: connection closed");
  EXPECT_EQ(body_not_received("connection closed").status, 400);
}

}  // namespace
}  // namespace qm::daemon
