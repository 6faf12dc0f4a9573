/*
 * Turns the sandbox section of the configuration into one record per tool, and gives a tool call
 * its plan from them. Small readers, one per value type, are tied to record members by field
 * tables, and read_record walks such a table for both the object and the array form. Each reader
 * returns nothing on success or the path and reason of the first failure, which travels up
 * unchanged. from_root_config then drops the whole section, so one bad value in one tool's record
 * puts every tool back on its defaults. execution_plan works on a copy of the stored record and
 * fills in the built-in capability list where the record has none.
 */
#include "sandbox/sandbox_settings.h"

#include <algorithm>
#include <limits>

#include "sandbox/log.h"

namespace qm::sandbox {
namespace {

using nlohmann::json;

// Where a reading failed and why; the first failure ends the whole reading.
struct ReadError {
  std::string path;
  std::string reason;
};
using Fail = std::optional<ReadError>;

// A filled Fail means failure, so callers can write "if (auto err = ...) return err;" and an empty
// one lets them go on.
Fail fail(const std::string& path, std::string reason) { return ReadError{path, std::move(reason)}; }

std::string at(const std::string& path, std::string_view key) { return path + "." + std::string(key); }
std::string at(const std::string& path, std::size_t index) { return path + "[" + std::to_string(index) + "]"; }

// Optional scalars: null means absent.
Fail read_opt_string(const json& v, const std::string& path, std::optional<std::string>& out) {
  // An explicit null clears the value, which makes it equal to leaving the member out.
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!v.is_string()) return fail(path, "expected a string");
  out = v.get<std::string>();
  return std::nullopt;
}

Fail read_opt_bool(const json& v, const std::string& path, std::optional<bool>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!v.is_boolean()) return fail(path, "expected a boolean");
  out = v.get<bool>();
  return std::nullopt;
}

// Reads into the width of the target member, so the same JSON number can fit one member and be
// refused for another.
template <class Int>
Fail read_opt_uint(const json& v, const std::string& path, std::optional<Int>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  // Only integers: 7.0 is a float in nlohmann and is refused like 1.5.
  const bool non_negative = v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
  if (!non_negative) return fail(path, "expected a non-negative integer");
  // The sign is already checked, so reading as unsigned cannot wrap a negative number into a huge
  // one.
  const auto value = v.get<std::uint64_t>();
  // For a 32-bit member such as abi_version, 4294967295 passes and 4294967296 is refused; for
  // 64-bit members this test never fires.
  if (value > std::numeric_limits<Int>::max()) return fail(path, "integer out of range");
  out = static_cast<Int>(value);
  return std::nullopt;
}

Fail read_strings(const json& v, const std::string& path, std::vector<std::string>& out) {
  // Unlike the optional scalars, null is refused here; a list is left unset by omitting its
  // member.
  if (!v.is_array()) return fail(path, "expected an array of strings");
  out.clear();
  for (std::size_t i = 0; i < v.size(); ++i) {
    // With ["a", 5] the error points at index 1 and "a" is already stored, so the output must not
    // be used after a failure.
    if (!v[i].is_string()) return fail(at(path, i), "expected a string");
    out.push_back(v[i].get<std::string>());
  }
  return std::nullopt;
}

// One field of a record: its name, and how to read it into the record.
template <class Record>
struct Field {
  // Serves both as the member looked up in the object form and as the last part of the error path.
  const char* name;
  Fail (*read)(const json&, const std::string&, Record&);
};

// A record is an object of named members or an array of its fields in order;
// `required` is how many leading elements the array form must hold.
template <class Record, std::size_t N>
Fail read_record(const json& v, const std::string& path, Record& out, const Field<Record> (&fields)[N],
                 std::size_t required) {
  // Starting from an empty record gives fields that the input omits their defaults, whatever the
  // caller's record held before.
  out = Record{};
  if (v.is_object()) {
    // The table drives the loop, not the input: members it does not name are ignored, and with
    // several bad values the one earliest in the table is reported.
    for (const auto& field : fields) {
      const auto it = v.find(field.name);
      if (it == v.end()) continue;
      if (auto err = field.read(*it, at(path, field.name), out)) return err;
    }
    return std::nullopt;
  }
  if (v.is_array()) {
    // This bound also keeps fields[i] below inside the table, since each array position selects
    // the field of the same index.
    if (v.size() > N) return fail(path, "too many elements (at most " + std::to_string(N) + ")");
    if (v.size() < required) return fail(path, "too few elements (at least " + std::to_string(required) + ")");
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (auto err = fields[i].read(v[i], at(path, i), out)) return err;
    }
    return std::nullopt;
  }
  // Null ends up here too, so "wasm": null is an error, while an absent "wasm" is accepted.
  return fail(path, "expected an object or an array");
}

// The member's C++ name becomes its configuration key, so renaming a struct member changes the
// accepted format. The order of the entries in a table matters as well: it defines the array form.
#define QM_FIELD(Record, member, reader)                                                     \
  Field<Record> {                                                                            \
    #member, [](const json& v, const std::string& p, Record& r) { return reader(v, p, r.member); } \
  }

// The array form must spell out all four values: [null, null, 5000, null] sets only the timeout,
// just as {"timeout_ms": 5000} does.
Fail read_wasm(const json& v, const std::string& path, WasmToolConfig& out) {
  static const Field<WasmToolConfig> fields[] = {
      QM_FIELD(WasmToolConfig, module, read_opt_string),
      QM_FIELD(WasmToolConfig, entrypoint, read_opt_string),
      QM_FIELD(WasmToolConfig, timeout_ms, read_opt_uint<std::uint64_t>),
      QM_FIELD(WasmToolConfig, fuel, read_opt_uint<std::uint64_t>),
  };
  return read_record(v, path, out, fields, 4);
}

// The array form may stop after the mode, which itself may be null; the allow list then stays
// empty.
Fail read_filesystem(const json& v, const std::string& path, FilesystemPolicy& out) {
  static const Field<FilesystemPolicy> fields[] = {
      QM_FIELD(FilesystemPolicy, mode, read_opt_string),
      QM_FIELD(FilesystemPolicy, allow, read_strings),
  };
  return read_record(v, path, out, fields, 1);
}

// Both elements are needed in the array form, with the list first: [["*"], true].
Fail read_network(const json& v, const std::string& path, NetworkPolicy& out) {
  static const Field<NetworkPolicy> fields[] = {
      QM_FIELD(NetworkPolicy, allow, read_strings),
      QM_FIELD(NetworkPolicy, default_deny, read_opt_bool),
  };
  return read_record(v, path, out, fields, 2);
}

// [1] is a complete array form: it sets the ABI version and leaves the list empty, which
// execution_plan later fills from the built-in one.
Fail read_capabilities(const json& v, const std::string& path, CapabilityPolicy& out) {
  static const Field<CapabilityPolicy> fields[] = {
      QM_FIELD(CapabilityPolicy, abi_version, read_opt_uint<std::uint32_t>),
      QM_FIELD(CapabilityPolicy, allow, read_strings),
  };
  return read_record(v, path, out, fields, 1);
}

// No element is required, so [] and {} both give a record with nothing set.
Fail read_tool(const json& v, const std::string& path, ToolSandboxConfig& out) {
  static const Field<ToolSandboxConfig> fields[] = {
      QM_FIELD(ToolSandboxConfig, wasm, read_wasm),
      QM_FIELD(ToolSandboxConfig, filesystem, read_filesystem),
      QM_FIELD(ToolSandboxConfig, network, read_network),
      QM_FIELD(ToolSandboxConfig, capabilities, read_capabilities),
  };
  return read_record(v, path, out, fields, 0);
}

// Only an object works here, because its member names are the tool names; they are not checked
// against the known tools.
Fail read_tool_map(const json& v, const std::string& path, std::map<std::string, ToolSandboxConfig>& out) {
  if (!v.is_object()) return fail(path, "expected an object");
  out.clear();
  for (const auto& [name, value] : v.items()) {
    // Indexing creates the tool's entry, and the record is then read straight into it.
    if (auto err = read_tool(value, at(path, name), out[name])) return err;
  }
  return std::nullopt;
}

Fail read_settings(const json& v, const std::string& path, SandboxSettings& out) {
  static const Field<SandboxSettings> fields[] = {QM_FIELD(SandboxSettings, tools, read_tool_map)};
  return read_record(v, path, out, fields, 0);
}

#undef QM_FIELD

// Lets a caller walk down the document without checking each level; the pointer stays valid only
// while the document lives unchanged.
const json* member(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

using Allowlist = std::vector<std::string>;

// The kv.sqlite names must match the capabilities in store_bridges.cpp byte for byte, or an
// allowed request finds no bridge under its name. The transparent comparison lets a string_view be
// looked up without building a string.
const std::map<std::string, Allowlist, std::less<>>& builtin_allowlists() {
  static const std::map<std::string, Allowlist, std::less<>> lists = {
      {"todo",
       {"kv.sqlite.todo.create", "kv.sqlite.todo.create_many", "kv.sqlite.todo.list", "kv.sqlite.todo.complete",
        "kv.sqlite.todo.reopen", "kv.sqlite.todo.delete", "kv.sqlite.todo.clear", "kv.sqlite.todo.reorder"}},
      {"tasks",
       {"kv.sqlite.tasks.schedule", "kv.sqlite.tasks.list", "kv.sqlite.tasks.enable", "kv.sqlite.tasks.disable",
        "kv.sqlite.tasks.delete", "kv.sqlite.tasks.clear"}},
      {"reminders",
       {"kv.sqlite.reminders.create", "kv.sqlite.reminders.list", "kv.sqlite.reminders.complete",
        "kv.sqlite.reminders.delete", "kv.sqlite.reminders.snooze", "kv.sqlite.reminders.clear"}},
      {"wakeup",
       {"kv.sqlite.wakeup.create", "kv.sqlite.wakeup.list", "kv.sqlite.wakeup.enable", "kv.sqlite.wakeup.disable",
        "kv.sqlite.wakeup.delete"}},
      {"planning",
       {"kv.sqlite.planning.create", "kv.sqlite.planning.list", "kv.sqlite.planning.get",
        "kv.sqlite.planning.update", "kv.sqlite.planning.delete", "kv.sqlite.planning.clear"}},
      {"agent_jobs", {"kv.sqlite.agent_jobs.create", "kv.sqlite.agent_jobs.list", "kv.sqlite.agent_jobs.cancel"}},
      {"contacts",
       {"kv.sqlite.contacts.create", "kv.sqlite.contacts.update", "kv.sqlite.contacts.list",
        "kv.sqlite.contacts.get", "kv.sqlite.contacts.merge", "kv.sqlite.contacts.log_touchpoint",
        "kv.sqlite.contacts.list_timeline", "kv.sqlite.contacts.link_todo",
        "kv.sqlite.contacts.list_followups_due", "kv.sqlite.contacts.schedule_followups"}},
      // The module's clone request is allowed too, so it reaches its store.
      {"dealflow",
       {"kv.sqlite.dealflow.create", "kv.sqlite.dealflow.update", "kv.sqlite.dealflow.list",
        "kv.sqlite.dealflow.get", "kv.sqlite.dealflow.move_stage", "kv.sqlite.dealflow.attach_contact",
        "kv.sqlite.dealflow.link_todo", "kv.sqlite.dealflow.get_health", "kv.sqlite.dealflow.detect_stale",
        "kv.sqlite.dealflow.add_note", "kv.sqlite.dealflow.list_notes", "kv.sqlite.dealflow.clone"}},
      {"mcp", {"mcp.list_tools", "mcp.call"}},
      {"github", {"github.list_tools", "github.call_tool"}},
      {"zapier", {"zapier.list_tools", "zapier.call_tool"}},
      {"http_call", {"http.request"}},
      {"search_internet", {"search.internet"}},
  };
  return lists;
}

}  // namespace

// An empty list allows nothing. The built-in names are added by execution_plan alone, so ask the
// plan's record, not the one stored in the settings.
bool ToolSandboxConfig::is_capability_allowed(std::string_view name) const {
  return std::find(capabilities.allow.begin(), capabilities.allow.end(), name) != capabilities.allow.end();
}

// A tool without a built-in list gets a shared empty one, so nothing is allowed by default. The
// reference stays valid for the whole process.
const std::vector<std::string>& builtin_capability_allowlist(std::string_view tool_name) {
  static const Allowlist none;
  const auto& lists = builtin_allowlists();
  const auto it = lists.find(tool_name);
  return it == lists.end() ? none : it->second;
}

SandboxSettings SandboxSettings::from_root_config(const nlohmann::json& document) {
  const json* tools = member(document, "tools");
  const json* settings = tools ? member(*tools, "settings") : nullptr;
  const json* sandbox = settings ? member(*settings, "sandbox") : nullptr;
  // A level that is absent, or whose parent is no object, ends here without a warning. An explicit
  // null section is found by the lookup, fails in read_settings and is logged.
  if (sandbox == nullptr) return {};
  SandboxSettings out;
  if (auto err = read_settings(*sandbox, "tools.settings.sandbox", out)) {
    sandbox_log()->warn("Ignoring invalid sandbox settings at {}: {}; every tool runs on its default plan",
                        err->path, err->reason);
    // The record read so far may be half filled, so a fresh empty one is returned instead.
    return {};
  }
  return out;
}

ExecutionPlan SandboxSettings::execution_plan(std::string_view tool_name) const {
  ExecutionPlan plan;
  // Copied, so filling in the allowlist below leaves the stored settings as configured.
  if (const auto it = tools.find(std::string(tool_name)); it != tools.end()) plan.sandbox_config = it->second;
  if (plan.sandbox_config.capabilities.allow.empty()) {
    plan.sandbox_config.capabilities.allow = builtin_capability_allowlist(tool_name);
  }
  plan.decision_reason = "wasm_only_policy";
  return plan;
}

}  // namespace qm::sandbox
