#include "daemon/periodic_stream.h"

#include <condition_variable>
#include <queue>
#include <thread>

namespace qm::daemon {

namespace {

using Clock = std::chrono::steady_clock;

// A few threads taking timed work in deadline order. Ticks are short store
// reads; two threads keep one slow tick from holding up every stream.
class StreamWorkers {
 public:
  static StreamWorkers& instance() {
    static StreamWorkers workers;
    return workers;
  }

  void at(Clock::time_point when, std::function<void()> work) {
    {
      std::lock_guard lock(m_);
      queue_.push(Item{when, next_seq_++, std::move(work)});
    }
    cv_.notify_one();
  }

 private:
  struct Item {
    Clock::time_point when;
    std::uint64_t seq;
    std::function<void()> work;
    bool operator>(const Item& o) const { return when != o.when ? when > o.when : seq > o.seq; }
  };

  StreamWorkers() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { run(); });
  }
  ~StreamWorkers() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void run() {
    std::unique_lock lock(m_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto when = queue_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto work = std::move(const_cast<Item&>(queue_.top()).work);
      queue_.pop();
      lock.unlock();
      work();
      work = nullptr;  // captures go before the lock is retaken
      lock.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> queue_;
  std::uint64_t next_seq_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

void settle_all(std::vector<std::function<void(bool)>> settles, bool written) {
  for (auto& s : settles) {
    post_to_stream_workers([s = std::move(s), written] { s(written); });
  }
}

// Text given back to the budget goes with its buffer: a cleared string keeps
// its capacity, uncounted, and a next snapshot a little longer than it would
// double it.
void release(std::string& text) { std::string().swap(text); }

}  // namespace

struct PeriodicEventStream::Core {
  std::chrono::milliseconds period;
  Tick tick;

  std::mutex m;
  bool closed = false;
  std::string pending;
  bool pending_latest = false;                               // `pending` is one snapshot
  std::vector<std::function<void(bool)>> pending_settles;   // for `pending`
  std::vector<std::function<void(bool)>> in_flight;         // handed out, not yet written
  std::size_t in_flight_bytes = 0;
  std::function<void()> wake;
  Charge charge;  // empty: nothing counted
  std::size_t last_size = 0;  // of the last text a tick made

  static void schedule(const std::shared_ptr<Core>& core, Clock::time_point when) {
    StreamWorkers::instance().at(when, [weak = std::weak_ptr<Core>(core)] {
      if (auto c = weak.lock()) c->run_tick(c);
    });
  }

  // Whether a snapshot the size of the last one would find room: without
  // it none is made this tick (it would be dropped once made).
  enum class Room { yes, no, closed };
  Room room_for_next() {
    std::lock_guard lock(m);
    if (closed) return Room::closed;
    const std::size_t freed = pending_latest ? pending.size() : 0;
    if (!charge.take || last_size <= freed) return Room::yes;
    if (!charge.take(last_size - freed)) return Room::no;
    charge.give(last_size - freed);
    return Room::yes;
  }

  void run_tick(const std::shared_ptr<Core>& self) {
    const Room room = room_for_next();
    if (room == Room::closed) return;
    if (room == Room::no) return schedule(self, Clock::now() + period);
    Batch batch = tick();
    std::function<void()> to_wake;
    {
      std::lock_guard lock(m);
      if (closed) {
        if (batch.settle) settle_all({std::move(batch.settle)}, false);
        return;
      }
      if (!batch.text.empty()) last_size = batch.text.size();
      if (!batch.text.empty()) {
        if (batch.latest && pending_latest) {
          // The reader has not taken the last snapshot: the new one replaces it.
          if (charge.give) charge.give(pending.size());
          settle_all(std::exchange(pending_settles, {}), false);
          release(pending);
        }
        if (charge.take && !charge.take(batch.text.size())) {
          if (batch.settle) settle_all({std::move(batch.settle)}, false);  // no room: asked again next tick
        } else {
          pending += batch.text;
          pending_latest = batch.latest;
          if (batch.settle) pending_settles.push_back(std::move(batch.settle));
          to_wake = std::exchange(wake, nullptr);
        }
      } else if (batch.settle) {
        settle_all({std::move(batch.settle)}, true);  // nothing to write
      }
    }
    if (to_wake) to_wake();
    // A period from the end of this tick, not from when it was due: a tick
    // that started late or ran long is not made up by a quicker one, so two
    // batches never leave closer together than the period.
    schedule(self, Clock::now() + period);
  }
};

std::shared_ptr<PeriodicEventStream> PeriodicEventStream::start(std::chrono::milliseconds period, Tick tick) {
  auto core = std::make_shared<Core>();
  core->period = period;
  core->tick = std::move(tick);
  Core::schedule(core, Clock::now());
  return std::shared_ptr<PeriodicEventStream>(new PeriodicEventStream(std::move(core)));
}

PeriodicEventStream::~PeriodicEventStream() {
  std::vector<std::function<void(bool)>> unsent;
  {
    std::lock_guard lock(core_->m);
    core_->closed = true;
    core_->wake = nullptr;
    if (core_->charge.give) core_->charge.give(core_->pending.size() + core_->in_flight_bytes);
    release(core_->pending);
    core_->in_flight_bytes = 0;
    core_->charge = {};
    unsent = std::move(core_->in_flight);
    for (auto& s : core_->pending_settles) unsent.push_back(std::move(s));
    core_->pending_settles.clear();
  }
  settle_all(std::move(unsent), false);
}

http::EventStream::Poll PeriodicEventStream::poll() {
  std::lock_guard lock(core_->m);
  Poll out;
  if (core_->pending.empty()) return out;
  out.state = Poll::State::chunk;
  out.text = std::exchange(core_->pending, std::string());
  core_->pending_latest = false;
  core_->in_flight_bytes += out.text.size();
  for (auto& s : core_->pending_settles) core_->in_flight.push_back(std::move(s));
  core_->pending_settles.clear();
  return out;
}

void PeriodicEventStream::on_ready(std::function<void()> wake) {
  {
    std::lock_guard lock(core_->m);
    if (core_->pending.empty()) {
      core_->wake = std::move(wake);
      return;
    }
  }
  wake();
}

void PeriodicEventStream::written() {
  std::vector<std::function<void(bool)>> done;
  {
    std::lock_guard lock(core_->m);
    done = std::move(core_->in_flight);
    core_->in_flight.clear();
    if (core_->charge.give) core_->charge.give(core_->in_flight_bytes);
    core_->in_flight_bytes = 0;
  }
  settle_all(std::move(done), true);
}

bool PeriodicEventStream::charge_to(Charge charge) {
  std::vector<std::function<void(bool)>> dropped;
  {
    std::lock_guard lock(core_->m);
    // What a tick made before the server said where to count it is counted
    // now, or dropped as a later tick without room would be.
    const std::size_t held = core_->pending.size();
    if (held > 0 && charge.take && !charge.take(held)) {
      release(core_->pending);
      core_->pending_latest = false;
      dropped = std::exchange(core_->pending_settles, {});
    }
    core_->charge = std::move(charge);
  }
  settle_all(std::move(dropped), false);
  return true;
}

void post_to_stream_workers(std::function<void()> work) { StreamWorkers::instance().at(Clock::now(), std::move(work)); }

}  // namespace qm::daemon
