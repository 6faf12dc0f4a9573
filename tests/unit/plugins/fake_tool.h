// A tool whose answers the test sets, recording what it was given.
#pragma once
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "interfaces/tool.h"

namespace qm::test {

// The overrides are const, so the recording members are mutable. The mutex guards the two vectors,
// while answer is read outside it: set the public members before other threads use the tool.
class FakeTool : public interfaces::Tool {
 public:
  explicit FakeTool(std::string name) : name_(std::move(name)) {}

  std::string_view name() const override { return name_; }
  std::string_view description() const override { return "fake tool"; }
  nlohmann::json parameters() const override { return {{"type", "object"}}; }

  Result<void> configure(const nlohmann::json& document) const override {
    std::lock_guard lock(mutex_);
    // Recorded before the error check, so a failed configure shows up too.
    configured_with_.push_back(document);
    if (configure_error) return *configure_error;
    return {};
  }

  Result<nlohmann::json> execute(nlohmann::json arguments) const override {
    {
      // The lock ends before answer runs, so a callback may call inputs() on this tool without
      // deadlock, and slow answers can overlap.
      std::lock_guard lock(mutex_);
      inputs_.push_back(arguments);
    }
    if (answer) return answer(arguments);
    return nlohmann::json{{"echo", std::move(arguments)}};
  }

  std::vector<nlohmann::json> inputs() const {
    std::lock_guard lock(mutex_);
    return inputs_;
  }
  std::vector<nlohmann::json> configured_with() const {
    std::lock_guard lock(mutex_);
    return configured_with_;
  }

  std::optional<Error> configure_error;
  std::function<Result<nlohmann::json>(const nlohmann::json&)> answer;

 private:
  std::string name_;
  mutable std::mutex mutex_;
  mutable std::vector<nlohmann::json> inputs_;
  mutable std::vector<nlohmann::json> configured_with_;
};

// The records of an audit file, one parsed JSON object per line.
inline std::vector<nlohmann::json> read_audit(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  // With exceptions off, a malformed line becomes a discarded value and still counts as a record;
  // callers detect it with is_object().
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

}  // namespace qm::test
