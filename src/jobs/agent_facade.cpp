/*
 * Turns the outcome of a chat turn into one printable string, and supplies a spawner that gives
 * each piece of work its own thread.
 */
#include "jobs/agent_facade.h"

#include <thread>

namespace qm::jobs {

std::string turn_output(const TurnResult& result) {
  switch (result.kind) {
    case TurnResult::Kind::Text:
      return result.text;
    case TurnResult::Kind::Audio:
      return "Audio(" + std::to_string(result.audio.size()) + " bytes)";
    case TurnResult::Kind::Structured:
      // With the replace handler, invalid UTF-8 comes out as U+FFFD; the default handler would
      // throw.
      return "Structured(" + result.structured.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
  }
  return result.text;
}

TaskSpawner detached_thread_spawner() {
  return [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
}

}  // namespace qm::jobs
