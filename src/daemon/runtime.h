// The daemon's asynchronous runtime: one io_context owns the listener and the
// timers; connections are spread over a few io_contexts of one thread each,
// so a connection's work never hops between threads (no strand, no wake-up
// of another thread per operation); a thread pool takes everything that
// blocks (database, WebAssembly runs, outbound HTTP, model calls), and a
// small one of its own takes the scheduled jobs' runs. Only the HTTP layer
// and the timer users see the Asio types, through the accessors.
#pragma once
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace qm::daemon {

class Runtime {
 public:
  // 0 threads: one per core for connections (at most 4), 64 for the blocking pool.
  // Throws std::system_error when threads cannot be made.
  explicit Runtime(unsigned io_threads = 0, unsigned blocking_threads = 0);
  // Stops the network loop and joins every thread, letting the pools finish their work.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io();
  // The connection loops, taken in turn: a new connection's home.
  boost::asio::io_context& next_connection_io();
  boost::asio::thread_pool& blocking_pool();
  // The scheduled jobs' runs. A handler on the blocking pool may wait for a
  // run to end (a reload restarts the scheduler); were the runs queued on the
  // blocking pool, a full pool would have them wait for its own waiters.
  boost::asio::thread_pool& scheduler_pool();

  // Runs `work` on the blocking pool / on the network loop.
  void spawn_blocking(std::function<void()> work);
  void post(std::function<void()> work);

  // Starts the network threads (the io_contexts keep running without work).
  void start();
  // Runs the network loop on the calling thread too, until stop().
  void run_here();
  void stop();
  // Stops the network loops and waits for their threads (never from one of
  // them): only then may what they serve, a server above all, be destroyed.
  void join();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::daemon
