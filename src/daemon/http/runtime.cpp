#include "daemon/runtime.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace qm::daemon {

namespace asio = boost::asio;

namespace {

unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// Blocking handlers spend most of their time waiting (a model's reply, a disk
// sync, a write lock), not computing: a pool sized to the cores would let a
// few chat turns hold every thread while quick reads queue behind them.
constexpr unsigned kDefaultBlockingThreads = 64;
// Runs of one job never overlap: with more threads than the daemon's five
// jobs, no run waits for a thread.
constexpr unsigned kSchedulerThreads = 8;

}  // namespace

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

struct Runtime::Impl {
  Impl(unsigned io_threads, unsigned blocking_threads)
      : io_threads(io_threads ? io_threads : std::min(cores(), 4u)),
        io(2),  // one thread of its own and the caller of run_here()
        pool(blocking_threads ? blocking_threads : kDefaultBlockingThreads),
        scheduler_pool(kSchedulerThreads),
        guard(asio::make_work_guard(io)) {
    for (unsigned i = 0; i < this->io_threads; ++i) {
      connection_ios.push_back(std::make_unique<asio::io_context>(1));
      guards.push_back(asio::make_work_guard(*connection_ios.back()));
    }
  }

  unsigned io_threads;
  asio::io_context io;
  asio::thread_pool pool;
  asio::thread_pool scheduler_pool;
  WorkGuard guard;
  std::vector<std::unique_ptr<asio::io_context>> connection_ios;
  std::vector<WorkGuard> guards;
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
};

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads)
    : impl_(std::make_unique<Impl>(io_threads, blocking_threads)) {}

Runtime::~Runtime() {
  join();
  impl_->scheduler_pool.join();
  impl_->pool.join();
}

asio::io_context& Runtime::io() { return impl_->io; }
asio::io_context& Runtime::next_connection_io() {
  const std::size_t i = impl_->next.fetch_add(1, std::memory_order_relaxed) % impl_->connection_ios.size();
  return *impl_->connection_ios[i];
}
asio::thread_pool& Runtime::blocking_pool() { return impl_->pool; }
asio::thread_pool& Runtime::scheduler_pool() { return impl_->scheduler_pool; }

void Runtime::spawn_blocking(std::function<void()> work) { asio::post(impl_->pool, std::move(work)); }
void Runtime::post(std::function<void()> work) { asio::post(impl_->io, std::move(work)); }

void Runtime::start() {
  if (!impl_->threads.empty()) return;
  impl_->threads.emplace_back([this] { impl_->io.run(); });
  for (auto& io : impl_->connection_ios) {
    impl_->threads.emplace_back([ctx = io.get()] { ctx->run(); });
  }
}

void Runtime::run_here() { impl_->io.run(); }

void Runtime::stop() {
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& g : impl_->guards) g.reset();
  for (auto& io : impl_->connection_ios) io->stop();
}

void Runtime::join() {
  stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace qm::daemon
