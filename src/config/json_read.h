// Typed reading of configuration records from parsed JSON, with the reader's
// messages ("invalid type: integer `5`, expected a string"). Internal to the
// configuration module.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace qm::config::detail {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// "integer `5`", "string \"x\"", "map", ... as the messages name a value.
std::string describe(const Json& v);
Error invalid_type(const Json& v, std::string_view expected);
Error invalid_value(const Json& v, std::string_view expected);

// Each reader: JSON null gives nullopt; a value of another kind fails.
Result<std::optional<std::string>> read_text(const Json& v);
Result<std::optional<bool>> read_flag(const Json& v);
Result<std::optional<std::uint32_t>> read_u32(const Json& v);
Result<std::optional<std::uint64_t>> read_u64(const Json& v);
Result<std::optional<double>> read_f64(const Json& v);
Result<std::optional<std::vector<std::string>>> read_text_list(const Json& v);

// One member of a record: its key and how to read its value (null included).
struct FieldSpec {
  std::string_view key;
  std::function<Result<void>(const Json&)> read;
};

// Binds a member to a reader of the kind above.
template <class T, class Reader>
FieldSpec field(std::string_view key, std::optional<T>& out, Reader reader) {
  return {key, [&out, reader](const Json& v) -> Result<void> {
            out = QM_TRY(reader(v));
            return {};
          }};
}

// A record given as an object (members by key; unknown keys skipped) or as
// an array of exactly one element per member. Returns false for null.
Result<bool> read_record(const Json& v, std::string_view struct_name, const std::vector<FieldSpec>& fields);

// An optional record read by `read(value) -> Result<T>`, null giving nullopt.
template <class T, class Reader>
FieldSpec record_field(std::string_view key, std::optional<T>& out, Reader read) {
  return {key, [&out, read](const Json& v) -> Result<void> {
            if (v.is_null()) {
              out.reset();
              return {};
            }
            out = QM_TRY(read(v));
            return {};
          }};
}

// Writing: absent members are null.
template <class T>
OJson opt(const std::optional<T>& v) {
  return v ? OJson(*v) : OJson(nullptr);
}

// A nested section written by its own writer, or null when absent.
template <class T, class Writer>
OJson opt_record(const std::optional<T>& v, Writer write) {
  return v ? write(*v) : OJson(nullptr);
}

}  // namespace qm::config::detail
