// Capacity signals: a change of an owner's working profile, recovery policy
// or focus cycles, announced to whoever re-evaluates the owner's deals (the
// daemon installs that). Without a listener a signal goes nowhere.
#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace qm::capacity {

using SignalListener =
    std::function<void(const std::string& user_id, const std::string& owner_id, std::string_view trigger)>;

// Process-wide; an empty function removes it.
void install_signal_listener(SignalListener listener);
// Runs the listener, if any, once; it must not fail the change that caused it.
void notify_signal(const std::string& user_id, const std::string& owner_id, std::string_view trigger);

}  // namespace qm::capacity
