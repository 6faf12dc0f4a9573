// An event stream driven by a clock instead of a channel: its tick runs on a
// small shared pool of stream workers, the first at once and each next one a
// period after the last one ended, and may yield text to send. Ticks of one
// stream never overlap, and the ticks stop when the connection drops the
// stream. What it holds unwritten is counted where the server says.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/http/message.h"

namespace qm::daemon {

class PeriodicEventStream final : public http::EventStream {
 public:
  struct Batch {
    std::string text;  // wire text of the tick's events; empty sends nothing
    // Told, on a stream worker, whether the text was written out whole (true)
    // or the stream ended before it was (false). Optional.
    std::function<void(bool written)> settle;
    // A snapshot of the whole state: it replaces one not yet taken by the
    // connection, so a reader that falls behind is held at most its latest.
    bool latest = false;
  };
  using Tick = std::function<Batch()>;

  static std::shared_ptr<PeriodicEventStream> start(std::chrono::milliseconds period, Tick tick);
  ~PeriodicEventStream() override;

  Poll poll() override;
  void on_ready(std::function<void()> wake) override;
  void written() override;
  // Its text is counted from the tick that makes it until it is written; a
  // tick whose text has no room is dropped (settled as not written), and
  // while text the size of the last would find none, no tick runs.
  bool charge_to(Charge charge) override;

  struct Core;

 private:
  explicit PeriodicEventStream(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// Runs `work` on a stream worker as soon as one is free.
void post_to_stream_workers(std::function<void()> work);

}  // namespace qm::daemon
