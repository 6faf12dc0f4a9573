// The UI event: what the agent, the jobs and the daemon tell connected
// clients (and the UI event log) about their activity, broadcast on one
// channel whose sender the daemon hands around.
#pragma once
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/broadcast.h"

namespace qm {

struct UiEvent {
  std::string event_type;
  std::string user_id;
  std::string tool;
  std::string status;
  nlohmann::ordered_json payload;
  std::int64_t timestamp = 0;  // Unix seconds

  // {"event_type":..,"user_id":..,"tool":..,"status":..,"payload":..,"timestamp":..}
  nlohmann::ordered_json to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["event_type"] = event_type;
    j["user_id"] = user_id;
    j["tool"] = tool;
    j["status"] = status;
    j["payload"] = payload;
    j["timestamp"] = timestamp;
    return j;
  }
};

using UiEventChannel = Broadcast<UiEvent>;
using UiEventSender = Broadcast<UiEvent>::Sender;
using UiEventReceiver = Broadcast<UiEvent>::Receiver;

// Capacity of the daemon's UI event channel.
inline constexpr std::size_t kUiEventChannelCapacity = 256;

}  // namespace qm
