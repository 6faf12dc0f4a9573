#include "scheduler/scheduler.h"

#include <atomic>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qm::scheduler {
namespace asio = boost::asio;
using interfaces::ScheduledJobHandle;

// Named, not anonymous: Scheduler::Impl holds a Generation.
namespace detail {

using Strand = asio::strand<asio::io_context::executor_type>;

struct Task {
  Task(Strand strand, ScheduledJobHandle j, std::chrono::nanoseconds p)
      : timer(std::move(strand)), job(std::move(j)), period(p) {}
  asio::steady_timer timer;
  ScheduledJobHandle job;
  std::chrono::nanoseconds period;
};

// The tasks of one start. The stop flag only goes from false to true; a
// restart makes a new generation.
struct Generation {
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::size_t live = 0;
  std::vector<std::shared_ptr<Task>> tasks;
  std::vector<std::function<void()>> waiters;
};

void task_ended(const std::shared_ptr<Generation>& gen) {
  std::vector<std::function<void()>> done;
  {
    std::lock_guard lock(gen->mu);
    if (--gen->live == 0 && gen->stop) done.swap(gen->waiters);
  }
  for (auto& f : done) f();
}

asio::awaitable<void> run_once(ScheduledJobHandle job) {
  (void)job->run();  // a failed run just waits for its next tick
  co_return;
}

// One job's loop. It runs on the task's strand; the stop flag is checked
// before every wait and after every wake-up, and stop() cancels the timer on
// the same strand, so a signal is never missed.
asio::awaitable<void> job_loop(std::shared_ptr<Generation> gen, std::shared_ptr<Task> task,
                               asio::thread_pool::executor_type pool) {
  auto next = asio::steady_timer::clock_type::now();
  for (;;) {
    if (gen->stop) co_return;
    task->timer.expires_at(next);
    boost::system::error_code ec;
    co_await task->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (gen->stop) co_return;
    if (ec) continue;
    co_await asio::co_spawn(pool, run_once(task->job), asio::use_awaitable);
    // Ticks stay on start + k * period: overdue ones fire at once, one by one.
    // A huge period saturates at the clock's end instead of wrapping into the past.
    using TimePoint = asio::steady_timer::clock_type::time_point;
    const auto room = TimePoint::max() - next;
    next = task->period >= room ? TimePoint::max() : next + std::chrono::duration_cast<TimePoint::duration>(task->period);
  }
}

}  // namespace detail

struct Scheduler::Impl {
  asio::io_context& io;
  asio::thread_pool& runs;
  std::vector<ScheduledJobHandle> jobs;
  std::shared_ptr<detail::Generation> current;  // present exactly while started
};

Scheduler::Scheduler(asio::io_context& io, asio::thread_pool& runs)
    : impl_(std::make_unique<Impl>(Impl{io, runs, {}, {}})) {}

Scheduler::~Scheduler() {
  if (impl_->current) stop([] {});
}

void Scheduler::register_job(ScheduledJobHandle job) { impl_->jobs.push_back(std::move(job)); }

bool Scheduler::running() const { return impl_->current != nullptr; }

std::size_t Scheduler::job_count() const { return impl_->jobs.size(); }

void Scheduler::start() {
  if (impl_->current) return;
  auto gen = std::make_shared<detail::Generation>();
  for (const auto& job : impl_->jobs) {
    auto period = job->interval();
    // No job of ours returns a non-positive period; one that does gets a
    // second rather than a busy loop.
    if (period <= std::chrono::nanoseconds::zero()) period = std::chrono::seconds(1);
    auto task = std::make_shared<detail::Task>(asio::make_strand(impl_->io), job, period);
    {
      std::lock_guard lock(gen->mu);
      gen->tasks.push_back(task);
      ++gen->live;
    }
    asio::co_spawn(task->timer.get_executor(), detail::job_loop(gen, task, impl_->runs.get_executor()),
                   [gen](std::exception_ptr) { detail::task_ended(gen); });  // a fault ends this job only
  }
  impl_->current = std::move(gen);
}

void Scheduler::stop(std::function<void()> on_stopped) {
  auto gen = std::move(impl_->current);
  impl_->current.reset();
  if (!gen) {
    on_stopped();
    return;
  }
  gen->stop = true;
  bool all_done = false;
  {
    std::lock_guard lock(gen->mu);
    for (auto& task : gen->tasks) {
      asio::post(task->timer.get_executor(), [task] { task->timer.cancel(); });
    }
    gen->tasks.clear();
    if (gen->live == 0) {
      all_done = true;
    } else {
      gen->waiters.push_back(std::move(on_stopped));
    }
  }
  if (all_done) on_stopped();
}

void Scheduler::stop() {
  std::promise<void> stopped;
  auto done = stopped.get_future();
  stop([&stopped] { stopped.set_value(); });
  done.wait();
}

}  // namespace qm::scheduler
