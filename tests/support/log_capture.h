// The log lines of one target ("<level> <message>") while the capture lives.
#pragma once
#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.h"

namespace qm::test {

// Adds a sink of its own to the target's logger, so messages below that logger's level are not
// captured.
class TargetLogCapture {
 public:
  explicit TargetLogCapture(std::string_view target, std::size_t keep = 1000)
      : logger_(logging::logger(target)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(keep)) {
    sink_->set_pattern("%l %v");
    // The sink list is a plain vector without a lock, so create and destroy a capture while no
    // other thread logs through this logger.
    logger_->sinks().push_back(sink_);
  }
  ~TargetLogCapture() {
    auto& sinks = logger_->sinks();
    // Removes only this capture's sink, so captures of one target may overlap.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  TargetLogCapture(const TargetLogCapture&) = delete;
  TargetLogCapture& operator=(const TargetLogCapture&) = delete;

  // Without their line ends.
  std::vector<std::string> lines() const {
    // A copy of the newest `keep` lines, oldest first; earlier ones are gone.
    auto out = sink_->last_formatted();
    for (auto& line : out) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    return out;
  }
  std::size_t count(std::string_view part) const {
    std::size_t n = 0;
    // Counts matching lines, not occurrences within a line.
    for (const auto& l : lines()) n += l.find(part) != std::string::npos;
    return n;
  }
  bool has(std::string_view part) const { return count(part) > 0; }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace qm::test
