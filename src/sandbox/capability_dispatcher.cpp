/*
 * Answers the capability request a wasm module returned as its output. execute_capability_call
 * checks the envelope in order (payload, ABI version, name, the tool's allowlist) and passes the
 * rest to serve, which picks a clock, log, secret, connector or store branch by capability name.
 * Refusals travel as json replies with status "error", while a failed Result ends the call through
 * QM_TRY. When the caller passes the judged call, the connector and store branches rebuild the
 * input that call would make and compare it with the requested one before running anything.
 */
#include "sandbox/capability_dispatcher.h"
#include "core/json_int.h"

#include <chrono>
#include <limits>
#include <unordered_map>

#include "sandbox/host_services.h"
#include "sandbox/store_bridges.h"
#include "vault/vault.h"

namespace qm::sandbox {
namespace {

using nlohmann::json;

constexpr std::string_view kStorePrefix = "kv.sqlite.";

// Capability name -> its row of the store table (the owning tool is the
// name's third part: "kv.sqlite.<tool>.<operation>").
const std::unordered_map<std::string_view, const StoreBridgeRow*>& store_rows() {
  // Built on the first call and then kept. The values point into the table that
  // store_bridge_table() returns, so this relies on that table staying in place; emplace keeps the
  // first row if a name occurs twice.
  static const auto rows = [] {
    std::unordered_map<std::string_view, const StoreBridgeRow*> map;
    for (const auto& row : store_bridge_table()) map.emplace(row.capability, &row);
    return map;
  }();
  return rows;
}

std::string_view store_owner(std::string_view capability) {
  std::string_view rest = capability.substr(kStorePrefix.size());
  return rest.substr(0, rest.find('.'));
}

// Null for a non-object as well as for a missing key, so module-written json can be probed without
// a type check first. A key that holds json null still gives a pointer, which is valid only while
// value is.
const json* member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Missing, negative, fractional or not a number: version 1.
std::uint64_t abi_version_of(const json& output) {
  const json* v = member(output, "abi_version");
  if (!v) return 1;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // is_number_integer() is true for unsigned numbers too, so those are taken on the line before;
  // only signed values get this far, and -1 falls through to version 1.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return 1;
}

Result<std::int64_t> unix_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return Error::runtime("system clock is set before the Unix epoch");
  // The cast truncates to whole seconds: 1.9 s after the epoch gives 1.
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

// Borrows the text from value. Null stands for both missing and not a string, so test the pointer
// before comparing the text.
const std::string* string_member(const json& value, const char* key) {
  const json* v = member(value, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Compared as written out (keys in order), so 1 and 1.0 differ as they would on the wire.
bool same_canonical_json(const json& a, const json& b) {
  try {
    // Strict handling makes dump() throw on text that is not valid UTF-8. The catch turns that
    // into "not equal", so a call that cannot be written out is refused instead of matched.
    return a.dump(-1, ' ', false, json::error_handler_t::strict) == b.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return false;
  }
}

json beyond_the_call(const std::string& capability) {
  return error_reply("forbidden", "Capability '" + capability + "' does more than the call it was asked for");
}

std::string not_implemented(const std::string& name, const std::string& tool_name) {
  return "Capability '" + name + "' requested by wasm tool '" + tool_name +
         "' but host bridge for this capability is not implemented yet";
}

}  // namespace

// The status sits at the top level and the result below capability_result, so an error status
// inside the result does not make is_error_reply() true for the envelope.
json ok_reply(const std::string& capability, json result) {
  return json{{"status", "ok"},
              {"abi_version", CapabilityDispatcher::kAbiVersion},
              {"capability_result", {{"name", capability}, {"result", std::move(result)}}}};
}

json error_reply(std::string_view code, std::string message) {
  return json{{"status", "error"}, {"code", code}, {"error", std::move(message)}};
}

bool is_error_reply(const json& reply) {
  const json* status = member(reply, "status");
  return status && status->is_string() && status->get_ref<const std::string&>() == "error";
}

Result<std::string_view> require_str(const json& args, std::string_view key) {
  // member() needs a null-terminated key, which a string_view does not promise, hence the
  // temporary string. The pointer it returns refers to args, not to that temporary.
  const json* v = member(args, std::string(key).c_str());
  if (!v || !v->is_string()) return Error::runtime("capability args missing " + std::string(key));
  return std::string_view(v->get_ref<const std::string&>());
}

Result<std::int64_t> require_i64(const json& args, std::string_view key) {
  const json* v = member(args, std::string(key).c_str());
  // A missing member and a value json_int64() turns down end in the same error below.
  if (const auto i = v ? json_int64(*v) : std::nullopt) return *i;
  return Error::runtime("capability args missing " + std::string(key));
}

// The registry must not be null, since serving a call uses it without a test.
CapabilityDispatcher::CapabilityDispatcher(std::shared_ptr<const plugins::ToolRegistry> registry, HostServices services)
    : registry_(std::move(registry)), services_(std::move(services)) {}

Result<json> CapabilityDispatcher::execute_capability_call(const std::string& tool_name,
                                                           const interfaces::ToolHandle& tool,
                                                           const ToolSandboxConfig& config, const json& output,
                                                           std::string_view turn_user, const json* judged) const {
  // Tells the optional event sink about a reply; code and error are filled in for error replies
  // alone.
  const auto notify = [&](const std::string& capability, const json& reply) {
    if (!services_.on_reply) return;
    CapabilityEvent event{tool_name, capability, "ok", {}, {}};
    if (is_error_reply(reply)) {
      event.status = "error";
      event.code = reply.value("code", "");
      event.error = reply.value("error", "");
    }
    services_.on_reply(event);
  };

  const json* call = member(output, "capability_call");
  if (!call) return Error::runtime("WASM capability_call missing `capability_call` payload");
  if (const auto version = abi_version_of(output); version != kAbiVersion) {
    auto reply = error_reply("invalid_args", "Unsupported capability ABI version " + std::to_string(version) +
                                                 " (supported: " + std::to_string(kAbiVersion) + ")");
    // The name has not been read yet, so this event carries an empty capability.
    notify({}, reply);
    return reply;
  }
  const json* name_value = member(*call, "name");
  if (!name_value || !name_value->is_string()) return Error::runtime("WASM capability_call missing `name`");
  const std::string name = name_value->get<std::string>();
  // Comes before serve(), so a name off the allowlist reaches no handler. For "secrets.get" a
  // second check on the secret's own name follows in serve_secret().
  if (!config.is_capability_allowed(name)) {
    auto reply = error_reply("forbidden", "Capability '" + name + "' is not allowed for tool '" + tool_name + "'");
    notify(name, reply);
    return reply;
  }
  // Absent args become an empty object, which lets the store branch add user_id to them; args of
  // another type are passed on unchanged.
  const json* args = member(*call, "args");

  // A failed Result returns here, before the audit entry and the event. A refusal made by serve()
  // is a normal reply and gets both.
  auto reply = QM_TRY(serve(tool_name, tool, config, name, args ? *args : json::object(), turn_user, judged));
  (void)registry_->audit_sandbox_decision(tool_name, "wasm_capability_call", name);
  notify(name, reply);
  return reply;
}

// Tries the names in a fixed order: built-in services, connectors, store rows, then an "internal"
// reply. args is taken by value because the store branch writes user_id into its own copy.
Result<json> CapabilityDispatcher::serve(const std::string& tool_name, const interfaces::ToolHandle& tool,
                                         const ToolSandboxConfig& config, const std::string& name, json args,
                                         std::string_view turn_user, const json* judged) const {
  if (name == "clock.now_unix") {
    const std::int64_t now = QM_TRY(unix_now());
    return ok_reply(name, {{"unix", now}});
  }
  if (name == "log.emit") {
    // Both parts are optional, and one that is not text counts as absent: {"level":"warn"} is
    // audited as "warn:wasm_capability_log_emit", empty args as "info:wasm_capability_log_emit".
    const json* level = member(args, "level");
    const json* event = member(args, "event");
    const std::string reason = (level && level->is_string() ? level->get<std::string>() : std::string("info")) + ":" +
                               (event && event->is_string() ? event->get<std::string>()
                                                            : std::string("wasm_capability_log_emit"));
    (void)registry_->audit_sandbox_decision(tool_name, "wasm_capability_log", reason);
    return ok_reply(name, {{"logged", true}});
  }
  if (name == "secrets.get") return serve_secret(tool_name, config, args);

  if (const auto* connector = host::find_connector(name)) {
    // The builder copies just the fields it knows, so unknown args are gone before the comparison
    // and the call. Args it cannot use are an error of the call.
    auto input = QM_TRY(connector->build_input(args));
    if (judged) {
      // What goes out is the judged call itself: the same tool's request to
      // the same server, tool, method, URL and arguments, byte for byte.
      if (tool_name != connector->target_tool) {
        return error_reply("forbidden", "Capability '" + name + "' is only valid for tool '" +
                                            std::string(connector->target_tool) + "'");
      }
      const auto asked = host::connector_request_of(tool_name, *judged);
      // Both pointers come from find_connector(), so they are equal only for the same table row. A
      // judged "list_tools" of github therefore does not cover a requested "github.call_tool".
      if (!asked || asked->connector != connector || !same_canonical_json(asked->input, input)) {
        return beyond_the_call(name);
      }
    }
    if (name == "http.request") {
      // Works on the built input, the values that would go out, rather than on the raw args.
      if (auto refusal = host::refuse_http_request(input, registry_->config_document())) return *refusal;
    }
    return execute_cross_tool_capability(name, std::string(connector->target_tool), std::move(input));
  }

  const auto& rows = store_rows();
  if (const auto found = rows.find(name); found != rows.end()) {
    const StoreBridgeRow& row = *found->second;
    const std::string_view owner = store_owner(row.capability);
    if (tool_name != owner) {
      return error_reply("forbidden", "Capability '" + name + "' is only valid for tool '" + std::string(owner) + "'");
    }
    // The store acts for the user of the turn, whatever the model wrote.
    if (args.is_object()) {
      const json* user = member(args, "user_id");
      // Leaving user_id out is accepted. A different user, or a value that is not text, is refused
      // rather than silently replaced: for turn user "7" the number 7 is refused as well.
      if (user && !(user->is_string() && user->get_ref<const std::string&>() == turn_user)) {
        return error_reply("forbidden", "Capability '" + name + "' may act only for the user of this turn");
      }
      // Set even when the module left it out, so that build_action_input() and the bridge both see
      // the turn's user.
      args["user_id"] = turn_user;
    }
    if (judged) {
      // What runs is the judged call itself: its own action word and the
      // action input it makes for the turn's user, every argument included.
      const std::string* action = string_member(*judged, "action");
      // The action word must equal the row's exactly, case included; a judged call without a text
      // action matches no store operation.
      if (!action || *action != row.action) return beyond_the_call(name);
      // Requested args that cannot be built are an error of the call, whereas a judged call that
      // cannot be built counts as a mismatch below.
      const auto asked = QM_TRY(build_action_input(row, args));
      json judged_call = *judged;
      // Gives the copy the same user as args, so the comparison does not fail just because the
      // judged call named no user.
      if (judged_call.is_object()) judged_call["user_id"] = turn_user;
      const auto made = build_action_input(row, judged_call);
      if (!made.ok() || !same_canonical_json(*made, asked)) return beyond_the_call(name);
    }
    const auto bridge = services_.store_bridges.find(name);
    // Also catches a null tool handle, which has to happen before the dereference below.
    if (bridge == services_.store_bridges.end() || !tool) return error_reply("internal", not_implemented(name, tool_name));
    auto result = QM_TRY(bridge->second(*tool, args));
    // The tool's own refusal of the request is the request's refusal, as
    // the dispatcher's are, so the batch skips the call and the turn goes on.
    if (const std::string* code = string_member(result, "code");
        is_error_reply(result) && code && *code == "invalid_args") {
      // Returned without the ok envelope, so that is_error_reply() recognises it; results with
      // another code are wrapped below.
      return result;
    }
    return ok_reply(name, std::move(result));
  }

  // Reached when the allowlist admits a name that is no built-in service, connector or store row.
  return error_reply("internal", not_implemented(name, tool_name));
}

Result<json> CapabilityDispatcher::serve_secret(const std::string& tool_name, const ToolSandboxConfig& config,
                                                const json& args) const {
  const std::string name(QM_TRY(require_str(args, "name")));
  if (!config.is_capability_allowed("secrets.get." + name)) {
    return error_reply("forbidden", "Secret '" + name + "' is not allowlisted for tool '" + tool_name + "'");
  }
  auto secret = services_.read_secret ? services_.read_secret(name) : vault::get_secret(name);
  // A failing reader is an error of the call. A secret that does not exist is no failure: it gives
  // found false and a null value.
  if (!secret.ok()) return std::move(secret).error();
  // The reply reaches the model, logs and UI events: it tells presence only.
  const bool found = secret->has_value();
  return ok_reply("secrets.get", {{"name", name}, {"found", found}, {"value", found ? json("[REDACTED]") : json(nullptr)}});
}

Result<json> CapabilityDispatcher::execute_cross_tool_capability(const std::string& capability,
                                                                 const std::string& target_tool, json input) const {
  const auto tool = registry_->get_tool(target_tool);
  if (!tool) {
    // An unregistered target is an error of the call, not an error reply, so no audit entry or
    // event follows in execute_capability_call().
    return Error::runtime("Capability '" + capability + "' requires tool '" + target_tool + "' to be registered");
  }
  auto answer = QM_TRY(tool->execute(std::move(input)));
  // The answer is wrapped whatever its own status says; an error in it stays under
  // capability_result while the envelope says "ok".
  return ok_reply(capability, std::move(answer));
}

}  // namespace qm::sandbox
