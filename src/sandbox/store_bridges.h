// The store capabilities of the built-in tools as one table: capability name,
// the native action word and the argument rules that turn the request's args
// into the tool's own action input. One routine walks a row; the daemon's
// assembly installs the table into the dispatcher's host services.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "sandbox/capability_dispatcher.h"

namespace qm::sandbox {

// How one key of the args enters the action input. Required rules fail with
// "capability args missing <key>"; the others never fail.
enum class ArgRule : std::uint8_t {
  RequiredText,        // a JSON string
  RequiredInteger,     // a JSON integer in the signed 64-bit range
  RequiredList,        // a JSON array, elements unchanged
  OptionalText,        // a JSON string, else null
  OptionalInteger,     // as RequiredInteger, else null
  OptionalValue,       // any value copied, null when absent
  TextWithDefault,     // a JSON string, else the row's text
  IntegerWithDefault,  // a JSON integer from 0 to the unsigned 64-bit maximum, else the row's number
};

struct BridgeArg {
  std::string_view key;
  ArgRule rule;
  std::string_view default_text{};
  std::uint64_t default_integer = 0;
};

// `user_id` (required text) is always read first and is not listed in `args`.
struct StoreBridgeRow {
  std::string_view capability;
  std::string_view action;
  std::vector<BridgeArg> args;
};

// Every store capability served here, in the dispatcher's catalogue order.
const std::vector<StoreBridgeRow>& store_bridge_table();

// The row's action input from the args: `action`, `user_id`, then each of the
// row's keys in order; the first failing required key ends it.
Result<nlohmann::json> build_action_input(const StoreBridgeRow& row, const nlohmann::json& args);

// Adds one bridge per row to services.store_bridges (an existing entry under
// the same name is replaced).
void install_store_bridges(HostServices& services);

}  // namespace qm::sandbox
