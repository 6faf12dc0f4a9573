// Building a record's field table from its members: the kind and whether the
// field is optional follow from the member's C++ type, so a table entry is
// just the key and the member. Used by the record tables only.
#pragma once
#include <cassert>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/requests/reading.h"

namespace qm::daemon::detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using type = T;
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using type = T;
};

template <class T>
concept Record = requires { schema_for(static_cast<const T*>(nullptr)); };

template <class T>
constexpr Kind kind_of() {
  if constexpr (std::is_same_v<T, std::string>) return Kind::text;
  else if constexpr (std::is_same_v<T, std::int64_t>) return Kind::int64;
  else if constexpr (std::is_same_v<T, std::int32_t>) return Kind::int32;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return Kind::uint64;
  else if constexpr (std::is_same_v<T, double>) return Kind::float64;
  else if constexpr (std::is_same_v<T, bool>) return Kind::flag;
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) return Kind::text_list;
  else if constexpr (IsVector<T>::value) return Kind::record_list;
  else if constexpr (Record<T>) return Kind::record;
  else static_assert(sizeof(T) == 0, "member type has no field kind");
}

template <class T>
const Schema& nested_schema() {
  if constexpr (IsVector<T>::value) return schema_for(static_cast<const typename IsVector<T>::type*>(nullptr));
  else return schema_for(static_cast<const T*>(nullptr));
}

template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using owner = C;
  using type = T;
};

// field<&Record::member>("member"): one table entry.
template <auto Member>
Field field(std::string_view key, bool defaulted = false) {
  using Info = MemberOf<decltype(Member)>;
  using Owner = typename Info::owner;
  using T = typename Info::type;
  constexpr bool optional = IsOptional<T>::value;
  using Value = std::conditional_t<optional, typename IsOptional<T>::type, T>;
  constexpr Kind kind = kind_of<Value>();
  static_assert(kind != Kind::record || optional, "a nested record field is optional");
  const Schema& (*nested)() = nullptr;
  if constexpr (kind == Kind::record_list || kind == Kind::record) nested = &nested_schema<Value>;
  return Field{key, kind, optional, defaulted,
               [](void* record) -> void* { return &(static_cast<Owner*>(record)->*Member); }, nested};
}

// An optional field with the value its route uses when it is absent, for the
// route reference; reading still leaves it none.
template <auto Member, class V>
Field field_or(std::string_view key, const V& value) {
  using T = typename MemberOf<decltype(Member)>::type;
  static_assert(IsOptional<T>::value, "only an optional field has a default");
  using Value = typename IsOptional<T>::type;
  static_assert(std::is_same_v<V, Value> || (std::is_same_v<Value, std::string> && std::is_same_v<V, std::string_view>),
                "the default has the field's own type");
  Field f = field<Member>(key);
  f.fallback = nlohmann::json(Value(value)).dump();
  return f;
}

inline Field with_words(Field f, const Words& (*words)()) {
  f.words = words;
  return f;
}

inline Field within(Field f, std::uint64_t low, std::uint64_t high) {
  assert(f.kind == Kind::uint64 && low <= high);
  f.taken_within = Field::Range{low, high};
  return f;
}

// The words of a table of texts (each its own value), or of a table of
// (word, value) pairs; a value that is no text is named by the first word
// that stands for it.
template <class Table>
Words words_of(const Table& table, std::string_view rule) {
  Words w;
  w.rule = rule;
  for (const auto& row : table) {
    if constexpr (std::is_convertible_v<decltype(row), std::string_view>) {
      w.names.emplace_back(row, row);
    } else if constexpr (std::is_convertible_v<decltype(row.second), std::string_view>) {
      w.names.emplace_back(row.first, row.second);
    } else {
      std::string_view name = row.first;
      for (const auto& other : table) {
        if (other.second == row.second) {
          name = other.first;
          break;
        }
      }
      w.names.emplace_back(row.first, name);
    }
  }
  return w;
}

std::string length_text(std::string_view name, std::size_t count);
void register_record(const Schema* schema);

template <class R>
Schema make_schema(std::string_view name, Source source, std::initializer_list<Field> fields) {
  Schema s{name,
           source,
           "struct " + std::string(name),
           length_text(name, fields.size()),
           std::vector<Field>(fields),
           [](void* v) -> void* { return &static_cast<std::vector<R>*>(v)->emplace_back(); },
           [](void* o) -> void* { return &static_cast<std::optional<R>*>(o)->emplace(); },
           []() -> std::shared_ptr<void> { return std::make_shared<R>(); }};
  assert(s.fields.size() <= 64);
  return s;
}

struct Registrar {
  explicit Registrar(const Schema& schema) { register_record(&schema); }
};

}  // namespace qm::daemon::detail

// One record's table, in declaration order. Inside, F(member) is an entry,
// F_DEFAULT(member) one whose value the array form may leave out,
// F_OR(member) an optional one whose route uses the record's
// `default_<member>` when it is absent, F_WORDS(entry, words) an entry
// that names one of the words its route's table takes, and F_WITHIN(entry,
// member) an unsigned entry its route takes into the record's
// `min_<member>` to `max_<member>`.
#define QM_RECORD(Type, source, ...)                                                              \
  const ::qm::daemon::Schema& schema_for(const Type*) {                                           \
    using R = Type;                                                                               \
    static const ::qm::daemon::Schema schema =                                                    \
        ::qm::daemon::detail::make_schema<R>(#Type, ::qm::daemon::Source::source, {__VA_ARGS__}); \
    return schema;                                                                                \
  }                                                                                               \
  static const ::qm::daemon::detail::Registrar qm_registrar_##Type{schema_for(static_cast<const Type*>(nullptr))}

#define F(member) ::qm::daemon::detail::field<&R::member>(#member)
#define F_DEFAULT(member) ::qm::daemon::detail::field<&R::member>(#member, true)
#define F_OR(member) ::qm::daemon::detail::field_or<&R::member>(#member, R::default_##member)
// F(member) or F_OR(member) naming one of the words `words()` gives.
#define F_WORDS(entry, words) ::qm::daemon::detail::with_words(entry, words)
#define F_WITHIN(entry, member) ::qm::daemon::detail::within(entry, R::min_##member, R::max_##member)
