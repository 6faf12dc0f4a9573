// The streamed chat body. The reply stream blocks (model calls), while the
// server polls the body without blocking, so each body has one thread of its
// own that pulls the next item only when the server has asked for more and
// wakes the server once it has it.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/client_gone.h"
#include "daemon/routes/chat.h"
#include "services/agent/agent_service.h"

namespace qm::daemon::routes {

namespace {

using services::agent::ResponseStream;
using services::agent::StreamItem;

struct Core {
  std::mutex m;
  std::condition_variable cv;
  ReplyStreamStart start;  // moved to the puller when it starts
  bool started = false;
  bool want = false;       // asked for data, nothing pending
  bool abandoned = false;  // the body was dropped
  std::atomic<bool> gone{false};  // the same, for the turn's steps to read
  bool ended = false;      // nothing follows `pending`
  std::string pending;
  std::function<void()> wake;
};

// One chunk to send and whether the body ends after it; empty pieces skipped.
std::pair<std::string, bool> next_chunk(ResponseStream& reply) {
  for (;;) {
    std::optional<StreamItem> item = reply.next();
    if (!item) return {{}, true};
    if (!item->ok()) return {"\n[error] " + item->error().display(), true};
    if (!item->value().empty()) return {std::move(*item).value(), false};
  }
}

void pull(std::shared_ptr<Core> core, ReplyStreamStart start) {
  // The turn stops at its next step once nobody reads the body.
  const client_gone::Scope scope(core->gone);
  std::unique_ptr<ResponseStream> reply;
  for (;;) {
    {
      std::unique_lock lock(core->m);
      core->cv.wait(lock, [&] { return core->want || core->abandoned; });
      if (core->abandoned) break;
    }
    if (!reply) reply = start();
    auto [chunk, end] = reply ? next_chunk(*reply) : std::pair<std::string, bool>{{}, true};
    std::function<void()> wake;
    {
      std::lock_guard lock(core->m);
      if (core->abandoned) break;
      core->pending = std::move(chunk);
      core->ended = end;
      core->want = false;
      wake = std::exchange(core->wake, nullptr);
    }
    if (wake) wake();
    if (end) break;
  }
  // Outside the lock: dropping the reply may still store or release things.
  reply.reset();
  start = nullptr;
}

class ChatReplyBody final : public http::EventStream {
 public:
  explicit ChatReplyBody(ReplyStreamStart start) : core_(std::make_shared<Core>()) { core_->start = std::move(start); }

  ~ChatReplyBody() override {
    std::function<void()> dropped;
    {
      std::lock_guard lock(core_->m);
      core_->abandoned = true;
      core_->gone.store(true, std::memory_order_release);
      dropped = std::exchange(core_->wake, nullptr);
      core_->cv.notify_all();
    }
  }

  Poll poll() override {
    std::unique_lock lock(core_->m);
    if (!core_->pending.empty()) return {Poll::State::chunk, std::exchange(core_->pending, {})};
    if (core_->ended) return {Poll::State::end, {}};
    if (!core_->want) {
      core_->want = true;
      if (!core_->started) {
        core_->started = true;
        try {
          std::thread(pull, core_, std::move(core_->start)).detach();
        } catch (const std::system_error& e) {
          core_->want = false;
          core_->ended = true;
          core_->pending = "\n[error] " + Error::runtime(e.what()).display();
          return {Poll::State::chunk, std::exchange(core_->pending, {})};
        }
      }
      core_->cv.notify_all();
    }
    return {Poll::State::empty, {}};
  }

  void on_ready(std::function<void()> wake) override {
    {
      std::lock_guard lock(core_->m);
      if (core_->pending.empty() && !core_->ended) {
        core_->wake = std::move(wake);
        return;
      }
    }
    wake();
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

std::shared_ptr<http::EventStream> chat_reply_body(ReplyStreamStart start) {
  return std::make_shared<ChatReplyBody>(std::move(start));
}

}  // namespace qm::daemon::routes
