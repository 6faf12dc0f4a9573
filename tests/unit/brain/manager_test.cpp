/*
 * Checks how a brain manager picks its plugins from the "brains" member of a configuration and
 * hands events on to them. Test plugins write their names into a vector the test owns, so the
 * order and number of deliveries can be read afterwards. Factories are registered first,
 * load_plugins builds the selected plugins, and dispatch follows. The later tests run the built-in
 * catalogue along the same path and read the plugins' state to see what arrived.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "brain/catalogue.h"
#include "brain_steps.h"

namespace {

using qm::brain::BrainContext;
using qm::brain::BrainEvent;
using qm::brain::BrainManager;
using qm::brain::BrainPlugin;

// Records each delivery in a vector it does not own, so that vector must outlive the plugin. The
// tests declare it before the manager, which is therefore destroyed first.
class Named final : public BrainPlugin {
 public:
  enum class Fault { None, Error, Throw };
  Named(std::string n, std::vector<std::string>* seen, Fault fault = Fault::None)
      : n_(std::move(n)), seen_(seen), fault_(fault) {}
  std::string_view name() const override { return n_; }
  std::string_view description() const override { return "test plugin"; }
  qm::Result<void> on_event(const BrainEvent&, const BrainContext&) override {
    // The name goes in before the fault is acted on, so a plugin that refuses or throws still
    // leaves a trace of having been called.
    seen_->push_back(n_);
    if (fault_ == Fault::Error) return qm::Error::runtime("refused");
    if (fault_ == Fault::Throw) throw std::runtime_error("boom");
    return {};
  }

 private:
  std::string n_;
  std::vector<std::string>* seen_;
  Fault fault_;
};

struct Case {
  const char* label;
  nlohmann::json brains;
  std::vector<std::string> loaded;
};

TEST(BrainManager, TheBrainsMemberSelectsThePlugins) {
  // Null or an object selects every factory, while an array selects by element: a string, or an
  // object's "name" with "class" used only when "name" is absent. An array's own order is kept, so
  // "zeta" stays ahead of "ai_goals" there.
  const std::vector<Case> cases{
      {"null loads every factory in byte order", nullptr, {"ai_goals", "grounding", "zeta"}},
      {"an object counts as absent", {{"settings", {{"tick_seconds", 5}}}}, {"ai_goals", "grounding", "zeta"}},
      {"an empty array loads nothing", nlohmann::json::array(), {}},
      {"repeats load once", {"zeta", "ai_goals", "zeta"}, {"zeta", "ai_goals"}},
      {"unknown names and numbers are skipped", {"ai_goals", "ai_goals", "unknown", 7}, {"ai_goals"}},
      {"names are exact", {"AI_GOALS", " ai_goals"}, {}},
      {"class stands in for a missing name", {{{"class", "grounding"}, {"config", {{"k", 1}}}}}, {"grounding"}},
      {"a non-string name is skipped", {{{"name", 5}, {"class", "grounding"}}}, {}},
      {"other elements are skipped", {1, nullptr, true, {{"config", {}}}, {"ai_goals"}}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    BrainManager manager(nlohmann::json{{"brains", c.brains}});
    // Registered out of byte order on purpose: the sorted result expected for null cannot come
    // from the order of registration.
    for (const char* name : {"zeta", "ai_goals", "grounding"})
      manager.register_factory(name, [name, &seen](const nlohmann::json&) { return std::make_shared<Named>(name, &seen); });
    EXPECT_EQ(manager.load_plugins(), c.loaded) << c.label;
  }
}

TEST(BrainManager, RegistrationKeepsTheFirstPluginAndTheLastFactory) {
  std::vector<std::string> seen;
  nlohmann::json received;
  BrainManager manager(nlohmann::json{{"brains", {{{"name", "a"}, {"config", {{"depth", 2}}}}}}});
  manager.register_factory("a", [&](const nlohmann::json&) { return std::make_shared<Named>("first", &seen); });
  // A second factory under a name replaces the first. Only this one fills received, which also
  // shows that the element's "config" member is what a factory is given.
  manager.register_factory("a", [&](const nlohmann::json& cfg) {
    received = cfg;
    return std::make_shared<Named>("a", &seen);
  });
  EXPECT_EQ(manager.load_plugins(), std::vector<std::string>{"a"});
  EXPECT_EQ(received, (nlohmann::json{{"depth", 2}}));
  // Plugins follow the opposite rule to factories: a name already loaded is refused with false.
  EXPECT_FALSE(manager.register_plugin(std::make_shared<Named>("a", &seen, Named::Fault::Throw)));
  manager.dispatch(BrainEvent::tick(), {"quillmote", ""});
  EXPECT_EQ(seen, std::vector<std::string>{"a"});  // the first "a" stayed
}

TEST(BrainManager, AFailingOrThrowingPluginIsSkippedAndTheOthersStillRun) {
  std::vector<std::string> seen;
  // A null configuration has no "brains" member, so all three factories load.
  BrainManager manager(nullptr);
  manager.register_factory("a", [&](const nlohmann::json&) { return std::make_shared<Named>("a", &seen, Named::Fault::Throw); });
  manager.register_factory("b", [&](const nlohmann::json&) { return std::make_shared<Named>("b", &seen, Named::Fault::Error); });
  manager.register_factory("c", [&](const nlohmann::json&) { return std::make_shared<Named>("c", &seen); });
  ASSERT_EQ(manager.load_plugins().size(), 3u);
  for (const auto& event : {BrainEvent::start(), BrainEvent::tick(), BrainEvent::user_message("u", "hi"),
                            BrainEvent::assistant_reply("u", "hello")})
    manager.dispatch(event, {"quillmote", "u"});
  // Four events times three plugins. Had the throw in "a" or the error in "b" ended a dispatch or
  // removed the plugin, the count would fall short of 12.
  EXPECT_EQ(seen.size(), 12u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(BrainManager, TheBuiltInCatalogueLoadsAllSixtyOneInNameOrder) {
  const auto catalogue = qm::brain::builtin_catalogue(nullptr, {});
  ASSERT_EQ(catalogue.size(), 61u);
  EXPECT_EQ(catalogue.front().first, "abstraction_extraction");
  EXPECT_EQ(catalogue.back().first, "zero_cost_reasoning");
  std::vector<std::string> names;
  for (const auto& [name, factory] : catalogue) {
    const auto plugin = factory(nullptr);
    EXPECT_EQ(plugin->name(), name);
    EXPECT_FALSE(plugin->description().empty()) << name;
    names.push_back(name);
  }
  // adjacent_find sees only neighbouring duplicates, so the names must be sorted first. The sorted
  // list is also the load order expected below.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());

  for (const nlohmann::json& brains : {nlohmann::json(), nlohmann::json{{"settings", {{"tick_seconds", 60}}}}}) {
    BrainManager manager(nlohmann::json{{"brains", brains}});
    for (const auto& [name, factory] : catalogue) manager.register_factory(name, factory);
    EXPECT_EQ(manager.load_plugins(), names);
  }
  // loaded_names gives "grounding" first although the configuration lists "purpose" first;
  // load_plugins, by contrast, answers in the configured order.
  const auto assembled = qm::brain::build_builtin_manager(nlohmann::json{{"brains", {"purpose", "grounding"}}}, {});
  EXPECT_EQ(assembled->loaded_names(), (std::vector<std::string>{"grounding", "purpose"}));
  EXPECT_TRUE(qm::brain::build_builtin_manager(nlohmann::json{{"brains", nlohmann::json::array()}}, {})
                  ->loaded_names()
                  .empty());
}

TEST(BrainManager, EveryEventReachesEveryBuiltInPlugin) {
  const auto manager = qm::brain::build_builtin_manager(nullptr, {});
  manager->dispatch(BrainEvent::start(), {"quillmote", "u1"});
  manager->dispatch(BrainEvent::user_message("u1", "I want to plan my career, what changed?"), {"quillmote", "u1"});
  manager->dispatch(BrainEvent::assistant_reply("u1", "Vote early. Then rest."), {"quillmote", "u1"});
  // A tick belongs to no user, hence the empty user id.
  manager->dispatch(BrainEvent::tick(), {"quillmote", ""});
  // Plugins that react to the start, the message, the reply and the tick show each one arrived.
  EXPECT_EQ(manager->plugin("narrative_identity")->state()["last_signal"]["updates"], 1);
  EXPECT_EQ(manager->plugin("ai_goals")->state()["last_goal"]["category"], "productivity");
  // Each sentence of the reply becomes its own paragraph, so this value can only follow from the
  // reply's text.
  EXPECT_EQ(manager->plugin("response_formatter")->state()["last_result"]["formatted"], "Vote early.\n\nThen rest.");
  EXPECT_EQ(manager->plugin("digital_twin_manager")->state()["last_status"]["ready"], false);
  EXPECT_EQ(manager->plugin("conversation_grading")->state()["last_grade"]["grade"], "Solid");
}

}  // namespace
