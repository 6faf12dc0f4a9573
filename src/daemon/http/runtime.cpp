#include "daemon/runtime.h"

#include <algorithm>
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

}  // namespace

struct Runtime::Impl {
  Impl(unsigned io_threads, unsigned blocking_threads)
      : io_threads(io_threads ? io_threads : std::min(cores(), 4u)),
        io(static_cast<int>(this->io_threads + 1)),
        pool(blocking_threads ? blocking_threads : std::max(cores(), 4u)),
        guard(asio::make_work_guard(io)) {}

  unsigned io_threads;
  asio::io_context io;
  asio::thread_pool pool;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
};

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads)
    : impl_(std::make_unique<Impl>(io_threads, blocking_threads)) {}

Runtime::~Runtime() {
  stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->pool.join();
}

asio::io_context& Runtime::io() { return impl_->io; }
asio::thread_pool& Runtime::blocking_pool() { return impl_->pool; }

void Runtime::spawn_blocking(std::function<void()> work) { asio::post(impl_->pool, std::move(work)); }
void Runtime::post(std::function<void()> work) { asio::post(impl_->io, std::move(work)); }

void Runtime::start() {
  if (!impl_->threads.empty()) return;
  for (unsigned i = 0; i < impl_->io_threads; ++i) {
    impl_->threads.emplace_back([this] { impl_->io.run(); });
  }
}

void Runtime::run_here() { impl_->io.run(); }

void Runtime::stop() {
  impl_->guard.reset();
  impl_->io.stop();
}

}  // namespace qm::daemon
