// Compact JSON text written straight into a buffer, byte for byte as
// nlohmann::ordered_json::dump(-1, ' ', false, error_handler_t::replace)
// writes the same values: for answers that list many records, where
// building the JSON value first costs more than reading the rows. A record
// type joins in with each_field(record, f), which calls f(key, value) for
// its fields in order; its to_json walks the same list.
#pragma once
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class JsonWriter {
 public:
  // The text written, leaving the writer empty.
  std::string take() &&;
  std::size_t size() const { return len_; }
  // Room for n bytes in all, so the text is not copied as it grows.
  void reserve(std::size_t n);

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
  // A value already written as JSON text, put in as it stands.
  JsonWriter& raw(std::string_view json);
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
  // is made once per type into blocks of a fixed size, so each is one copy
  // of known length however long it is.
  template <class R>
  JsonWriter& record(const R& r) {
    static const std::vector<KeyText> keys = [] {
      std::vector<KeyText> out;
      each_field(R{}, [&out](std::string_view k, const auto&) {
        out.emplace_back((out.empty() ? "\"" : ",\"") + std::string(k) + "\":");
      });
      return out;
    }();
    begin_object();
    std::size_t i = 0;
    each_field(r, [&](std::string_view, const auto& v) {
      put(keys[i++]);
      after_value_ = false;
      value(v);
    });
    return end_object();
  }

 private:
  JsonWriter& integer(std::int64_t n);
  JsonWriter& unsigned_integer(std::uint64_t n);
  // Where the next n bytes go; len_ moves on only once they are written.
  char* room(std::size_t n) {
    if (buf_.size() - len_ < n) grow(n);
    return buf_.data() + len_;
  }
  void grow(std::size_t n);
  void put(char c) {
    *room(1) = c;
    ++len_;
  }
  // A record's key: up to a block's length, copied whole with what follows
  // it in the block (written over by the next text).
  struct KeyText {
    static constexpr std::size_t kBlock = 32;
    explicit KeyText(std::string text) : longer(std::move(text)), size(longer.size()) {
      if (size <= kBlock) longer.copy(block, size);
    }
    char block[kBlock] = {};
    std::string longer;
    std::size_t size;
  };
  void put(const KeyText& k) {
    if (k.size > KeyText::kBlock) return put(std::string_view(k.longer));
    std::memcpy(room(KeyText::kBlock), k.block, KeyText::kBlock);
    len_ += k.size;
  }
  void put(std::string_view s) {
    if (s.empty()) return;
    std::memcpy(room(s.size()), s.data(), s.size());
    len_ += s.size();
  }
  void separate() {
    if (after_value_) put(',');
  }
  void escaped(std::string_view s);

  // [0, len_) is the text; the rest is room already allocated (appends to a
  // std::string cost a call and a check each, and a listing makes dozens
  // a record).
  std::string buf_;
  std::size_t len_ = 0;
  bool after_value_ = false;  // the next element needs a comma before it
};

}  // namespace qm
