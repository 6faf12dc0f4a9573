// Work that runs beside the caller's own, for a wait the caller need not sit
// through first (a commit while a search runs).
#pragma once
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/idle_threads.h"
#include "core/no_wait.h"

namespace qm {

// Runs `work` on another thread (one of the process's idle threads); its
// result comes through the future. When no thread can take it, it runs here
// before this returns.
template <class F>
std::future<std::invoke_result_t<F&>> run_alongside(F work) {
  using R = std::invoke_result_t<F&>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
  auto result = task->get_future();
  if (!shared_idle_threads().run([task] { (*task)(); })) (*task)();
  return result;
}

// A read begun beside the caller's own work, its result taken later. An idle
// thread runs it meanwhile; if none has begun it by the time the caller asks,
// the caller runs it itself, so the caller never waits for a thread to wake
// or start. On a thread that must not wait (inside a no_wait::Scope) it is
// never handed over, and runs when asked for, as it would in sequence. The
// work runs on a thread of its own state: no write scope, budget scope or
// turn grant of the caller's holds there. What it captures by reference must
// outlive the handle: a handle that goes waits for work already running and
// drops work not yet begun.
template <class R>
class Beside {
 public:
  Beside(Beside&&) noexcept = default;
  Beside& operator=(Beside&&) = delete;
  Beside(const Beside&) = delete;
  ~Beside() {
    if (!state_) return;
    std::unique_lock lock(state_->mu);
    if (state_->step == Step::waiting) {
      state_->step = Step::taken;
      return;
    }
    state_->cv.wait(lock, [&] { return state_->step != Step::running; });
  }

  // The work's result (its exception rethrown); once.
  R get() {
    auto state = std::move(state_);
    {
      std::unique_lock lock(state->mu);
      if (state->step == Step::waiting) {
        state->step = Step::taken;
        lock.unlock();
        return state->work();
      }
      state->cv.wait(lock, [&] { return state->step == Step::done; });
    }
    if (state->error) std::rethrow_exception(state->error);
    return std::move(*state->value);
  }

 private:
  template <class F>
  friend Beside<std::invoke_result_t<F&>> begin_beside(F work);
  enum class Step { waiting, running, done, taken };
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    Step step = Step::waiting;
    std::function<R()> work;
    std::optional<R> value;
    std::exception_ptr error;
  };
  explicit Beside(std::function<R()> work) : state_(std::make_shared<State>()) {
    state_->work = std::move(work);
    if (no_wait::active()) return;
    // Not taken by a thread: the caller runs it when it asks.
    (void)shared_idle_threads().run([state = state_] { run(*state); });
  }
  static void run(State& s) {
    {
      std::lock_guard lock(s.mu);
      if (s.step != Step::waiting) return;
      s.step = Step::running;
    }
    std::optional<R> value;
    std::exception_ptr error;
    try {
      value.emplace(s.work());
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(s.mu);
    s.value = std::move(value);
    s.error = error;
    s.step = Step::done;
    s.cv.notify_all();
  }
  std::shared_ptr<State> state_;
};

template <class F>
Beside<std::invoke_result_t<F&>> begin_beside(F work) {
  static_assert(!std::is_void_v<std::invoke_result_t<F&>>, "the work gives a result");
  return Beside<std::invoke_result_t<F&>>(std::function<std::invoke_result_t<F&>()>(std::move(work)));
}

}  // namespace qm
