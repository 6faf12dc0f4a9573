// A small bounded broadcast channel: every receiver sees every value sent
// after it subscribed, in order. Sending never waits; the channel keeps the
// last `capacity` values and a receiver that falls further behind is told how
// many it missed and skips ahead to the oldest value still held. The channel
// closes for its receivers once every sender is gone. A channel may shape
// each value as it is sent (to bound what the kept values hold).
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace qm {

// What a receive yields: a value, the number of values lost to lagging, or
// the end of the channel. `Empty` only comes from the non-blocking forms.
struct BroadcastLagged {
  std::uint64_t skipped;
};
struct BroadcastEmpty {};
struct BroadcastClosed {};

template <class T>
using BroadcastRecv = std::variant<T, BroadcastLagged, BroadcastEmpty, BroadcastClosed>;

template <class T>
class Broadcast {
  struct Shared {
    explicit Shared(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    std::mutex m;
    std::condition_variable cv;
    std::deque<T> values;       // values[i] has sequence number head + i
    std::uint64_t head = 0;
    std::size_t capacity;
    std::function<void(T&)> admit;  // applied to each value before it is kept
    std::size_t senders = 0;
    std::size_t receivers = 0;
    std::uint64_t next_waiter_id = 0;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters;

    std::uint64_t tail() const { return head + values.size(); }
    std::vector<std::function<void()>> take_waiters() {
      std::vector<std::function<void()>> out;
      out.reserve(waiters.size());
      for (auto& w : waiters) out.push_back(std::move(w.second));
      waiters.clear();
      return out;
    }
  };

 public:
  class Receiver;

  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& o) : s_(o.s_) { retain(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() { release(); }

    // Queues the value for every current receiver; false when nobody listens
    // (the value is then dropped). Wake-up callbacks run on this thread.
    bool send(T value) const {
      if (!s_) return false;
      if (s_->admit) s_->admit(value);
      std::vector<std::function<void()>> wake;
      {
        std::lock_guard lock(s_->m);
        if (s_->receivers == 0) return false;
        s_->values.push_back(std::move(value));
        if (s_->values.size() > s_->capacity) {
          s_->values.pop_front();
          ++s_->head;
        }
        wake = s_->take_waiters();
      }
      s_->cv.notify_all();
      for (auto& w : wake) w();
      return true;
    }

    Receiver subscribe() const { return Receiver(s_); }
    std::size_t receiver_count() const {
      if (!s_) return 0;
      std::lock_guard lock(s_->m);
      return s_->receivers;
    }
    explicit operator bool() const { return s_ != nullptr; }

   private:
    friend class Broadcast;
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) { retain(); }
    void retain() {
      if (!s_) return;
      std::lock_guard lock(s_->m);
      ++s_->senders;
    }
    void release() {
      if (!s_) return;
      std::vector<std::function<void()>> wake;
      {
        std::lock_guard lock(s_->m);
        if (--s_->senders == 0) wake = s_->take_waiters();
      }
      s_->cv.notify_all();
      for (auto& w : wake) w();
      s_.reset();
    }
    std::shared_ptr<Shared> s_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_), waiter_(o.waiter_) { o.waiter_.reset(); }
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        drop();
        s_ = std::move(o.s_);
        next_ = o.next_;
        waiter_ = o.waiter_;
        o.waiter_.reset();
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { drop(); }

    BroadcastRecv<T> try_recv() {
      if (!s_) return BroadcastClosed{};
      std::lock_guard lock(s_->m);
      return take_locked();
    }

    // Waits for the next value, a lag report or the end.
    BroadcastRecv<T> recv() {
      if (!s_) return BroadcastClosed{};
      std::unique_lock lock(s_->m);
      s_->cv.wait(lock, [&] { return next_ < s_->tail() || s_->senders == 0; });
      return take_locked();
    }

    // As recv, giving up after `timeout` with Empty.
    template <class Rep, class Period>
    BroadcastRecv<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
      if (!s_) return BroadcastClosed{};
      std::unique_lock lock(s_->m);
      s_->cv.wait_for(lock, timeout, [&] { return next_ < s_->tail() || s_->senders == 0; });
      return take_locked();
    }

    // Calls `ready` once, as soon as try_recv would yield something other than
    // Empty: at once on this thread when that is already so, else on the
    // sending (or last releasing) thread. Keep it short (post work elsewhere).
    // A new call replaces a callback not yet run.
    void on_ready(std::function<void()> ready) {
      if (!s_) {
        ready();
        return;
      }
      {
        std::lock_guard lock(s_->m);
        remove_waiter_locked();
        if (!(next_ < s_->tail() || s_->senders == 0)) {
          waiter_ = s_->next_waiter_id++;
          s_->waiters.emplace_back(*waiter_, std::move(ready));
          return;
        }
      }
      ready();
    }

    // Another receiver at the same position.
    Receiver resubscribe() const {
      Receiver r(s_);
      if (s_) {
        std::lock_guard lock(s_->m);
        r.next_ = std::max(next_, s_->head);
      }
      return r;
    }

   private:
    friend class Broadcast;
    explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {
      if (!s_) return;
      std::lock_guard lock(s_->m);
      ++s_->receivers;
      next_ = s_->tail();
    }

    BroadcastRecv<T> take_locked() {
      if (next_ < s_->head) {
        const std::uint64_t skipped = s_->head - next_;
        next_ = s_->head;
        return BroadcastLagged{skipped};
      }
      if (next_ < s_->tail()) return s_->values[static_cast<std::size_t>(next_++ - s_->head)];
      if (s_->senders == 0) return BroadcastClosed{};
      return BroadcastEmpty{};
    }
    void remove_waiter_locked() {
      if (!waiter_) return;
      auto& ws = s_->waiters;
      for (auto it = ws.begin(); it != ws.end(); ++it) {
        if (it->first == *waiter_) {
          ws.erase(it);
          break;
        }
      }
      waiter_.reset();
    }
    void drop() {
      if (!s_) return;
      {
        std::lock_guard lock(s_->m);
        remove_waiter_locked();
        --s_->receivers;
      }
      s_.reset();
    }

    std::shared_ptr<Shared> s_;
    std::uint64_t next_ = 0;
    std::optional<std::uint64_t> waiter_;
  };

  // A new channel: its first sender and one receiver; `admit`, when set,
  // shapes every value sent.
  static std::pair<Sender, Receiver> channel(std::size_t capacity, std::function<void(T&)> admit = {}) {
    auto shared = std::make_shared<Shared>(capacity);
    shared->admit = std::move(admit);
    Sender tx(shared);
    Receiver rx = tx.subscribe();
    return {std::move(tx), std::move(rx)};
  }
};

}  // namespace qm
