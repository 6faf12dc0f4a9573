/*
 * Checks how the brain manager turns the "brains" member of a document into loaded plugins.
 * Factories are registered by name first, load_plugins() then picks and builds the selected ones,
 * and dispatch() hands an event to what was loaded. A small recording plugin stands behind the
 * factories, so the tests can see the order of events and the configuration passed in.
 */
#include <gtest/gtest.h>

#include "factories/brain_registration.h"

namespace {

using qm::factories::BrainManager;
using qm::factories::BrainPlugin;

// Appends its own name to a list owned by the test on each event. The list is held by raw pointer,
// so it has to outlive the plugin.
class Named final : public BrainPlugin {
 public:
  Named(std::string n, nlohmann::json cfg, std::vector<std::string>* seen)
      : cfg_(std::move(cfg)), n_(std::move(n)), seen_(seen) {}
  std::string_view name() const override { return n_; }
  void on_event(const qm::factories::BrainEvent&, const qm::factories::BrainContext&) override { seen_->push_back(n_); }
  nlohmann::json cfg_;

 private:
  std::string n_;
  std::vector<std::string>* seen_;
};

// One value for the "brains" member and the names load_plugins() must return for it, in that
// order.
struct Case {
  const char* label;
  nlohmann::json brains;
  std::vector<std::string> loaded;
};

TEST(BrainRegistration, TheBrainsMemberSelectsThePlugins) {
  const std::vector<Case> cases{
      {"null loads every factory in byte order", nullptr, {"ai_goals", "grounding", "zeta"}},
      {"an object counts as absent", {{"ai_goals", true}}, {"ai_goals", "grounding", "zeta"}},
      {"an empty array loads nothing", nlohmann::json::array(), {}},
      {"repeats load once", {"zeta", "ai_goals", "zeta"}, {"zeta", "ai_goals"}},
      {"names are exact", {"AI_GOALS", " ai_goals", "unknown"}, {}},
      {"class stands in for a missing name", {{{"class", "grounding"}, {"config", {{"k", 1}}}}}, {"grounding"}},
      {"a non-string name is skipped", {{{"name", 5}, {"class", "grounding"}}}, {}},
      {"other elements are skipped", {1, nullptr, true, {{"config", {}}}}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    BrainManager manager(nlohmann::json{{"brains", c.brains}});
    // Registered out of byte order on purpose: the null row expects ai_goals, grounding, zeta, so
    // the result cannot simply be the order of registration. An array keeps its own order instead.
    for (const char* name : {"zeta", "ai_goals", "grounding"}) {
      manager.register_factory(name, [name, &seen](const nlohmann::json& cfg) {
        return std::make_shared<Named>(name, cfg, &seen);
      });
    }
    EXPECT_EQ(manager.load_plugins(), c.loaded) << c.label;
  }
}

TEST(BrainRegistration, TheEntryConfigReachesTheFactoryAndEventsEveryPlugin) {
  std::vector<std::string> seen;
  nlohmann::json received;
  BrainManager manager(nlohmann::json{{"brains", {{{"name", "a"}, {"config", {{"depth", 2}}}}, "b"}}});
  manager.register_factory("a", [&](const nlohmann::json& cfg) {
    received = cfg;
    return std::make_shared<Named>("a", cfg, &seen);
  });
  manager.register_factory("b", [&](const nlohmann::json& cfg) { return std::make_shared<Named>("b", cfg, &seen); });
  ASSERT_EQ(manager.load_plugins().size(), 2u);
  // Only the inner "config" object reaches the factory, not the whole entry with its name.
  EXPECT_EQ(received, (nlohmann::json{{"depth", 2}}));
  manager.dispatch(qm::factories::BrainEvent::start(), {"quillmote", "u"});
  // Plugin b is given as a bare string without a config and still receives the event, after a.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(BrainRegistration, TheBuiltInManagerLoadsNothingYet) {
  auto manager = qm::factories::build_brain_manager(nlohmann::json{{"brains", nullptr}});
  EXPECT_TRUE(manager->loaded_names().empty());
}

}  // namespace
