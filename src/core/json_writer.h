// Compact JSON text written straight into a string, byte for byte as
// nlohmann::ordered_json::dump(-1, ' ', false, error_handler_t::replace)
// writes the same values: for answers that list many records, where
// building the JSON value first costs more than reading the rows. A record
// type joins in with each_field(record, f), which calls f(key, value) for
// its fields in order; its to_json walks the same list.
#pragma once
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view k);

  // Text is escaped as nlohmann escapes it; invalid UTF-8 becomes U+FFFD.
  JsonWriter& value(std::string_view s);
  JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(bool b);
  JsonWriter& value(std::nullptr_t);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  JsonWriter& value(T n) {
    return std::is_signed_v<T> ? integer(static_cast<std::int64_t>(n)) : unsigned_integer(static_cast<std::uint64_t>(n));
  }
  template <class T>
  JsonWriter& value(const std::optional<T>& v) {
    return v ? value(*v) : value(nullptr);
  }

  // {"key": value, ...} over each_field(r, f), which names the same keys in
  // the same order for every record of R; the keys are the record's own
  // names, which need no escaping. Their text, with quotes, colon and comma,
  // is made once per type: one append a field instead of four.
  template <class R>
  JsonWriter& record(const R& r) {
    static const std::vector<std::string> keys = [] {
      std::vector<std::string> out;
      each_field(R{}, [&out](std::string_view k, const auto&) {
        out.push_back((out.empty() ? "\"" : ",\"") + std::string(k) + "\":");
      });
      return out;
    }();
    begin_object();
    std::size_t i = 0;
    each_field(r, [&](std::string_view, const auto& v) {
      out_ += keys[i++];
      after_value_ = false;
      value(v);
    });
    return end_object();
  }

 private:
  JsonWriter& integer(std::int64_t n);
  JsonWriter& unsigned_integer(std::uint64_t n);
  void separate() {
    if (after_value_) out_ += ',';
  }
  void escaped(std::string_view s);

  std::string& out_;
  bool after_value_ = false;  // the next element needs a comma before it
};

}  // namespace qm
