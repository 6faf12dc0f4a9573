#include "capacity/signals.h"

#include <memory>
#include <mutex>

namespace qm::capacity {

namespace {

std::mutex& listener_mu() {
  static std::mutex mu;
  return mu;
}

// Never destroyed: a listener may hold daemon state that must not be torn
// down among the static destructors at exit.
std::shared_ptr<const SignalListener>& listener_slot() {
  static auto* slot = new std::shared_ptr<const SignalListener>();
  return *slot;
}

}  // namespace

void install_signal_listener(SignalListener listener) {
  std::lock_guard lock(listener_mu());
  listener_slot() = listener ? std::make_shared<const SignalListener>(std::move(listener)) : nullptr;
}

void notify_signal(const std::string& user_id, const std::string& owner_id, std::string_view trigger) {
  std::shared_ptr<const SignalListener> listener;
  {
    std::lock_guard lock(listener_mu());
    listener = listener_slot();
  }
  if (listener) (*listener)(user_id, owner_id, trigger);
}

}  // namespace qm::capacity
