// Work that runs beside the caller's own, for a wait the caller need not sit
// through first (a commit while a search runs).
#pragma once
#include <future>
#include <memory>
#include <type_traits>

#include "core/idle_threads.h"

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

}  // namespace qm
