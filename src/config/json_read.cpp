/*
 * Turns parsed JSON values into typed optionals and fills whole records, reporting mismatches as
 * config errors. The scalar readers take one value each; read_record finds the value for each
 * FieldSpec and hands it to that spec's callback, which stores the result in the caller's struct.
 * No state is shared between calls. Type and value mismatches are both worded through describe, so
 * a change there reaches every reader.
 */
#include "config/json_read.h"

namespace qm::config::detail {
namespace {

// The search set includes `n` so that NaN and infinity, which dump as `null`, do not turn into
// `null.0`; `e` does the same for exponent forms such as `1e+300`.
std::string float_text(double d) {
  std::string s = Json(d).dump();
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

Error invalid_type(const Json& v, std::string_view expected) {
  return Error::config("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

Error invalid_value(const Json& v, std::string_view expected) {
  return Error::config("invalid value: " + describe(v) + ", expected " + std::string(expected));
}

Result<std::optional<std::string>> read_text(const Json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return invalid_type(v, "a string");
  return std::optional<std::string>(v.get<std::string>());
}

Result<std::optional<bool>> read_flag(const Json& v) {
  if (v.is_null()) return std::optional<bool>{};
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return std::optional<bool>(v.get<bool>());
}

Result<std::optional<std::uint32_t>> read_u32(const Json& v) {
  if (v.is_null()) return std::optional<std::uint32_t>{};
  // Unsigned has to be tested first, because is_number_integer is also true for unsigned values.
  // 4294967295 passes, 4294967296 and -1 are invalid values, and 3.0 is an invalid type since it
  // is stored as a float.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > 0xFFFFFFFFull) return invalid_value(v, "u32");
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(n));
  }
  if (v.is_number_integer()) return invalid_value(v, "u32");  // negative
  return invalid_type(v, "u32");
}

Result<std::optional<std::uint64_t>> read_u64(const Json& v) {
  if (v.is_null()) return std::optional<std::uint64_t>{};
  if (v.is_number_unsigned()) return std::optional<std::uint64_t>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return invalid_value(v, "u64");
  return invalid_type(v, "u64");
}

Result<std::optional<double>> read_f64(const Json& v) {
  if (v.is_null()) return std::optional<double>{};
  // Integers are accepted too, so `5` reads as 5.0; sign and range are not checked here.
  if (!v.is_number()) return invalid_type(v, "f64");
  return std::optional<double>(v.get<double>());
}

Result<std::optional<std::vector<std::string>>> read_text_list(const Json& v) {
  if (v.is_null()) return std::optional<std::vector<std::string>>{};
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // One bad element, null included, fails the whole list and is the value named in the message.
    if (!e.is_string()) return invalid_type(e, "a string");
    out.push_back(e.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

Result<bool> read_record(const Json& v, std::string_view struct_name, const std::vector<FieldSpec>& fields) {
  if (v.is_null()) return false;
  if (v.is_object()) {
    for (const auto& f : fields) {
      auto it = v.find(std::string(f.key));
      // A missing key leaves its target untouched, whereas a key holding null still reaches the
      // callback.
      if (it != v.end()) QM_TRY(f.read(*it));
    }
    return true;
  }
  if (v.is_array()) {
    // Elements are matched by position, so the order of `fields` is part of the accepted format
    // and reordering a spec list changes how arrays are read.
    if (v.size() != fields.size()) {
      return Error::config("invalid length " + std::to_string(v.size()) + ", expected struct " +
                           std::string(struct_name) + " with " + std::to_string(fields.size()) + " elements");
    }
    for (std::size_t i = 0; i < fields.size(); ++i) QM_TRY(fields[i].read(v[i]));
    return true;
  }
  return invalid_type(v, "struct " + std::string(struct_name));
}

}  // namespace qm::config::detail
