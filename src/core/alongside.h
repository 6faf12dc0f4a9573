// Work that runs beside the caller's own, for a wait the caller need not sit
// through first (a commit while a search runs).
#pragma once
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <type_traits>

namespace qm {

// Runs `work` on a thread of its own; its result comes through the future.
// When no thread can be started, it runs here before this returns.
template <class F>
std::future<std::invoke_result_t<F&>> run_alongside(F work) {
  using R = std::invoke_result_t<F&>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
  auto result = task->get_future();
  try {
    std::thread([task] { (*task)(); }).detach();
  } catch (const std::system_error&) {
    (*task)();
  }
  return result;
}

}  // namespace qm
