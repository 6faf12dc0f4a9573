// The committed route reference against the real daemon: every answer a
// walk over the routes gets has a status docs/openapi.json gives its route
// and a body that fits the schema given there; a default the reference states
// is what the route uses; and the words it lists for a field are the ones the
// route takes, the deal stages' moves included.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_jobs/store.h"
#include "config/config.h"
#include "support/daemon_process.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;  // an answer's keys keep their order
using qm::test::call;
using qm::test::Reply;

// The suite shares one daemon, so what one test stores for this user is still there in the next. A
// test that counts records needs a user of its own, as the range test below takes.
constexpr const char* kUser = "ref-user";

// Whole Unix seconds, the unit the tests send as due_at, scheduled_at, start_at and end_at.
std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Reads the document once, on the first call, and keeps it for the whole run, so references into
// it that resolve, field_schema and parameter_schema hand out stay valid. Parsing does not throw:
// an absent or broken file gives a discarded value, which SetUp turns into a failed assertion
// before any lookup.
const json& reference() {
  static const json doc = [] {
    std::ifstream in(std::string(QM_SOURCE_DIR) + "/docs/openapi.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str(), nullptr, false);
  }();
  return doc;
}

// Follows a "$ref" within the document and returns what it points to, or the value itself when it
// has none. For "#/components/schemas/Deal" the first two characters are dropped and the walk goes
// through components, schemas and Deal. It calls itself on the result, so a reference to a
// reference works, but a circle of them would never end. A part that does not exist throws from
// at().
const json& resolve(const json& v) {
  if (!v.is_object() || !v.contains("$ref")) return v;
  const json* at = &reference();
  std::stringstream parts(v["$ref"].get<std::string>().substr(2));
  for (std::string part; std::getline(parts, part, '/');) at = &at->at(part);
  return resolve(*at);
}

// Why `value` does not fit `schema` (the subset of JSON Schema the reference
// writes), or "" when it fits. A record's keys come in the order it lists
// them, or sorted by name when not `in_order`.
std::string misfit(const json& schema_ref, const json& value, const std::string& where, bool in_order = true) {
  const json& schema = resolve(schema_ref);
  // One fitting option is enough under either keyword, and it settles the answer: the keywords
  // beside the list are not looked at. When no option fits, the reason of the first is reported.
  for (const char* any_of : {"anyOf", "oneOf"}) {
    if (!schema.contains(any_of)) continue;
    std::string first;
    for (const json& option : schema[any_of]) {
      const std::string why = misfit(option, value, where, in_order);
      if (why.empty()) return "";
      if (first.empty()) first = why;
    }
    return first;
  }
  // Compared as whole JSON values and before the type, so a null passes here only when the list
  // itself holds null.
  if (schema.contains("enum") &&
      std::find(schema["enum"].begin(), schema["enum"].end(), value) == schema["enum"].end()) {
    return where + ": " + value.dump() + " is none of " + schema["enum"].dump();
  }
  // Reached with no type given, the value has already passed the enum, if there was one.
  if (!schema.contains("type")) return "";  // any value
  // The parser stores 3 as an integer and 3.0 as a floating number, so 3.0 is no "integer", while
  // both are a "number".
  const auto is = [&](const std::string& type) {
    if (type == "null") return value.is_null();
    if (type == "string") return value.is_string();
    if (type == "boolean") return value.is_boolean();
    if (type == "integer") return value.is_number_integer();
    if (type == "number") return value.is_number();
    if (type == "array") return value.is_array();
    if (type == "object") return value.is_object();
    return false;
  };
  // "type" may be one word or a list such as string and null; a single word is wrapped so that the
  // loop below reads both forms alike.
  const json types = schema["type"].is_array() ? schema["type"] : json::array({schema["type"]});
  // The type that fitted decides which further checks run. With integer and null listed, a 5 goes
  // on to the integer checks and a null skips them all.
  std::string matched;
  for (const json& t : types) {
    if (is(t.get<std::string>())) matched = t.get<std::string>();
  }
  if (matched.empty()) return where + ": " + value.dump().substr(0, 80) + " is no " + schema["type"].dump();
  if (matched == "integer") {
    // A 64-bit read keeps the value whole for the comparison: 2147483647 passes and 2147483648 is
    // refused.
    if (schema.value("format", "") == "int32" &&
        (value.get<std::int64_t>() < INT32_MIN || value.get<std::int64_t>() > INT32_MAX)) {
      return where + ": " + value.dump() + " is beyond 32 bits";
    }
    // The parser stores numbers without a minus sign as unsigned, so 0 and 12 pass by here and a
    // -1 is caught.
    if (schema.contains("minimum") && value.is_number_integer() && !value.is_number_unsigned() &&
        value.get<std::int64_t>() < 0) {
      return where + ": " + value.dump() + " is below 0";
    }
  }
  if (matched == "array" && schema.contains("items")) {
    // The place grows with each step down, so a reason names the exact spot, as in "GET /inbox
    // 200.items[2].title: ...". The first misfit ends the walk.
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto why = misfit(schema["items"], value[i], where + "[" + std::to_string(i) + "]", in_order); !why.empty()) {
        return why;
      }
    }
  }
  if (matched == "object") {
    const json properties = schema.value("properties", json::object());
    // A required key has to be present, though its value may be null; whether null is allowed
    // there is for the property's own schema to say.
    for (const json& key : schema.value("required", json::array())) {
      if (!value.contains(key.get<std::string>())) return where + ": no " + key.dump();
    }
    // This order means something because json is ordered_json in these tests; the library's
    // default type would sort the keys while parsing and hide how the daemon wrote them.
    std::vector<std::string> keys;
    for (const auto& [key, item] : value.items()) keys.push_back(key);
    // The answer's keys in the order the record lists them.
    std::vector<std::string> listed;
    // Leaving out the properties the answer lacks lets an optional key be missing without
    // upsetting the order.
    for (const auto& [key, item] : properties.items()) {
      if (value.contains(key)) listed.push_back(key);
    }
    // A record is an object whose properties are named and which allows no others. With a, b and c
    // listed, an answer with a and c fits; c before a does not; and a with an unlisted x does not
    // either, since x makes the key list longer than the listed one.
    const bool record = !properties.empty() && schema.value("additionalProperties", json(true)) == json(false);
    if (record && in_order && keys != listed) {
      return where + ": keys " + json(keys).dump() + ", the record lists " + json(listed).dump();
    }
    // For a record written from a sorted map the reference's order cannot be asked for, so the
    // names have to rise in byte order instead.
    if (record && !in_order && !std::is_sorted(keys.begin(), keys.end())) {
      return where + ": keys " + json(keys).dump() + " are not sorted";
    }
    // Listed keys are checked by their own schema. The others are checked by additionalProperties
    // when that is a schema, which is how a map from names to records is described; with neither,
    // a key's value is not checked.
    for (const auto& [key, item] : value.items()) {
      if (properties.contains(key)) {
        if (auto why = misfit(properties[key], item, where + "." + key, in_order); !why.empty()) return why;
      } else if (schema.contains("additionalProperties") && schema["additionalProperties"].is_object()) {
        if (auto why = misfit(schema["additionalProperties"], item, where + "." + key, in_order); !why.empty()) {
          return why;
        }
      }
    }
  }
  return "";
}

// The media type alone, in lower case, from the raw header block. A line "Content-Type:
// application/json; charset=utf-8" gives "application/json". The first such header counts, and
// with none the result is empty, which check_against_reference then reports as a type the
// reference does not give.
std::string content_type(const Reply& r) {
  std::istringstream lines(r.headers);
  for (std::string line; std::getline(lines, line);) {
    std::string lower = line;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.rfind("content-type:", 0) == 0) {
      // 13 is the length of "content-type:", so the value starts right after the colon.
      std::string v = lower.substr(13);
      v.erase(0, v.find_first_not_of(' '));
      // Splitting on line feeds leaves the carriage return at the end of the line; it is cut here
      // along with any parameters, or the lookup by media type would miss.
      v = v.substr(0, v.find_first_of(";\r"));
      return v;
    }
  }
  return "";
}

// The reference lists paths without a query, so "/inbox?user_id=x" is looked up as "/inbox".
// Without a question mark find gives npos and the whole target is kept.
std::string path_only(const std::string& target) { return target.substr(0, target.find('?')); }

// The JSON objects of the "data: " lines of an event-stream body, keys in order.
std::vector<json> events_of(const std::string& body) {
  std::vector<json> out;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    // Each data line counts as an event of its own. One that does not parse is kept as a discarded
    // value, so it is not lost from the count.
    if (line.rfind("data: ", 0) == 0) out.push_back(json::parse(line.substr(6), nullptr, false));
  }
  return out;
}

// The reference keys its operations by methods in lower case, so "POST" is looked up as "post".
// The cast to unsigned char matters because tolower is undefined for negative values.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// What the reference says the operation answers with this status and media
// type; why not, when it says nothing of it.
std::string check_against_reference(const std::string& method, const std::string& target, long status,
                                    const std::string& media, const std::string& body) {
  const json& paths = reference().at("paths");
  const std::string path = path_only(target);
  // Paths are matched letter for letter, with no templates filled in. This test comes before any
  // indexing, because indexing a const json with a missing key is undefined.
  if (!paths.contains(path) || !paths[path].contains(lower(method))) return "no operation " + method + " " + path;
  const json& responses = paths[path][lower(method)].at("responses");
  const std::string code = std::to_string(status);
  if (!responses.contains(code))
    return method + " " + path + " answered " + code + ", which the reference does not give";
  // A response may itself be a reference to a shared one, so it is resolved before its content is
  // read.
  const json& response = resolve(responses[code]);
  if (!response.contains("content") || !response["content"].contains(media)) {
    return method + " " + path + " " + code + " answered " + media + ", which the reference does not give";
  }
  const json& schema = response["content"][media].at("schema");
  if (media == "application/json") {
    const json value = json::parse(body, nullptr, false);
    // An unreadable body is reported by itself here, which says more than a type misfit on a
    // discarded value would.
    if (value.is_discarded()) return method + " " + path + " " + code + ": the body is not JSON";
    return misfit(schema, value, method + " " + path + " " + code);
  }
  if (media == "text/event-stream") {
    // Where the reference says the keys are sorted, they are checked for that.
    const bool in_order = schema.value("description", "").find("sorted") == std::string::npos;
    // The schema of one event stands under the extension "x-event-data", since the media type's
    // own schema describes the stream as text. A stream with no events passes here;
    // stream_until_event checks for at least one.
    for (const json& event : events_of(body)) {
      if (auto why = misfit(schema.at("x-event-data"), event, method + " " + path + " event", in_order); !why.empty()) {
        return why;
      }
    }
  }
  // For other media types the status and the type are all that is compared.
  return "";
}

// Runs one daemon for the whole suite and checks each answer it gets. The usual path is ok, then
// ask, then check, which hands the reply to check_against_reference and so to misfit. The state is
// static because the test framework makes a new fixture object for each test, while the daemon,
// its port and the notes on answers must outlive them.
class ApiReferenceDaemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The reminder dispatch job slowed to a day, so that a due reminder waits
    // for the stream.
    suite_ = new qm::test::SuiteDaemon([](qm::config::Config& config) {
      qm::test::roomy_rate_limits(config);
      // Settings already under tools are kept; only the one interval is replaced.
      json tools = config.tools.value_or(json::object());
      tools["reminders"]["poll_seconds"] = 86400;
      config.tools = tools;
    });
    port_ = suite_->port();
  }
  static void TearDownTestSuite() { delete suite_; }
  void SetUp() override {
    // A failed ASSERT in SetUp keeps the test body from running. Without a readable reference or a
    // port, each call would fail in its own way and bury the cause, so the daemon's log is shown
    // instead.
    ASSERT_TRUE(reference().is_object()) << "docs/openapi.json does not parse";
    ASSERT_NE(port_, 0) << suite_->log();
  }

  // One call, its answer checked against the reference; the body as JSON
  // (discarded when it is none). Every operation answered 2xx is noted.
  static json ask(const std::string& method, const std::string& target, const json& body = nullptr,
                  std::vector<std::string> headers = {}) {
    // An empty list asks for the usual headers, with the JSON content type added when there is a
    // body. A request meant to go out with no headers at all therefore cannot be made through
    // here.
    if (headers.empty()) headers = body.is_null() ? qm::test::token_headers() : qm::test::json_token_headers();
    const Reply r = call(port_, method, target, headers, false, body.is_null() ? std::string() : body.dump());
    check(method, target, r);
    return json::parse(r.body, nullptr, false);
  }
  static void check(const std::string& method, const std::string& target, const Reply& r) {
    // The check runs on errors too, so a refused request still has to be a refusal the reference
    // describes.
    const std::string why = check_against_reference(method, target, r.status, content_type(r), r.body);
    EXPECT_EQ(why, "") << r.body.substr(0, 400);
    // Only successes count as answered; an operation that was merely refused stays on the missing
    // list of the first test. The query is dropped, so calls with different parameters count as
    // one operation.
    if (r.status >= 200 && r.status < 300) answered_.insert(method + " " + path_only(target));
    // Holds the latest call alone, so a test has to read it before it asks anything else.
    last_status_ = r.status;
  }
  static json ok(const std::string& method, const std::string& target, const json& body = nullptr) {
    // An unexpected status is noted and the test goes on with the answer. A caller that needs an
    // id from it does stop: turning the missing value into an int throws, which ends that test as
    // a failure.
    json answer = ask(method, target, body);
    EXPECT_TRUE(last_status_ >= 200 && last_status_ < 300)
        << method << " " << target << " " << last_status_ << " " << answer.dump().substr(0, 300);
    return answer;
  }
  // An event-stream route read until its first event, with `meanwhile` run
  // once the stream has had time to start.
  static void stream_until_event(const std::string& target, const std::function<void()>& meanwhile = {}) {
    // Reading the stream blocks this thread until an event or the time limit, so the change that
    // causes the event has to come from a second one. The half second gives the stream time to
    // connect; a change made earlier might be over before anyone listens.
    std::thread side([&] {
      std::this_thread::sleep_for(500ms);
      if (meanwhile) meanwhile();
    });
    const Reply r = qm::test::stream(
        port_, target, [](const std::string& body) { return !events_of(body).empty(); }, 10s,
        qm::test::token_headers());
    // The side thread may write answered_ and last_status_ through ask, and neither is locked.
    // Joining it first keeps check below from touching them at the same time.
    side.join();
    EXPECT_FALSE(events_of(r.body).empty()) << target;
    check("GET", target, r);
  }

  // A record or field the reference does not have throws from at() and fails the test. The
  // reference returned points into the one parsed document, so callers may keep it.
  static const json& field_schema(const std::string& record, const std::string& field) {
    return reference().at("components").at("schemas").at(record).at("properties").at(field);
  }
  // Looks among the parameters of the path's GET operation, which have to be written out in place,
  // as references are not followed here.
  static const json& parameter_schema(const std::string& path, const std::string& name) {
    for (const json& p : reference().at("paths").at(path).at("get").at("parameters")) {
      if (p.at("name") == name) return p.at("schema");
    }
    ADD_FAILURE() << path << " has no parameter " << name;
    // Something has to be returned by reference after the failure is noted, and a static null
    // outlives the call.
    static const json none;
    return none;
  }

  // Owned by the suite: made in SetUpTestSuite and deleted in TearDownTestSuite, so the daemon
  // does not linger until the program's static objects are destroyed.
  static qm::test::SuiteDaemon* suite_;
  static int port_;
  // Names such as "GET /inbox", gathered over the tests run so far in this process.
  static std::set<std::string> answered_;
  static long last_status_;
};

qm::test::SuiteDaemon* ApiReferenceDaemon::suite_ = nullptr;
int ApiReferenceDaemon::port_ = 0;
std::set<std::string> ApiReferenceDaemon::answered_;
long ApiReferenceDaemon::last_status_ = 0;

// Walks the routes in an order in which each record exists before it is used: ids come from the
// create calls, the routes that read or change them follow, and the deletions come last. The end
// compares the operations answered with those the reference lists.
TEST_F(ApiReferenceDaemon, EveryAnswerIsTheRecordTheReferenceGivesIt) {
  const std::string u = kUser;
  const std::string q = "?user_id=" + u;
  ok("GET", "/health");
  // Asked with a bare call, as answers given before the search is ready are not part of the check;
  // the line after the wait puts the same route to it.
  ASSERT_TRUE(qm::test::eventually(
      [] { return json::parse(call(port_, "GET", "/search/health").body, nullptr, false).value("ready", false); }));
  ok("GET", "/search/health");
  ok("GET", "/search/stats");

  // Contacts and their notes.
  const int contact =
      ok("POST", "/crm/contacts/create",
         {{"user_id", u}, {"full_name", "Ada Lovelace"}, {"email", "ada@example.com"}})["contact"]["id"];
  // Where the reference has both a plural and a singular path, each is an operation of its own and
  // has to be called, or the count at the end reports it.
  const int second_contact =
      ok("POST", "/crm/contact/create", {{"user_id", u}, {"full_name", "Bob Babbage"}})["contact"]["id"];
  ok("GET", "/crm/contacts" + q);
  ok("POST", "/crm/contacts/update", {{"user_id", u}, {"id", contact}, {"company", "Engines"}});
  ok("POST", "/crm/contact/update", {{"user_id", u}, {"id", contact}, {"job_title", "Analyst"}});
  ok("GET", "/crm/contacts/financial_summary" + q + "&contact_id=" + std::to_string(contact));
  ok("GET", "/crm/followups_due" + q);
  const int contact_note =
      ok("POST", "/crm/contacts/notes", {{"user_id", u}, {"contact_id", contact}, {"body", "met"}})["note"]["id"];
  ok("POST", "/crm/contacts/notes/update", {{"user_id", u}, {"note_id", contact_note}, {"body", "met twice"}});
  ok("GET", "/crm/contacts/notes" + q + "&contact_id=" + std::to_string(contact));
  ok("POST", "/crm/contacts/notes/delete", {{"user_id", u}, {"note_id", contact_note}});

  // Deals, their roles, notes, stages and clones.
  const int deal = ok("POST", "/crm/deals/create", {{"user_id", u}, {"title", "Engine order"}})["deal"]["id"];
  ok("POST", "/crm/deal/create", {{"user_id", u}, {"title", "Second order"}, {"stage", "won"}});
  ok("GET", "/crm/deals" + q);
  ok("POST", "/crm/deals/update", {{"user_id", u}, {"id", deal}, {"value_cents", 12000}});
  ok("POST", "/crm/deal/update", {{"user_id", u}, {"id", deal}, {"story_points", 3}});
  ok("POST", "/crm/deals/contacts", {{"user_id", u}, {"deal_id", deal}, {"contact_id", contact}});
  ok("GET", "/crm/deals/contacts" + q + "&deal_id=" + std::to_string(deal));
  const int deal_note =
      ok("POST", "/crm/deals/notes", {{"user_id", u}, {"deal_id", deal}, {"body", "called"}})["note"]["id"];
  ok("POST", "/crm/deals/notes/update", {{"user_id", u}, {"note_id", deal_note}, {"body", "called back"}});
  ok("GET", "/crm/deals/notes" + q + "&deal_id=" + std::to_string(deal));
  ok("POST", "/crm/deals/notes/delete", {{"user_id", u}, {"note_id", deal_note}});
  ok("POST", "/crm/deals/move_stage", {{"user_id", u}, {"id", deal}, {"stage", "qualified"}});
  // Continues from the stage the move before left the deal in. Moves the reference does not list
  // are refused, so new steps here have to follow its list.
  ok("POST", "/crm/deal/move_stage", {{"user_id", u}, {"id", deal}, {"stage", "proposal"}});
  // The copy is kept for the capacity routes further down, which need a deal, and is deleted near
  // the end.
  const int clone = ok("POST", "/crm/deals/clone", {{"user_id", u}, {"id", deal}})["deal"]["id"];
  ok("POST", "/crm/deal/clone", {{"user_id", u}, {"id", deal}, {"title", "Third order"}});
  ok("GET", "/crm/stale_deals" + q);
  ok("POST", "/crm/scheduler_tick", {{"user_id", u}});

  // Linked to-do items, their results, reminders, the inbox.
  const int todo =
      ok("POST", "/crm/todos",
         {{"user_id", u}, {"title", "Send the quote"}, {"contact_id", contact}, {"deal_id", deal}})["todo_id"];
  const std::string todo_q = q + "&todo_id=" + std::to_string(todo);
  // Reading comes before the unlinking below, so the item is answered here with its contact and
  // its deal still attached.
  ok("GET", "/crm/todos/detail" + todo_q);
  ok("POST", "/crm/todos/update", {{"user_id", u}, {"todo_id", todo}, {"notes", "with prices"}});
  const int result =
      ok("POST", "/crm/todo_results",
         {{"user_id", u}, {"todo_id", todo}, {"modality", "call"}, {"summary", "agreed"}})["result"]["id"];
  ok("POST", "/crm/todo_results/update",
     {{"user_id", u}, {"result_id", result}, {"modality", "email"}, {"summary", "sent"}});
  ok("GET", "/crm/todo_results" + todo_q);
  ok("POST", "/crm/todo_results/delete", {{"user_id", u}, {"result_id", result}});
  ok("POST", "/crm/todos/unlink_contact", {{"user_id", u}, {"todo_id", todo}});
  ok("POST", "/crm/todos/unlink_deal", {{"user_id", u}, {"todo_id", todo}});
  ok("GET", "/inbox" + q);
  ok("GET", "/inbox/actionable_count" + q);
  ok("POST", "/inbox/transition", {{"user_id", u}, {"origin_ref", "todo:" + std::to_string(todo)}, {"action", "ack"}});
  ok("POST", "/crm/todos/delete", {{"user_id", u}, {"todo_id", todo}});
  const int reminder = ok("POST", "/crm/reminders",
                          {{"user_id", u}, {"title", "Call Ada"}, {"due_at", now_s() + 3600}})["reminder"]["id"];
  ok("POST", "/crm/reminders/update", {{"user_id", u}, {"id", reminder}, {"title", "Call Ada again"}});
  ok("GET", "/crm/reminders" + q);
  ok("POST", "/crm/reminders/delete", {{"user_id", u}, {"id", reminder}});

  // Capacity.
  const json owner = {{"user_id", u}, {"owner_id", "owner-1"}};
  // Takes its argument by value and adds the user and owner to it, so each request can name just
  // the fields that are special to it.
  auto with = [&](json extra) {
    extra.update(owner);
    return extra;
  };
  ok("POST", "/crm/capacity/working_profile", owner);
  ok("POST", "/crm/capacity/commitment_override", with({{"committed_story_points_override", 5}}));
  ok("POST", "/crm/capacity/recovery_policy", owner);
  ok("POST", "/crm/capacity/focus_cycles",
     with({{"cycle_type", "focus"}, {"start_at", now_s() - 1500}, {"end_at", now_s()}}));
  ok("POST", "/crm/capacity/overrides", with({{"hours_override", 10.0}, {"reason", "holiday"}}));
  for (const char* route : {"/crm/capacity/evaluate", "/crm/capacity/blockers", "/crm/capacity/admit"}) {
    ok("POST", route, with({{"deal_id", clone}, {"required_story_points_new_job", 1.0}}));
  }
  for (const char* view : {"execution", "burnout", "pomodoro_plan", "adherence_trend", "burnout_mitigation_trend",
                           "override_trend", "forecast_error_trend", "prediction_quality_trend", "story_points"}) {
    ok("GET", std::string("/crm/capacity/") + view + q + "&owner_id=owner-1");
  }

  // Search and the model budgets.
  ok("POST", "/search/unified", {{"user_id", u}, {"query", "Ada"}});
  ok("POST", "/search/reindex", {{"user_id", u}});
  ok("GET", "/llm/budget/config");
  ok("GET", "/llm/budget/health");
  ok("GET", "/llm/budget/summary?window=hour");

  // Agent jobs, far in the future so that no worker takes them meanwhile.
  const std::int64_t later = now_s() + 86400;
  const int job =
      ok("POST", "/agent/jobs", {{"user_id", u}, {"title", "Tidy up"}, {"scheduled_at", later}})["job"]["id"];
  const int other_job =
      ok("POST", "/agent/jobs", {{"user_id", u}, {"title", "Sort out"}, {"scheduled_at", later}})["job"]["id"];
  ok("GET", "/agent/jobs" + q);
  ok("GET", "/agent/jobs/detail" + q + "&job_id=" + std::to_string(job));
  ok("POST", "/agent/jobs/cancel", {{"user_id", u}, {"job_id", job}});
  {
    // Only a failed job is retried: this one fails as a worker's run would end.
    auto store = qm::agent_jobs::agent_job_store_from_db_path(suite_->db());
    // The store opens the database the daemon is using, from the test's own process. The assertion
    // has to come first, because the lines after it use the store.
    ASSERT_TRUE(store.ok()) << store.error().display();
    ASSERT_TRUE(store->update_job_status(other_job, "running").ok());
    ASSERT_TRUE(store->update_job_status(other_job, "failed").ok());
  }
  ok("POST", "/agent/jobs/retry", {{"user_id", u}, {"job_id", other_job}});
  // The cancelled job stays, so the job stream further down still has a record of this user to
  // show.
  ok("POST", "/agent/jobs/delete", {{"user_id", u}, {"job_id", other_job}});
  ok("GET", "/agent/jobs/health");

  // Chat, memory, autonomy and the operations routes.
  ok("POST", "/process_text", {{"user_id", u}, {"text", "Hello there"}});
  ok("POST", "/process_text_stream", {{"user_id", u}, {"text", "Hello again"}});
  ok("GET", "/chat_history" + q);
  ok("POST", "/memory_search", {{"user_id", u}, {"query", "hello"}});
  ok("POST", "/clear_user_history", {{"user_id", u}});
  // Another user's data is cleared, because the contacts and deals of this one are still needed
  // for the deletions at the end.
  ok("POST", "/clear_user_data", {{"user_id", "ref-someone-else"}});
  ok("GET", "/autonomy/status" + q);
  ok("GET", "/autonomy/history" + q);
  ok("POST", "/autonomy/tick", {{"user_id", u}, {"force", true}});
  ok("GET", "/audit/events" + q);
  ok("GET", "/reminders/delivery_events" + q);
  ok("POST", "/doctor");
  ok("POST", "/security_audit");
  ok("POST", "/preload_boot", {{"user_id", u}});
  // The request id ties a preview to the decision on it. Two are needed, since one request is
  // approved and the other denied.
  const auto intent = [&](const std::string& id) {
    return json{{"request_id", id},
                {"actor", "desktop"},
                {"user_id", "payer"},
                {"action_type", "payment"},
                {"amount_atomic", 10},
                {"payee", "merchant.localhost"},
                {"context_requires_approval", true}};
  };
  ok("POST", "/signer/preview", intent("ref-a"));
  ok("POST", "/signer/approve", {{"request_id", "ref-a"}});
  ask("POST", "/signer/sign", {{"request_id", "ref-a"}});  // signing is switched off: a 403 the reference gives
  ok("POST", "/signer/preview", intent("ref-b"));
  ok("POST", "/signer/deny", {{"request_id", "ref-b"}});

  // The three event streams.
  stream_until_event("/agent/jobs/stream" + q);
  // Due a second ago and made before the stream is opened, so it is already waiting when the
  // stream is read; the slowed dispatch job leaves it there.
  ok("POST", "/crm/reminders", {{"user_id", u}, {"title", "Due now"}, {"due_at", now_s() - 1}});
  stream_until_event("/reminder_stream" + q);
  stream_until_event("/ui_events" + q, [&] {
    ask("POST", "/crm/contacts/create", {{"user_id", u}, {"full_name", "Carol"}});
  });

  // The deletions, last of the records.
  ok("POST", "/crm/contacts/delete", {{"user_id", u}, {"id", contact}});
  ok("POST", "/crm/contact/delete", {{"user_id", u}, {"id", second_contact}});
  ok("POST", "/crm/deals/delete", {{"user_id", u}, {"id", clone}});
  ok("POST", "/crm/deal/delete", {{"user_id", u}, {"id", deal}});

  ok("POST", "/reload_config");

  // Every operation the policy lets through was answered, and answered as the
  // reference says, but the one the signing policy always refuses and the
  // factory reset, whose defaults would send the next heartbeat to the
  // public model service.
  std::set<std::string> missing;
  for (const auto& [path, methods] : reference().at("paths").items()) {
    for (const auto& [method, op] : methods.items()) {
      // Any method but get is taken as POST, the two the reference is expected to use. The name
      // has to match the form check puts into answered_.
      const std::string name = (method == "get" ? "GET " : "POST ") + path;
      const json& responses = op.at("responses");
      // Operations closed by policy are known by the wording of their 403 in the reference. If
      // that wording changes, they turn up in the missing list.
      const bool by_policy =
          responses.contains("403") &&
          resolve(responses["403"]).value("description", "").find("Refused by the product policy") != std::string::npos;
      const bool left_out = name == "POST /signer/sign" || name == "POST /factory_reset_config";
      if (!by_policy && !left_out && !answered_.contains(name)) missing.insert(name);
    }
  }
  // The names are gathered first and printed together, so one run shows all the gaps.
  EXPECT_TRUE(missing.empty()) << "not answered: " << json(missing).dump();
}

// Each case provokes one error and is checked twice: for the exact status expected, and for a body
// that fits what the reference gives for that status. The contact and the cancelled job made first
// give the 403 for a stranger and the 409 for a retry something real to act on.
TEST_F(ApiReferenceDaemon, ErrorAnswersAreTheOnesTheReferenceGives) {
  const std::string u = kUser;
  const int contact = ok("POST", "/crm/contacts/create", {{"user_id", u}, {"full_name", "Dora"}})["contact"]["id"];
  const int job =
      ok("POST", "/agent/jobs", {{"user_id", u}, {"title", "Once"}, {"scheduled_at", now_s() + 86400}})["job"]["id"];
  ok("POST", "/agent/jobs/cancel", {{"user_id", u}, {"job_id", job}});  // a cancelled job is not retried
  const struct {
    const char* method;
    std::string target;
    json body;
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {"GET", "/llm/budget/config", nullptr, {"x-api-key: wrong"}, 401},
      {"GET", "/crm/finance/intents?user_id=x", nullptr, {}, 403},
      {"POST",
       "/crm/contacts/create",
       nullptr,
       {"x-api-key: " + std::string(qm::test::kDaemonToken), "content-type: application/json"},
       400},
      {"POST", "/crm/contacts/create", json::array({1}), {}, 422},
      {"POST",
       "/crm/contacts/create",
       {{"user_id", u}, {"full_name", "x"}},
       {std::string("x-api-key: ") + qm::test::kDaemonToken},
       415},
      {"GET", "/crm/contacts?user_id=" + u + "&limit=many", nullptr, {}, 400},
      {"POST", "/crm/contacts/update", {{"user_id", "ref-intruder"}, {"id", contact}, {"company", "x"}}, {}, 403},
      {"POST", "/crm/contacts/update", {{"user_id", u}, {"id", 999999}, {"company", "x"}}, {}, 404},
      {"GET", "/crm/contacts/financial_summary?user_id=" + u, nullptr, {}, 422},
      {"POST", "/agent/jobs/retry", {{"user_id", u}, {"job_id", job}}, {}, 409},
      {"POST", "/inbox/transition", {{"user_id", u}, {"origin_ref", "todo:1"}, {"action", "explode"}}, {}, 400},
      {"POST",
       "/crm/todo_results",
       {{"user_id", u}, {"todo_id", 999999}, {"modality", "fax"}, {"summary", "s"}},
       {},
       400},
      {"POST",
       "/process_text_stream",
       nullptr,
       {"x-api-key: " + std::string(qm::test::kDaemonToken), "content-type: application/json"},
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    std::vector<std::string> headers = c.headers;
    // The same rule as in ask. The cases with headers of their own are those in which the token or
    // the content type is the point.
    if (headers.empty()) headers = c.body.is_null() ? qm::test::token_headers() : qm::test::json_token_headers();
    // A null body normally sends nothing. The exception is a 400 case with two headers: there the
    // token and the JSON content type are both right, so the text "not json" is what gets refused.
    const std::string body =
        c.body.is_null() ? (c.status == 400 && headers.size() == 2 ? "not json" : "") : c.body.dump();
    // Goes past ask to compare the status itself before the answer is put to the reference.
    const Reply r = call(port_, c.method, c.target, headers, false, body);
    EXPECT_EQ(r.status, c.status) << r.body;
    check(c.method, c.target, r);
  }
}

// Leaves a field out, then compares what the daemon stored or used with the default in the
// reference. Both sides are read at run time, so changing either one alone fails the test.
TEST_F(ApiReferenceDaemon, TheDefaultsTheReferenceStatesAreWhatTheRoutesUse) {
  const std::string u = kUser;
  const json job =
      ok("POST", "/agent/jobs", {{"user_id", u}, {"title", "No priority given"}, {"scheduled_at", now_s() + 86400}});
  EXPECT_EQ(job["job"]["priority"], field_schema("AgentJobCreateRequest", "priority").at("default"));

  const json deal = ok("POST", "/crm/deals/create", {{"user_id", u}, {"title", "No stage given"}});
  EXPECT_EQ(deal["deal"]["stage"], field_schema("CrmCreateDealRequest", "stage").at("default"));
  const int contact = ok("POST", "/crm/contacts/create", {{"user_id", u}, {"full_name", "Eve"}})["contact"]["id"];
  // A role left out and one of blanks alone must both end as the default. The null here stands for
  // leaving the key out; it is not sent.
  for (const json& role : {json(nullptr), json("   ")}) {
    json body = {{"user_id", u}, {"deal_id", deal["deal"]["id"]}, {"contact_id", contact}};
    if (!role.is_null()) body["role"] = role;
    const json attached = ok("POST", "/crm/deals/contacts", body);
    EXPECT_EQ(attached["contact"]["role"], field_schema("CrmAttachDealContactRequest", "role").at("default")) << role;
  }

  // Gives the list at least one open reminder, so the two answers compared below are not simply
  // both empty.
  ok("POST", "/crm/reminders", {{"user_id", u}, {"title", "Open one"}, {"due_at", now_s() + 3600}});
  const json& status_default = parameter_schema("/crm/reminders", "status").at("default");
  EXPECT_EQ(ok("GET", "/crm/reminders?user_id=" + u),
            ok("GET", "/crm/reminders?user_id=" + u + "&status=" + status_default.get<std::string>()));

  const json summary = ok("GET", "/llm/budget/summary");
  EXPECT_EQ(summary["filters"]["window"], parameter_schema("/llm/budget/summary", "window").at("default"));
}

// A count the reference says the route takes into a range: every value the
// reader accepts is answered, one below the range as its low end.
TEST_F(ApiReferenceDaemon, TheRangeTheReferenceGivesIsTheOneTheRouteTakesALimitInto) {
  // A fresh user, so the three items made next are all its inbox holds and the counts below are
  // exact.
  const std::string u = std::string(kUser) + "-range";
  for (int i = 0; i < 3; ++i) ok("POST", "/crm/todos", {{"user_id", u}, {"title", "Ranged " + std::to_string(i)}});
  const json& limit = parameter_schema("/inbox", "limit");
  ASSERT_TRUE(limit.contains("x-taken-within")) << limit.dump();
  // This range is what a value is brought into, and it is narrower than the values the reader
  // accepts; the largest accepted one stands under "maximum" and is used in the last check.
  const std::uint64_t low = limit["x-taken-within"]["minimum"], high = limit["x-taken-within"]["maximum"];
  EXPECT_EQ(low, 1u);
  EXPECT_EQ(high, 500u);
  EXPECT_NE(limit.value("description", "").find("above 500 as 500"), std::string::npos) << limit.dump();
  const auto listed = [&](const std::string& value) {
    return ok("GET", "/inbox?user_id=" + u + "&limit=" + value)["items"].size();
  };
  // With three items the results tell the cases apart: 0 is raised to 1 and gives one item, 2 is
  // taken as it is, and the largest accepted value is answered with all three where it might have
  // been refused.
  EXPECT_EQ(listed("0"), low);
  EXPECT_EQ(listed("2"), 2u);
  EXPECT_EQ(listed(limit.at("maximum").dump()), 3u);
}

// The values a field's description lists, each with the words that stand
// for it: "one of `a` (or `b`, `c`), `d`. ..." as the reference writes it.
std::map<std::string, std::vector<std::string>> values_of(const json& schema) {
  const std::string text = schema.at("description");
  // Stops at the end of the first sentence, so words quoted in later sentences are not taken for
  // values. Without a ". " the whole text is read.
  const std::string list = text.substr(0, text.find(". "));
  std::map<std::string, std::vector<std::string>> out;
  // The first group is the value and the second, when there is one, the text within "(or ...)". In
  // the form above, a is listed with a, b and c, and d with itself alone. The regex iterators
  // point into the text and the expression, so both have to be named variables that outlive the
  // loops.
  const std::regex value(R"(`([^`]+)`(?: \(or ([^)]*)\))?)");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), value); it != std::sregex_iterator(); ++it) {
    // The value itself comes first among its spellings, so a loop over the words tries it too.
    std::vector<std::string> words{(*it)[1]};
    const std::string aliases = (*it)[2];
    const std::regex alias("`([^`]+)`");
    for (auto a = std::sregex_iterator(aliases.begin(), aliases.end(), alias); a != std::sregex_iterator(); ++a) {
      words.push_back((*a)[1]);
    }
    out[(*it)[1]] = words;
  }
  return out;
}

// "Moves: `a` → `b`, `c`; `d` → `e`." as pairs.
std::vector<std::pair<std::string, std::string>> moves_of(const json& schema) {
  const std::string text = schema.at("description");
  const auto at = text.find("Moves: ");
  std::vector<std::pair<std::string, std::string>> out;
  // No list gives no moves; the caller's check on the number of moves keeps that from passing as a
  // success.
  if (at == std::string::npos) return out;
  // 7 is the length of "Moves: ". The reading runs to the end of the description, so the moves
  // have to be the last thing in it.
  std::stringstream groups(text.substr(at + 7));
  const std::regex word("`([^`]+)`");
  for (std::string group; std::getline(groups, group, ';');) {
    std::vector<std::string> words;
    for (auto it = std::sregex_iterator(group.begin(), group.end(), word); it != std::sregex_iterator(); ++it) {
      words.push_back((*it)[1]);
    }
    // The first word of a group is the stage left and the others are the stages reached: the form
    // above gives a to b, a to c and d to e.
    for (std::size_t i = 1; i < words.size(); ++i) out.emplace_back(words[0], words[i]);
  }
  return out;
}

// Takes the words from the reference's own descriptions and tries each on its route. The fixed
// counts guard the reading: if the wording of a description changed so that values_of or moves_of
// found too little, the loops would otherwise pass while trying nothing.
TEST_F(ApiReferenceDaemon, TheWordsTheReferenceListsAreTheOnesTheRoutesTake) {
  const std::string u = kUser;
  // Every spelling of a modality is stored as its value; another word is refused.
  const int todo = ok("POST", "/crm/todos", {{"user_id", u}, {"title", "Log the results"}})["todo_id"];
  const auto modalities = values_of(field_schema("CrmCreateTodoResultRequest", "modality"));
  ASSERT_EQ(modalities.size(), 5u);
  for (const auto& [modality, words] : modalities) {
    for (const std::string& word : words) {
      const json made =
          ok("POST", "/crm/todo_results", {{"user_id", u}, {"todo_id", todo}, {"modality", word}, {"summary", "s"}});
      EXPECT_EQ(made["result"]["modality"], modality) << word;
    }
  }
  // Uses ask because the refusal is wanted; ok would count the 400 as a failure.
  ask("POST", "/crm/todo_results", {{"user_id", u}, {"todo_id", todo}, {"modality", "fax"}, {"summary", "s"}});
  EXPECT_EQ(last_status_, 400);

  // Every spelling of a stage creates a deal in that stage.
  const json& stage = field_schema("CrmMoveDealStageRequest", "stage");
  const auto stages = values_of(stage);
  ASSERT_EQ(stages.size(), 7u);
  for (const auto& [name, words] : stages) {
    for (const std::string& word : words) {
      EXPECT_EQ(
          ok("POST", "/crm/deals/create", {{"user_id", u}, {"title", "As " + word}, {"stage", word}})["deal"]["stage"],
          name)
          << word;
    }
  }
  // Each move the reference lists is made; a move it does not list is refused.
  const auto moves = moves_of(stage);
  ASSERT_EQ(moves.size(), 11u);
  // Kept as a set to confirm below that the two moves expected to fail are really not in the
  // reference.
  std::set<std::pair<std::string, std::string>> listed(moves.begin(), moves.end());
  for (const auto& [from, to] : moves) {
    // Each move starts from a new deal made in its first stage, so no move depends on one before
    // it.
    const int deal =
        ok("POST", "/crm/deals/create", {{"user_id", u}, {"title", from + " to " + to}, {"stage", from}})["deal"]["id"];
    EXPECT_EQ(ok("POST", "/crm/deals/move_stage", {{"user_id", u}, {"id", deal}, {"stage", to}})["deal"]["stage"], to)
        << from << " -> " << to;
  }
  // One pair skips stages and the other leaves a closed deal.
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"lead", "contract"}, {"closed_won", "lead"}}) {
    ASSERT_FALSE(listed.contains({from, to}));
    const int deal =
        ok("POST", "/crm/deals/create", {{"user_id", u}, {"title", "Stuck " + from}, {"stage", from}})["deal"]["id"];
    ask("POST", "/crm/deals/move_stage", {{"user_id", u}, {"id", deal}, {"stage", to}});
    EXPECT_EQ(last_status_, 400) << from << " -> " << to;
  }

  // Every listed inbox action is one the route reads (whether the item may
  // make that move is another matter); another word is refused.
  for (const auto& [action, words] : values_of(field_schema("InboxTransitionRequest", "action"))) {
    for (const std::string& word : words) {
      // A new item for each word, since an action that works may change the item and so the answer
      // to the next.
      const int item = ok("POST", "/crm/todos", {{"user_id", u}, {"title", "Act on it: " + word}})["todo_id"];
      const json answer = ask("POST", "/inbox/transition",
                              {{"user_id", u}, {"origin_ref", "todo:" + std::to_string(item)}, {"action", word}});
      // Any other refusal is accepted here, as long as ask finds its status and body in the
      // reference.
      EXPECT_NE(answer.value("error", ""), "Unsupported inbox action") << word;
    }
  }

  // Each listed reminder status and summary window is answered as itself.
  for (const auto& [status, words] : values_of(parameter_schema("/crm/reminders", "status"))) {
    ok("GET", "/crm/reminders?user_id=" + u + "&status=" + status);
  }
  for (const auto& [window, words] : values_of(parameter_schema("/llm/budget/summary", "window"))) {
    // The answer repeats the window it used, so a word quietly replaced by the default would show.
    EXPECT_EQ(ok("GET", "/llm/budget/summary?window=" + window)["filters"]["window"], window);
  }
}

}  // namespace
