// Reading a request's JSON body or query string into its typed record, or
// refusing it with the fixed status and plain-text message clients rely on.
// Each record is described by one table of fields (records.h); one reader
// walks any table, so the HTTP layer calls read_request<Record>() per route.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qm::daemon {

inline constexpr std::size_t kMaxBodyBytes = 2097152;
inline constexpr std::string_view kRefusalContentType = "text/plain; charset=utf-8";

// A reading refusal: sent as is, with no trailing newline.
struct Refusal {
  int status = 400;
  std::string text;
  std::string_view content_type = kRefusalContentType;

  bool operator==(const Refusal&) const = default;
};

enum class Source : std::uint8_t { none, body, query };

enum class Kind : std::uint8_t { text, int64, int32, uint64, float64, flag, text_list, record_list, record };

struct Schema;

// The words a text field (or each text of a list) takes, as the table its
// route checks them against gives them: each word with the value it stands
// for (a value stands for itself), the moves allowed between values when the
// field names a state, and how a word is read. Only described here: the
// reader takes any text.
struct Words {
  std::vector<std::pair<std::string_view, std::string_view>> names;  // word, value
  std::vector<std::pair<std::string_view, std::string_view>> moves;  // from, to
  std::string_view rule;
};

struct Field {
  std::string_view key;
  Kind kind;
  bool optional;   // none when absent (or null in a body)
  bool defaulted;  // the array form may end before this field
  void* (*at)(void* record);
  const Schema& (*nested)();  // element record of record_list / record
  // What the route uses when the field is absent, as JSON text; empty when it
  // states none. Only described here: reading leaves the field none.
  std::string fallback;
  const Words& (*words)() = nullptr;  // the words it takes, when it names one of a set
  // The range its route takes an unsigned value into (a value outside it
  // counts as the nearer end), when it has one. Only described here too.
  struct Range {
    std::uint64_t low;
    std::uint64_t high;
  };
  std::optional<Range> taken_within;
};

struct Schema {
  std::string_view name;
  Source source;
  std::string struct_text;  // "struct Name"
  std::string length_text;  // "struct Name with N elements"
  std::vector<Field> fields;
  void* (*append_to)(void* vector_of_records);
  void* (*emplace_in)(void* optional_record);
  // A default-constructed record of the schema's type, for readers driven
  // over every record at once.
  std::shared_ptr<void> (*make)();
};

// Every record, for route tables keyed by name and for checks over all of them.
std::span<const Schema* const> all_records();
const Schema* find_record(std::string_view name);

// The steps of a body route, for an HTTP layer that buffers the body itself:
// content type first (before any byte of the body), then the buffering
// failures, then the body.
std::optional<Refusal> check_content_type(std::optional<std::string_view> content_type);
Refusal body_too_large();
Refusal body_not_received(std::string_view transport_error);
// `out` is a default-constructed record of the schema's type.
std::optional<Refusal> read_json_body(const Schema& schema, std::string_view body, void* out);
std::optional<Refusal> read_query_string(const Schema& schema, std::string_view query, void* out);

template <class R>
class ReadResult {
 public:
  ReadResult(R record) : v_(std::in_place_index<0>, std::move(record)) {}
  ReadResult(Refusal refusal) : v_(std::in_place_index<1>, std::move(refusal)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  R& record() & { return std::get<0>(v_); }
  const R& record() const& { return std::get<0>(v_); }
  R record() && { return std::get<0>(std::move(v_)); }  // by value, as Result::value
  const Refusal& refusal() const { return std::get<1>(v_); }

 private:
  std::variant<R, Refusal> v_;
};

// Routes without parameters read nothing and ignore body, content type and query.
struct NoRecord {};

template <class R>
const Schema& schema_of() {
  return schema_for(static_cast<const R*>(nullptr));
}

// Whether the HTTP layer must check the content type and buffer a body.
template <class R>
Source record_source() {
  if constexpr (std::is_same_v<R, NoRecord>) {
    return Source::none;
  } else {
    return schema_of<R>().source;
  }
}

template <class R>
ReadResult<R> read_body(std::string_view body) {
  R record{};
  if (auto refusal = read_json_body(schema_of<R>(), body, &record)) return std::move(*refusal);
  return record;
}

template <class R>
ReadResult<R> read_query(std::string_view query) {
  R record{};
  if (auto refusal = read_query_string(schema_of<R>(), query, &record)) return std::move(*refusal);
  return record;
}

// What the HTTP layer hands over for a route: the content-type header value
// (if any), the buffered body and the raw query string (after "?", or empty).
struct RequestParts {
  std::optional<std::string_view> content_type;
  std::string_view body;
  std::string_view query;
};

// One call per route: the record's own source decides what is read.
template <class R>
ReadResult<R> read_request(const RequestParts& parts) {
  if constexpr (std::is_same_v<R, NoRecord>) {
    return NoRecord{};
  } else {
    if (schema_of<R>().source == Source::query) return read_query<R>(parts.query);
    if (auto refusal = check_content_type(parts.content_type)) return std::move(*refusal);
    if (parts.body.size() > kMaxBodyBytes) return body_too_large();
    return read_body<R>(parts.body);
  }
}

}  // namespace qm::daemon
