// A map from a text key to a value holding at most `capacity` entries: the
// per-user state of the stateful plugins, whose keys come from requests.
// When a new key would exceed the capacity, the entry used longest ago goes.
#pragma once
#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

namespace qm::brain {

// How many user keys a plugin remembers.
inline constexpr std::size_t kMaxUserKeys = 4096;

template <class V>
class CappedMap {
 public:
  explicit CappedMap(std::size_t capacity = kMaxUserKeys) : capacity_(capacity == 0 ? 1 : capacity) {}

  // The entry of the key, made from V{} when absent; marks it as just used.
  V& operator[](const std::string& key) {
    if (auto found = map_.find(key); found != map_.end()) {
      order_.splice(order_.end(), order_, found->second.position);
      return found->second.value;
    }
    if (map_.size() >= capacity_) {
      map_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(key);
    auto [it, inserted] = map_.emplace(key, Entry{V{}, std::prev(order_.end())});
    return it->second.value;
  }

  const V* find(const std::string& key) const {
    const auto found = map_.find(key);
    return found == map_.end() ? nullptr : &found->second.value;
  }

  // Removes the entry and hands back its value.
  bool take(const std::string& key, V& out) {
    const auto found = map_.find(key);
    if (found == map_.end()) return false;
    out = std::move(found->second.value);
    order_.erase(found->second.position);
    map_.erase(found);
    return true;
  }

  std::size_t size() const { return map_.size(); }

  // Visits the entries from the one used longest ago to the latest.
  template <class F>
  void for_each(F&& visit) const {
    for (const auto& key : order_) visit(key, map_.at(key).value);
  }

 private:
  struct Entry {
    V value;
    std::list<std::string>::iterator position;
  };
  std::size_t capacity_;
  std::list<std::string> order_;
  std::unordered_map<std::string, Entry> map_;
};

// The entries as one JSON object, each value rendered by `render`.
template <class V, class F>
nlohmann::json json_of(const CappedMap<V>& map, F&& render) {
  nlohmann::json out = nlohmann::json::object();
  map.for_each([&](const std::string& key, const V& value) { out[key] = render(value); });
  return out;
}
template <class V>
nlohmann::json json_of(const CappedMap<V>& map) {
  return json_of(map, [](const V& value) { return nlohmann::json(value); });
}

}  // namespace qm::brain
