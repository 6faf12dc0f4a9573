// An event stream fed from a broadcast channel: each value the receiver gets
// becomes one server-sent event through the formatter (nullopt skips it);
// values lost to lagging are skipped. The stream ends when the channel closes.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/broadcast.h"
#include "daemon/http/message.h"

namespace qm::daemon::http {

template <class T>
class BroadcastEventStream final : public EventStream {
 public:
  using Formatter = std::function<std::optional<std::string>(const T&)>;

  BroadcastEventStream(typename Broadcast<T>::Receiver rx, Formatter format)
      : rx_(std::move(rx)), format_(std::move(format)) {}

  Poll poll() override {
    Poll out;
    // Several queued events go out in one write, up to a modest batch.
    for (int i = 0; i < 64; ++i) {
      auto got = rx_.try_recv();
      if (auto* v = std::get_if<T>(&got)) {
        if (auto text = format_(*v)) out.text += *text;
        continue;
      }
      if (std::holds_alternative<BroadcastLagged>(got)) continue;
      if (std::holds_alternative<BroadcastClosed>(got)) {
        out.state = out.text.empty() ? Poll::State::end : Poll::State::chunk;
        return out;
      }
      break;  // empty
    }
    out.state = out.text.empty() ? Poll::State::empty : Poll::State::chunk;
    return out;
  }

  void on_ready(std::function<void()> wake) override { rx_.on_ready(std::move(wake)); }

 private:
  typename Broadcast<T>::Receiver rx_;
  Formatter format_;
};

}  // namespace qm::daemon::http
