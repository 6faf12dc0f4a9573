// The UI event: what the agent, the jobs and the daemon tell connected
// clients (and the UI event log) about their activity, broadcast on one
// channel whose sender the daemon hands around.
#pragma once
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/broadcast.h"
#include "core/record_fields.h"

namespace qm {

struct UiEvent {
  std::string event_type;
  std::string user_id;
  std::string tool;
  std::string status;
  nlohmann::ordered_json payload;
  std::int64_t timestamp = 0;  // Unix seconds

  // {"event_type":..,"user_id":..,"tool":..,"status":..,"payload":..,"timestamp":..}
  nlohmann::ordered_json to_json() const;
};

template <class F>
void each_field(const UiEvent& e, F&& f) {
  f("event_type", e.event_type);
  f("user_id", e.user_id);
  f("tool", e.tool);
  f("status", e.status);
  f("payload", e.payload);
  f("timestamp", e.timestamp);
}

inline nlohmann::ordered_json UiEvent::to_json() const { return record_json<nlohmann::ordered_json>(*this); }

using UiEventChannel = Broadcast<UiEvent>;
using UiEventSender = Broadcast<UiEvent>::Sender;
using UiEventReceiver = Broadcast<UiEvent>::Receiver;

// Capacity of the daemon's UI event channel.
inline constexpr std::size_t kUiEventChannelCapacity = 256;

}  // namespace qm
