/*
 * Writes the reference of the daemon's HTTP API from one set of tables in two forms, a Markdown
 * page and an OpenAPI 3.1 document. Both walk route_table() and follow each row to its request
 * schema and answer records, which are gathered first so that each is described once. Small
 * functions turn a field, a value or a row into a table cell or a JSON schema, and the two public
 * functions put these pieces together. Nothing is kept between calls, and the JSON keys stay in
 * insertion order because ordered_json is used.
 */
#include "api_reference/api_reference.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/responses.h"
#include "daemon/route_table.h"
#include "daemon/routes.h"
#include "daemon/routes/finance_frame.h"

namespace qm::api_reference {

namespace {

using namespace qm::daemon;
using routes::FinanceErrorCode;
using routes::FinanceErrorResponse;

using nlohmann::ordered_json;

// Printed in both outputs, so a renamed build target must be changed here too.
constexpr std::string_view kRegenerate = "cmake --build build --target api-docs";

// The policy layer's status for the row's path, or 0 when it lets it through.
int policy_status(const RouteRow& row) {
  // The probe carries only the method and the path, so a refusal that depends on headers or a body
  // would not show in the reference.
  http::HttpRequest probe;
  probe.method = std::string(row.method);
  probe.path = std::string(row.path);
  const auto refused = enforce_policy_restrictions(probe);
  return refused ? refused->status : 0;
}

// What a handler's error status says, in the table and in the document.
std::string_view error_meaning(int status) {
  // A new error status needs a case here and a place in the status list of api_reference_markdown;
  // without the case it gets the general sentence at the end.
  switch (status) {
    case 400: return "The route refused a value of the request.";
    case 403: return "The record is another user's, or the route's own policy refused the request.";
    case 404: return "A record the request names does not exist (for some routes: is not the user's).";
    case 409: return "The request conflicts with the state of a record, or with a run in progress.";
    case 422: return "A value the route needs is missing.";
    case 500: return "The route failed: a store could not be opened, read or written, or the agent failed.";
    case 503: return "The search index is not open or not ready.";
  }
  return "The route's own failure.";
}

// Opens the description of a JSON answer in the OpenAPI document, as in "Accepted: Name."; a
// status without a case reads "Answer: Name.".
std::string_view status_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 429: return "Too many requests";
  }
  return "Answer";
}

// The source has one row per message phrase, so a code can come back more than once; add_errors
// removes the repeats.
std::vector<FinanceErrorCode> finance_codes_of(int status) {
  std::vector<FinanceErrorCode> out;
  for (const FinanceErrorCode& c : routes::finance_error_codes()) {
    if (c.status == status) out.push_back(c);
  }
  return out;
}

// The set drops repeats and sorts in one go: rows with 404, 400 and 404 give 400, 404.
std::vector<int> finance_statuses() {
  std::set<int> statuses;
  for (const FinanceErrorCode& c : routes::finance_error_codes()) statuses.insert(c.status);
  return {statuses.begin(), statuses.end()};
}

// Every record the routes read, each once, in the order the table first
// names it; element records right after the record that holds them.
std::vector<const Schema*> referenced_records() {
  std::vector<const Schema*> out;
  // The lambda gets itself as an argument because it cannot name itself. A record goes into the
  // list before its fields are followed, so one that holds itself, directly or through another,
  // ends the recursion instead of looping.
  const auto visit = [&out](const Schema* s, const auto& self) -> void {
    // Records are compared by address, not by name, which relies on each schema being one object
    // wherever it is referred to.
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

// The record a value holds, through lists and maps; none for a plain value.
const AnswerRecord* held_record(const ValueType& v) {
  // A record ends the search and its own members are not looked into; callers that want those go
  // on from the result, as referenced_answers does.
  if (v.kind == ValueKind::record) return &v.record();
  if (v.element) return held_record(v.element());
  return nullptr;
}

// Every answer record, each once: the rows' answers in table order, then the
// error bodies; the records a record holds right after it.
std::vector<const AnswerRecord*> referenced_answers() {
  std::vector<const AnswerRecord*> out;
  const auto visit = [&out](const AnswerRecord* r, const auto& self) -> void {
    if (std::find(out.begin(), out.end(), r) != out.end()) return;
    out.push_back(r);
    for (const AnswerMember& m : r->members) {
      if (const AnswerRecord* held = held_record(m.type)) self(held, self);
    }
  };
  // The flag is collected over all rows and used after the loop, so the finance error body is
  // listed only when some route can send it, and after the plain error body unless an answer
  // already brought it in.
  bool finance = false;
  for (const RouteRow& row : route_table()) {
    if (row.answer.record) visit(&row.answer.record(), visit);
    if (row.answer.also_record) visit(&row.answer.also_record(), visit);
    finance = finance || row.errors.finance_codes;
  }
  visit(&answer_record<ErrorResponse>(), visit);
  if (finance) visit(&answer_record<FinanceErrorResponse>(), visit);
  return out;
}

// The words a field takes: its values in their order, each with the other
// words that stand for it.
struct WordValue {
  // These are views, not copies, so the text they refer to must outlive this value.
  std::string_view value;
  std::vector<std::string_view> aliases;
};
// Groups the (word, value) pairs by value in the order of first appearance. The pairs lead-lead,
// new-lead and qualified-qualified give lead with the alias new, then qualified with no alias. The
// linear search keeps the table's order, which a map would lose.
std::vector<WordValue> values_of(const Words& w) {
  std::vector<WordValue> out;
  for (const auto& [word, value] : w.names) {
    auto it = std::find_if(out.begin(), out.end(), [&](const WordValue& v) { return v.value == value; });
    if (it == out.end()) {
      out.push_back({value, {}});
      // push_back may move the storage and make the old iterator invalid, so it is taken again
      // from the end.
      it = out.end() - 1;
    }
    // A pair whose word equals its value is the value itself, not another spelling of it.
    if (word != value) it->aliases.push_back(word);
  }
  return out;
}

// Flattens the groups for the enum of the OpenAPI schema. The aliases have to be in it, since a
// client that checks against the enum would otherwise refuse spellings the route reads.
std::vector<std::string> all_words(const Words& w) {
  std::vector<std::string> out;
  for (const WordValue& v : values_of(w)) {
    out.emplace_back(v.value);
    for (std::string_view a : v.aliases) out.emplace_back(a);
  }
  return out;
}

std::string code(std::string_view s) { return "`" + std::string(s) + "`"; }

// The separator goes before each part but the first, so one part stands alone and an empty list
// gives an empty text.
std::string join(const std::vector<std::string>& parts, std::string_view sep = ", ") {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// "lead" (or "new", ...), "qualified" ...; the rule; the moves.
std::string words_text(const Words& w) {
  std::vector<std::string> values;
  for (const WordValue& v : values_of(w)) {
    std::string text = code(v.value);
    if (!v.aliases.empty()) {
      std::vector<std::string> aliases;
      for (std::string_view a : v.aliases) aliases.push_back(code(a));
      text += " (or " + join(aliases) + ")";
    }
    values.push_back(std::move(text));
  }
  // Starts with a small letter because kind_text runs it on after the type; value_schema raises
  // that letter for its description.
  std::string out = "one of " + join(values) + ". " + std::string(w.rule);
  if (!w.moves.empty()) {
    std::vector<std::string> moves;
    // Moves are grouped by the value they start from: lead to qualified and lead to lost become
    // "`lead` → `qualified`, `lost`". A value with no way out is skipped. The start is compared
    // with values only, so a move whose start is written as an alias would not be shown.
    for (const WordValue& from : values_of(w)) {
      std::vector<std::string> to;
      for (const auto& [a, b] : w.moves) {
        if (a == from.value) to.push_back(code(b));
      }
      if (!to.empty()) moves.push_back(code(from.value) + " → " + join(to));
    }
    out += " Moves: " + join(moves, "; ") + ".";
  }
  return out;
}

// --- Markdown ----------------------------------------------------------------

std::string anchor(std::string_view name) {
  // Markdown renderers commonly make a heading's anchor by lower-casing it, which is how link()
  // reaches the "### `Name`" headings of the records. That is enough for names of letters and
  // digits; spaces or punctuation would need more, and two names that differ only in case would
  // share an anchor.
  std::string a(name);
  std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return a;
}

std::string link(std::string_view name) { return "[`" + std::string(name) + "`](#" + anchor(name) + ")"; }
std::string record_link(const Schema& s) { return link(s.name); }

// Describes clamping rather than refusal: a range of 1 to 200 reads "taken as 1 to 200 (below 1
// counts as 1, above 200 as 200)".
std::string within_text(const Field::Range& r) {
  const std::string low = std::to_string(r.low), high = std::to_string(r.high);
  return "taken as " + low + " to " + high + " (below " + low + " counts as " + low + ", above " + high + " as " + high +
         ")";
}

std::string kind_text(const Field& f) {
  std::string out;
  switch (f.kind) {
    case Kind::text: out = "string"; break;
    case Kind::int64: out = "integer (64-bit)"; break;
    case Kind::int32: out = "integer (32-bit)"; break;
    case Kind::uint64: out = "unsigned integer (64-bit)"; break;
    case Kind::float64: out = "number"; break;
    case Kind::flag: out = "boolean"; break;
    case Kind::text_list: out = f.words ? "array of strings, each" : "array of strings"; break;
    case Kind::record_list: out = "array of " + record_link(f.nested()); break;
    case Kind::record: out = record_link(f.nested()); break;
  }
  // For a list the text follows the word "each", giving "array of strings, each one of ..."; for a
  // single value a comma parts the two, giving "string, one of ...".
  if (f.words) out += (f.kind == Kind::text_list ? " " : ", ") + words_text(f.words());
  if (f.taken_within) out += ", " + within_text(*f.taken_within);
  return out;
}

// The fallback is kept as JSON text, so a string default shows with its quotes, and it wins over
// the two flags. Without one, a field marked defaulted gets the note on the array form, any other
// optional field says "none", and a required field's cell stays empty.
std::string default_text(const Field& f) {
  if (!f.fallback.empty()) return "`" + f.fallback + "`";
  if (f.defaulted) return "none; the array form may end before it";
  return f.optional ? "none" : "";
}

std::string route_name(const RouteRow& row) { return "`" + std::string(row.method) + " " + std::string(row.path) + "`"; }

// Joins the way a sentence does: "a", "a and b", "a, b and c". The last separator is chosen by
// position, so two parts get no comma.
std::string list_text(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += i + 1 == parts.size() ? " and " : ", ";
    out += parts[i];
  }
  return out;
}

// Declared ahead because element_text and value_text call each other for lists and maps inside one
// another.
std::string value_text(const ValueType& v);

// A list's or map's element, as "strings" or a record link.
std::string element_text(const ValueType& v) {
  // The common kinds have a plural of their own; the rest borrow the single form, so a list of
  // 32-bit integers reads "array of integer (32-bit) values".
  switch (v.kind) {
    case ValueKind::text: return "strings";
    case ValueKind::flag: return "booleans";
    case ValueKind::any: return "JSON values";
    case ValueKind::record: return link(v.record().name);
    default: return value_text(v) + " values";
  }
}

std::string value_text(const ValueType& v) {
  std::string out;
  switch (v.kind) {
    case ValueKind::text: out = "string"; break;
    case ValueKind::int32: out = "integer (32-bit)"; break;
    case ValueKind::int64: out = "integer (64-bit)"; break;
    case ValueKind::uint32: out = "unsigned integer (32-bit)"; break;
    case ValueKind::uint64: out = "unsigned integer (64-bit)"; break;
    case ValueKind::number: out = "number"; break;
    case ValueKind::flag: out = "boolean"; break;
    case ValueKind::any: out = "any JSON value"; break;
    case ValueKind::list: out = "array of " + element_text(v.element()); break;
    case ValueKind::map: out = "object of " + element_text(v.element()) + " by key"; break;
    case ValueKind::record: out = link(v.record().name); break;
  }
  // Added last so that it covers the whole value: "array of strings or null" means the array may
  // be null, not its strings.
  if (v.nullable) out += " or null";
  return out;
}

// Status 200 goes unsaid and any other stands before the record, so an answer with a second status
// reads like "Name; 202 Other". The two stream forms return earlier, so a second status is shown
// for JSON answers only.
std::string answer_cell(const RouteRow& row) {
  const RouteAnswer& a = row.answer;
  switch (a.form) {
    case AnswerForm::text_stream: return "streamed text";
    case AnswerForm::event_stream:
      return "events of " + link(a.record().name) + (a.sorted_keys ? " (keys sorted)" : "");
    case AnswerForm::json: break;
  }
  std::string out = a.status == 200 ? link(a.record().name) : std::to_string(a.status) + " " + link(a.record().name);
  if (a.also_status) out += "; " + std::to_string(a.also_status) + " " + link(a.also_record().name);
  return out;
}

std::string errors_cell(const RouteRow& row) {
  // Only the first `count` entries of the array are in use. They are copied before sorting, so the
  // route table keeps its own order.
  std::vector<int> plain(row.errors.statuses.begin(), row.errors.statuses.begin() + row.errors.count);
  std::sort(plain.begin(), plain.end());
  std::vector<std::string> parts;
  for (int s : plain) parts.push_back(std::to_string(s));
  std::string out = parts.empty() ? "—" : join(parts);
  if (row.errors.finance_codes) {
    std::vector<std::string> coded;
    for (int s : finance_statuses()) coded.push_back(std::to_string(s));
    out += "; coded " + join(coded);
  }
  return out;
}

// Written by hand, unlike the tables around it: the address, the size limit, the number of event
// routes and the order of the checks are plain text and must be changed here when the daemon
// changes. The size limit stands in kShared and the address in the OpenAPI servers entry as well.
// The raw string keeps line breaks and backquotes as typed.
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
boolean is exactly `true` or `false`. A field that names one of a set of
words lists them, each with the other spellings the route reads as it.

**Answers.** A route answers its record (the Answer column) as one JSON
object with the record's keys in the order listed below, every key written
(an absent value as `null`) unless its row says it is left out. Three routes
answer server-sent events instead (`text/event-stream`; the `data:` line of
each event is one JSON object of the record named, its keys sorted by name
where the Answer column says so), and
`POST /process_text_stream` streams the reply as plain text.

**Refusals.** A request that does not fit its record never reaches the
route. A request without a body (a GET) is read before its token is checked,
so a query string that does not fit is refused even without the token; a
request that carries a body, or is sent to a route that reads one, has its
token checked from its head first (401 before any of the body is read), and
only then its content type and body. The refusals are plain text: 415
without a JSON content type, 413 for a body over 2 MiB, 400 for a body that
is not JSON or a query string that does not fit, 422 for JSON that does not
fit the record. The
route's own errors (the Errors column) are `{"error": "..."}` with their
status, in plain text for `POST /process_text_stream`; "coded" ones are the
finance routes' `{"code": "...", "error": "..."}` (**Finance error codes**
below).
)";

}  // namespace

// Appends section after section to one string. For each record it searches the route table again
// for the rows that use it, and the gathered records for those that hold it, so a reader can go
// from a route to its record and back.
std::string api_reference_markdown() {
  std::string md = "# HTTP API reference\n\n";
  md += "Written from the daemon's route table, request records and answer records by `quillmote-api-reference`;\n";
  md += "regenerate it with `" + std::string(kRegenerate) + "` instead of editing it.\n\n";
  md += kIntro;

  md += "\n**Error statuses.**\n\n| Status | Meaning |\n|---|---|\n";
  for (int s : {400, 403, 404, 409, 422, 500, 503})
    md += "| " + std::to_string(s) + " | " + std::string(error_meaning(s)) + " |\n";

  md +=
      "\n## Routes\n\n| Method | Path | Token | Request | Answer | Errors | Summary |\n|---|---|---|---|---|---|---|\n";
  for (const RouteRow& row : route_table()) {
    const int policy = policy_status(row);
    // The policy is asked first because its refusal comes before the token is looked at: a row it
    // refuses reads "403 by policy" whatever its access says.
    const std::string token = policy ? std::to_string(policy) + " by policy"
                              : row.access == Access::token ? "yes"
                                                            : "no";
    std::string request = "—";
    if (row.record) request = (row.record->source == Source::query ? "query " : "body ") + record_link(*row.record);
    // The texts go into the cells as they are, so a summary must hold no "|" and no line break,
    // either of which would split the table row.
    md += "| " + std::string(row.method) + " | `" + std::string(row.path) + "` | " + token + " | " + request + " | " +
          answer_cell(row) + " | " + errors_cell(row) + " | " + std::string(row.summary) + " |\n";
  }

  md += "\n## Request records\n";
  const auto records = referenced_records();
  for (const Schema* s : records) {
    md += "\n### `" + std::string(s->name) + "`\n\n";
    // A record can be read by routes, held by other records, or both, so the two lists are built
    // apart and each sentence is written only when its list has entries.
    std::vector<std::string> readers;
    for (const RouteRow& row : route_table()) {
      if (row.record == s) readers.push_back(route_name(row));
    }
    std::vector<std::string> holders;
    for (const Schema* parent : records) {
      for (const Field& f : parent->fields) {
        // Only direct holders are named, one entry per field: a parent with two fields of this
        // record is listed twice, with different keys.
        if (f.nested && &f.nested() == s) holders.push_back("`" + std::string(f.key) + "` of " + record_link(*parent));
      }
    }
    if (!readers.empty()) {
      md +=
          std::string(s->source == Source::query ? "Query string" : "JSON body") + " of " + list_text(readers) + ".\n";
    }
    if (!holders.empty()) md += "Element of " + list_text(holders) + ".\n";
    md += "\n| Field | Type | Required | Default |\n|---|---|---|---|\n";
    for (const Field& f : s->fields) {
      md += "| `" + std::string(f.key) + "` | " + kind_text(f) + " | " + (f.optional ? "no" : "yes") + " | " +
            default_text(f) + " |\n";
    }
  }

  md += "\n## Answer records\n";
  const auto answers = referenced_answers();
  for (const AnswerRecord* r : answers) {
    md += "\n### `" + r->name + "`\n\n";
    std::vector<std::string> answered, streamed;
    for (const RouteRow& row : route_table()) {
      // A streaming route goes into a list of its own, because the record then describes each
      // event and not the answer as a whole.
      if (row.answer.record && &row.answer.record() == r) {
        (row.answer.form == AnswerForm::event_stream ? streamed : answered).push_back(route_name(row));
      }
      // The second answer is listed with its status, as in "`POST /x` (202)", and skipped when it
      // is the same record as the first, so the route is not named twice. The first record is
      // called here without a test, so a row that sets also_record must set record too.
      if (row.answer.also_record && &row.answer.also_record() == r && &row.answer.record() != r) {
        answered.push_back(route_name(row) + " (" + std::to_string(row.answer.also_status) + ")");
      }
    }
    std::vector<std::string> holders;
    for (const AnswerRecord* parent : answers) {
      for (const AnswerMember& m : parent->members) {
        // held_record looks through lists and maps, so a member that is an array of this record
        // counts as holding it.
        if (held_record(m.type) == r) holders.push_back("`" + std::string(m.key) + "` of " + link(parent->name));
      }
    }
    // The two error bodies are recognised by the address of their record, since they are in the
    // list even when no row names them as an answer.
    if (r == &answer_record<ErrorResponse>()) md += "The body of a route's own error.\n";
    if (r == &answer_record<FinanceErrorResponse>()) md += "The body of a finance route's coded error.\n";
    if (!answered.empty()) md += "Answer of " + list_text(answered) + ".\n";
    if (!streamed.empty()) md += "The data of each event of " + list_text(streamed) + ".\n";
    if (!holders.empty()) md += "Held by " + list_text(holders) + ".\n";
    md += "\n| Field | Type |\n|---|---|\n";
    for (const AnswerMember& m : r->members) {
      md += "| `" + std::string(m.key) + "` | " + value_text(m.type) +
            (m.omitted_when_absent ? "; left out when absent" : "") + " |\n";
    }
  }

  md +=
      "\n## Finance error codes\n\nThe first row whose text the message contains gives the code and the status; "
      "a message none of them names gets the last.\n\n| Message contains | Code | Status |\n|---|---|---|\n";
  // Printed in the table's own order, because that order is the matching rule: a message that
  // contains two of the phrases gets the earlier row. The row with an empty phrase is the one that
  // takes everything else.
  for (const FinanceErrorCode& c : routes::finance_error_codes()) {
    md += "| " + (c.phrase.empty() ? std::string("anything else") : "\"" + std::string(c.phrase) + "\"") + " | `" +
          std::string(c.code) + "` | " + std::to_string(c.status) + " |\n";
  }
  return md;
}

// --- OpenAPI -------------------------------------------------------------------

namespace {

// Points into the schemas that api_reference_openapi fills, so a name used here must be put there
// as well, or the reference leads nowhere.
std::string schema_ref(std::string_view name) { return "#/components/schemas/" + std::string(name); }

// The width is told by the range: a 32-bit value gets the maximum 4294967295. The double braces
// matter in all these functions, as the JSON library reads a braced list as an object only when
// each element is a pair that starts with a string; otherwise it makes an array.
ordered_json uint_schema(std::uint64_t maximum) { return {{"type", "integer"}, {"minimum", 0}, {"maximum", maximum}}; }

// Gives the bare schema, without null or default, because its two callers add different things:
// body_field_schema lets an optional field be null, while a query parameter is simply left out.
ordered_json value_schema(const Field& f) {
  ordered_json out;
  switch (f.kind) {
    case Kind::text: out = {{"type", "string"}}; break;
    case Kind::int64: out = {{"type", "integer"}, {"format", "int64"}}; break;
    case Kind::int32: out = {{"type", "integer"}, {"format", "int32"}}; break;
    case Kind::uint64: out = uint_schema(std::numeric_limits<std::uint64_t>::max()); break;
    case Kind::float64: out = {{"type", "number"}}; break;
    case Kind::flag: out = {{"type", "boolean"}}; break;
    case Kind::text_list: out = {{"type", "array"}, {"items", {{"type", "string"}}}}; break;
    case Kind::record_list: out = {{"type", "array"}, {"items", {{"$ref", schema_ref(f.nested().name)}}}}; break;
    case Kind::record: out = {{"$ref", schema_ref(f.nested().name)}}; break;
  }
  if (f.words) {
    // An enum limits the strings themselves, so for a list it goes on the items; on the array it
    // would compare the whole array with single words. The description stays on the field.
    ordered_json& text = f.kind == Kind::text_list ? out["items"] : out;
    text["enum"] = all_words(f.words());
    std::string description = words_text(f.words());
    // words_text starts with "one of", so there is a first letter to raise. The cast to unsigned
    // char is needed because toupper is undefined for negative char values.
    description[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(description[0])));
    out["description"] = std::move(description);
  }
  if (f.taken_within) {
    std::string description = within_text(*f.taken_within);
    description[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(description[0])));
    out["description"] = std::move(description);
    // The range goes into an extension key because values outside it are accepted and clamped; a
    // real minimum and maximum would make a validating client refuse them.
    out["x-taken-within"] = {{"minimum", f.taken_within->low}, {"maximum", f.taken_within->high}};
  }
  return out;
}

ordered_json with_default(ordered_json schema, const Field& f) {
  // The fallback must be valid JSON text, since parse throws on anything else: 50 becomes a
  // number, and a string needs its quotes.
  if (!f.fallback.empty()) schema["default"] = ordered_json::parse(f.fallback);
  return schema;
}

// Null added to a value's schema.
ordered_json or_null(ordered_json schema) {
  // A schema with a type gets a list of types, so "string" becomes ["string", "null"]. An enum
  // needs null as well, because it rules out every value it does not list, whatever the type says.
  // A reference has no type to extend and is wrapped in a oneOf with the null type.
  if (schema.contains("type")) {
    schema["type"] = ordered_json::array({schema["type"], "null"});
    if (schema.contains("enum")) schema["enum"].push_back(nullptr);
    return schema;
  }
  return {{"oneOf", ordered_json::array({schema, {{"type", "null"}}})}};
}

// In a body an optional field may also be null.
ordered_json body_field_schema(const Field& f) {
  ordered_json schema = value_schema(f);
  if (f.optional) schema = or_null(std::move(schema));
  // The default is added after null, so for a wrapped reference it sits beside the oneOf and not
  // inside one of its branches.
  return with_default(std::move(schema), f);
}

ordered_json record_schema(const Schema& s) {
  ordered_json properties = ordered_json::object();
  ordered_json required = ordered_json::array();
  for (const Field& f : s.fields) {
    // The insertion order is part of the meaning here: the array form named in the description is
    // read by position, so the properties must follow the order of the fields.
    properties[std::string(f.key)] = body_field_schema(f);
    if (!f.optional) required.push_back(f.key);
  }
  ordered_json out = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) out["required"] = std::move(required);
  out["description"] = "Also read as a JSON array of the field values in this order.";
  return out;
}

// Goes down through lists and maps by calling itself, but writes a record as a reference. That
// ends the recursion, even for a record that holds itself.
ordered_json answer_value_schema(const ValueType& v) {
  ordered_json out;
  switch (v.kind) {
    case ValueKind::text: out = {{"type", "string"}}; break;
    case ValueKind::int32: out = {{"type", "integer"}, {"format", "int32"}}; break;
    case ValueKind::int64: out = {{"type", "integer"}, {"format", "int64"}}; break;
    case ValueKind::uint32: out = uint_schema(std::numeric_limits<std::uint32_t>::max()); break;
    case ValueKind::uint64: out = uint_schema(std::numeric_limits<std::uint64_t>::max()); break;
    case ValueKind::number: out = {{"type", "number"}}; break;
    case ValueKind::flag: out = {{"type", "boolean"}}; break;
    // Returns before or_null, which would find no type here and build a oneOf; null would then
    // match both branches, and oneOf allows only one.
    case ValueKind::any: return ordered_json::object();  // any value, null included
    case ValueKind::list: out = {{"type", "array"}, {"items", answer_value_schema(v.element())}}; break;
    case ValueKind::map: out = {{"type", "object"}, {"additionalProperties", answer_value_schema(v.element())}}; break;
    case ValueKind::record: out = {{"$ref", schema_ref(v.record().name)}}; break;
  }
  return v.nullable ? or_null(std::move(out)) : out;
}

ordered_json answer_schema(const AnswerRecord& r) {
  ordered_json properties = ordered_json::object();
  ordered_json required = ordered_json::array();
  for (const AnswerMember& m : r.members) {
    properties[std::string(m.key)] = answer_value_schema(m.type);
    // Required means that the key is written, not that it has a value: a nullable member is
    // required and may be null, and only a member left out when absent is optional.
    if (!m.omitted_when_absent) required.push_back(m.key);
  }
  ordered_json out = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) out["required"] = std::move(required);
  // Set for answers only. Request schemas do without it, because keys a request record does not
  // name are skipped, not refused.
  out["additionalProperties"] = false;
  return out;
}

ordered_json json_content(std::string_view record) {
  return {{"application/json", {{"schema", {{"$ref", schema_ref(record)}}}}}};
}

// The answers every route of a kind shares, by name under components/responses.
struct Shared {
  const char* name;
  int status;
  const char* description;
  bool plain;  // text/plain, else an ErrorResponse
};
// Rows are looked up by name in add_shared, where a name that matches none adds nothing, so a
// renamed row must be renamed in operation too. Two rows have status 400, but a route gets only
// one of them: the first goes with a query record, the second with a body.
constexpr Shared kShared[] = {
    {"QueryRefused", 400, "The query string does not fit the record.", true},
    {"BodyNotJson", 400, "The body is not JSON.", true},
    {"BodyTooLarge", 413, "The body is over 2 MiB.", true},
    {"NotJsonContent", 415, "The content type is not JSON.", true},
    {"BodyRefused", 422, "The JSON does not fit the record.", true},
    {"Unauthorized", 401, "No valid daemon token.", false},
    {"RefusedByPolicy", 403, "Refused by the product policy before anything is read.", false},
};

ordered_json plain_text_content() { return {{"text/plain", {{"schema", {{"type", "string"}}}}}}; }

// Must give the same media type and schema as add_shared does for the row, since a status shows
// one or the other depending on how many sources it has.
ordered_json shared_response(const Shared& s) {
  return {{"description", s.description},
          {"content", s.plain ? plain_text_content() : json_content(answer_record<ErrorResponse>().name)}};
}

ordered_json shared_responses() {
  ordered_json out = ordered_json::object();
  for (const Shared& s : kShared) out[s.name] = shared_response(s);
  return out;
}

// One status of an operation: what each source that answers it says.
struct Reply {
  std::vector<std::string> descriptions;
  std::vector<std::pair<std::string, ordered_json>> schemas;  // media type, schema
  const Shared* shared = nullptr;                             // set while it is one shared answer alone
  // Counts every source added, also one whose schema was a repeat and was not stored, so it cannot
  // be replaced by the size of schemas.
  int parts = 0;
};

// Adds one more source to a status. A shared answer that comes first keeps its pointer, and any
// second source clears it, so the reply is then written out in full. For 403, the policy's refusal
// alone becomes a reference; with the route's own 403 after it, the reply has two descriptions and
// a single ErrorResponse schema.
void add(std::map<int, Reply>& replies, int status, std::string description, std::string media, ordered_json schema,
         const Shared* shared = nullptr) {
  Reply& r = replies[status];
  r.shared = r.parts == 0 ? shared : nullptr;
  ++r.parts;
  r.descriptions.push_back(std::move(description));
  // The description is already stored at this point, so an equal schema ends the call without
  // losing the text; only the repeat in the content is avoided.
  for (const auto& [m, s] : r.schemas) {
    if (m == media && s == schema) return;
  }
  r.schemas.emplace_back(std::move(media), std::move(schema));
}

// Passes the full description and schema along with the pointer, because a later source for the
// same status turns the reference into written-out content.
void add_shared(std::map<int, Reply>& replies, const char* name) {
  for (const Shared& s : kShared) {
    if (std::string_view(s.name) == name) {
      add(replies, s.status, s.description, s.plain ? "text/plain" : "application/json",
          s.plain ? ordered_json{{"type", "string"}}
                  : ordered_json{{"$ref", schema_ref(answer_record<ErrorResponse>().name)}},
          &s);
    }
  }
}

ordered_json reply_json(const Reply& r) {
  if (r.shared) return {{"$ref", "#/components/responses/" + std::string(r.shared->name)}};
  std::string description;
  for (const std::string& d : r.descriptions) description += (description.empty() ? "" : " Or: ") + d;
  ordered_json content = ordered_json::object();
  // Schemas are grouped by media type in order of first use. On a route with a body, a 400 can
  // hold plain text for a body that is not JSON and an ErrorResponse for the route's own refusal:
  // two media types with one schema each. A finance error of the same status adds a second JSON
  // schema, and that media type then gets an anyOf.
  std::vector<std::string> media;
  for (const auto& [m, s] : r.schemas) {
    if (std::find(media.begin(), media.end(), m) == media.end()) media.push_back(m);
  }
  for (const std::string& m : media) {
    ordered_json any = ordered_json::array();
    for (const auto& [mm, s] : r.schemas) {
      if (mm == m) any.push_back(s);
    }
    content[m] = {{"schema", any.size() == 1 ? any[0] : ordered_json{{"anyOf", std::move(any)}}}};
  }
  return {{"description", description}, {"content", std::move(content)}};
}

// Only a JSON answer reaches the second status, as both stream forms return first; answer_cell
// follows the same rule, so the two outputs agree.
void add_answer(std::map<int, Reply>& replies, const RouteRow& row) {
  const RouteAnswer& a = row.answer;
  switch (a.form) {
    case AnswerForm::text_stream:
      add(replies, a.status,
          "The reply as plain text, written as it is produced; a failure during it ends the text "
          "with a line \"[error] \" and the error.",
          "text/plain", {{"type", "string"}});
      return;
    case AnswerForm::event_stream: {
      const std::string keys = a.sorted_keys ? " (its keys, nested ones too, sorted by name)" : "";
      // The body is a run of events and not one JSON value, so its schema is a string, and the
      // record of each event is named in an extension key beside it.
      add(replies, a.status,
          "Server-sent events: the `data:` line of each event is one JSON object, a " + a.record().name + keys + ".",
          "text/event-stream",
          {{"type", "string"},
           {"description", "Server-sent events; each data line is one JSON " + a.record().name + keys + "."},
           {"x-event-data", {{"$ref", schema_ref(a.record().name)}}}});
      return;
    }
    case AnswerForm::json: break;
  }
  add(replies, a.status, std::string(status_phrase(a.status)) + ": " + a.record().name + ".", "application/json",
      {{"$ref", schema_ref(a.record().name)}});
  if (a.also_status) {
    add(replies, a.also_status, std::string(status_phrase(a.also_status)) + ": " + a.also_record().name + ".",
        "application/json", {{"$ref", schema_ref(a.also_record().name)}});
  }
}

void add_errors(std::map<int, Reply>& replies, const RouteRow& row) {
  // A route that streams text sends its own errors as text too, so the same status gets another
  // media type there than on the other routes.
  const bool plain = row.answer.form == AnswerForm::text_stream;
  for (std::uint8_t i = 0; i < row.errors.count; ++i) {
    const int s = row.errors.statuses[i];
    if (plain) {
      add(replies, s, std::string(error_meaning(s)) + " In plain text: \"[error] \" and the message.", "text/plain",
          {{"type", "string"}});
    } else {
      add(replies, s, std::string(error_meaning(s)), "application/json",
          {{"$ref", schema_ref(answer_record<ErrorResponse>().name)}});
    }
  }
  if (!row.errors.finance_codes) return;
  // The row has only a flag and does not say which codes it can give, so a finance route gets
  // every status of the finance table.
  for (int s : finance_statuses()) {
    std::vector<std::string> codes;
    for (const FinanceErrorCode& c : finance_codes_of(s)) codes.push_back(std::string(c.code));
    std::sort(codes.begin(), codes.end());
    // std::unique drops only equal neighbours, which is why the codes are sorted first.
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    add(replies, s, "A finance failure coded " + join(codes, ", ") + ".", "application/json",
        {{"$ref", schema_ref(answer_record<FinanceErrorResponse>().name)}});
  }
}

// A generated client names its method by this: the method and the path's
// words run together, "POST /crm/contacts/create" as "postCrmContactsCreate".
std::string operation_id(std::string_view method, std::string_view path) {
  std::string id;
  for (const char c : method) id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Starts as true so that the first word of the path is capitalised after the lower-case method.
  // Characters other than letters and digits are dropped, so GET on "/a/b_c" and on "/a/b/c" would
  // both give "getABC"; OpenAPI wants these ids unique, so paths must differ in more than their
  // separators.
  bool word_start = true;
  for (const char c : path) {
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      word_start = true;
      continue;
    }
    id += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    word_start = false;
  }
  return id;
}

// Collects the replies by status before writing any, because one status can come from several
// sources. The order of the calls is the order of the descriptions within a status: the answer,
// the refusals of the request, the token, the policy, then the route's own errors.
ordered_json operation(const RouteRow& row) {
  ordered_json op = {{"operationId", operation_id(row.method, row.path)}, {"summary", row.summary}};
  // The token schemes are the document's default; an open route names none.
  if (row.access == Access::open) op["security"] = ordered_json::array();
  std::map<int, Reply> replies;
  add_answer(replies, row);
  if (row.record && row.record->source == Source::query) {
    ordered_json parameters = ordered_json::array();
    // Each field of a query record becomes a parameter of its own, so the record is not referred
    // to by name and its array form does not apply.
    for (const Field& f : row.record->fields) {
      parameters.push_back({{"name", f.key}, {"in", "query"}, {"required", !f.optional},
                            {"schema", with_default(value_schema(f), f)}});
    }
    op["parameters"] = std::move(parameters);
    add_shared(replies, "QueryRefused");
  } else if (row.record) {
    op["requestBody"] = {{"required", true},
                         {"content", {{"application/json", {{"schema", {{"$ref", schema_ref(row.record->name)}}}}}}}};
    for (const char* name : {"BodyNotJson", "BodyTooLarge", "NotJsonContent", "BodyRefused"}) add_shared(replies, name);
  }
  if (row.access == Access::token) add_shared(replies, "Unauthorized");
  if (policy_status(row)) add_shared(replies, "RefusedByPolicy");
  add_errors(replies, row);
  ordered_json responses = ordered_json::object();
  // The map yields the statuses in ascending order; they are turned into text because JSON keys
  // are strings.
  for (const auto& [status, reply] : replies) responses[std::to_string(status)] = reply_json(reply);
  op["responses"] = std::move(responses);
  return op;
}

}  // namespace

std::string api_reference_openapi() {
  ordered_json schemas = ordered_json::object();
  for (const Schema* s : referenced_records()) {
    // Query records are left out, since operation writes their fields as parameters.
    if (s->source == Source::body) schemas[std::string(s->name)] = record_schema(*s);
  }
  for (const AnswerRecord* r : referenced_answers()) {
    // A request and an answer record of one name would be one schema.
    assert(!schemas.contains(r->name));
    schemas[r->name] = answer_schema(*r);
  }
  ordered_json paths = ordered_json::object();
  for (const RouteRow& row : route_table()) {
    std::string method(row.method);
    std::transform(method.begin(), method.end(), method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The path entry is made on first use, so rows with the same path and different methods end up
    // side by side in it. OpenAPI names the methods in lower case.
    paths[std::string(row.path)][method] = operation(row);
  }
  // The two entries under security are alternatives, so either token header is enough; both
  // schemes in one entry would demand both headers. An operation with an empty list, as for open
  // routes, overrides this default.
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
  // dump throws when a text is not valid UTF-8, so the texts of the tables must be.
  return doc.dump(2) + "\n";
}

}  // namespace qm::api_reference
