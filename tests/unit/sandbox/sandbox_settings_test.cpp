// Reading the sandbox records from the configuration and the plan of a call.
#include "sandbox/sandbox_settings.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

namespace qm::sandbox {
namespace {

using nlohmann::json;

// Builds small configuration documents, reads them with SandboxSettings::from_root_config and
// checks the records kept per tool and the plan execution_plan makes from them. Records sit under
// tools.settings.sandbox.tools, and this helper supplies the outer levels down to sandbox. A plan
// takes the tool's record if there is one and fills an empty capability list from the built-in
// allowlist. One bad value discards the whole set and logs a warning, which LogCapture makes
// visible if it is created before the configuration is read.
json with_sandbox(json sandbox) { return json{{"tools", {{"settings", {{"sandbox", std::move(sandbox)}}}}}}; }

// Captures what the default logger writes while it lives.
class LogCapture {
 public:
  // The old logger is saved before the default is replaced, so the destructor can put it back.
  LogCapture() : old_(spdlog::default_logger()) {
    // The sink keeps a reference to out_, not a copy, so it must not be used after this object is
    // gone.
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
  }
  // The destructor body runs before the members are destroyed, so the default logger stops
  // pointing at out_ while the stream still exists.
  ~LogCapture() { spdlog::set_default_logger(old_); }
  std::string text() const { return out_.str(); }
  // Counts line ends, and the logger closes each message with one. A message with a line break
  // inside would count more than once.
  int lines() const {
    const std::string s = out_.str();
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> old_;
};

TEST(SandboxSettings, WithoutSectionEveryToolGetsItsBuiltInPlan) {
  // No tools key, tools as a number, settings as a string and a null document: each is read as
  // having no sandbox section.
  for (const json& doc : {json::object(), json{{"tools", 3}}, json{{"tools", {{"settings", "x"}}}}, json()}) {
    const auto settings = SandboxSettings::from_root_config(doc);
    EXPECT_TRUE(settings.tools.empty());
    const auto plan = settings.execution_plan("todo");
    EXPECT_EQ(plan.decision_reason, "wasm_only_policy");
    EXPECT_EQ(plan.sandbox_config.capabilities.allow.size(), 8u);
    EXPECT_EQ(plan.sandbox_config.capabilities.allow.front(), "kv.sqlite.todo.create");
    EXPECT_EQ(plan.sandbox_config.wasm, WasmToolConfig{});
  }
}

TEST(SandboxSettings, BuiltInAllowlists) {
  const std::map<std::string, std::size_t> sizes = {
      {"todo", 8},     {"tasks", 6},  {"reminders", 6}, {"wakeup", 5},    {"planning", 6},
      {"agent_jobs", 3}, {"contacts", 10}, {"dealflow", 12}, {"mcp", 2},     {"github", 2},
      {"zapier", 2},   {"http_call", 1}, {"search_internet", 1}, {"capacity", 0}, {"finance", 0},
      {"Todo", 0},     {"nobody", 0}};
  for (const auto& [tool, size] : sizes) {
    EXPECT_EQ(builtin_capability_allowlist(tool).size(), size) << tool;
  }
  const auto& deals = builtin_capability_allowlist("dealflow");
  EXPECT_NE(std::find(deals.begin(), deals.end(), "kv.sqlite.dealflow.clone"), deals.end());
  // These three names must not appear in a tool's own list; four tools serve as samples.
  for (const auto& tool : {"todo", "contacts", "mcp", "http_call"}) {
    for (const auto& cap : builtin_capability_allowlist(tool)) {
      EXPECT_NE(cap, "log.emit");
      EXPECT_NE(cap, "secrets.get");
      EXPECT_NE(cap, "clock.now_unix");
    }
  }
}

TEST(SandboxSettings, ConfiguredRecordIsReadWhole) {
  // The unknown keys extra and fifth are ignored at both levels and do not spoil the record. The
  // zero fuel and the repeated /a must come through unchanged.
  const auto settings = SandboxSettings::from_root_config(with_sandbox({{"tools",
      {{"todo",
        {{"wasm", {{"module", " /x/todo.wasm "}, {"entrypoint", "run"}, {"timeout_ms", 250}, {"fuel", 0},
                   {"extra", true}}},
         {"filesystem", {{"mode", "ro"}, {"allow", {"/a", "/a"}}}},
         {"network", {{"allow", {"example.com"}}, {"default_deny", true}}},
         {"capabilities", {{"abi_version", 1}, {"allow", {"kv.sqlite.todo.list"}}}},
         {"fifth", 1}}}}}}));
  ASSERT_EQ(settings.tools.size(), 1u);
  const auto plan = settings.execution_plan("todo");
  const auto& c = plan.sandbox_config;
  EXPECT_EQ(c.wasm.module, " /x/todo.wasm ");  // trimming is the consumers' business
  EXPECT_EQ(c.wasm.entrypoint, "run");
  EXPECT_EQ(c.wasm.timeout_ms, 250u);
  EXPECT_EQ(c.wasm.fuel, 0u);
  EXPECT_EQ(c.filesystem.mode, "ro");
  EXPECT_EQ(c.filesystem.allow, (std::vector<std::string>{"/a", "/a"}));
  EXPECT_EQ(c.network.default_deny, true);
  EXPECT_EQ(c.capabilities.abi_version, 1u);
  EXPECT_EQ(c.capabilities.allow, std::vector<std::string>{"kv.sqlite.todo.list"});
  EXPECT_TRUE(c.is_capability_allowed("kv.sqlite.todo.list"));
  EXPECT_FALSE(c.is_capability_allowed("kv.sqlite.todo.create"));
  // A record under another spelling configures nothing.
  EXPECT_EQ(settings.execution_plan("Todo").sandbox_config.capabilities.allow.size(), 0u);
}

// An empty configured list counts as not configured, so it does not deny everything. The fuel of 5
// from the same record still applies, which shows that only the list is replaced.
TEST(SandboxSettings, EmptyConfiguredAllowGivesTheBuiltInList) {
  const auto settings = SandboxSettings::from_root_config(
      with_sandbox({{"tools", {{"todo", {{"capabilities", {{"allow", json::array()}}}, {"wasm", {{"fuel", 5}}}}}}}}));
  const auto plan = settings.execution_plan("todo");
  EXPECT_EQ(plan.sandbox_config.capabilities.allow, builtin_capability_allowlist("todo"));
  EXPECT_EQ(plan.sandbox_config.wasm.fuel, 5u);
}

TEST(SandboxSettings, AllowlistMatchesExactly) {
  const auto plan = SandboxSettings{}.execution_plan("todo");
  EXPECT_TRUE(plan.sandbox_config.is_capability_allowed("kv.sqlite.todo.list"));
  // A trailing space, other case or a star is enough to miss: names are neither trimmed nor
  // folded, and there are no wildcards.
  EXPECT_FALSE(plan.sandbox_config.is_capability_allowed("kv.sqlite.todo.list "));
  EXPECT_FALSE(plan.sandbox_config.is_capability_allowed("KV.SQLITE.TODO.LIST"));
  EXPECT_FALSE(plan.sandbox_config.is_capability_allowed("kv.sqlite.todo.*"));
  EXPECT_FALSE(SandboxSettings{}.execution_plan("capacity").sandbox_config.is_capability_allowed(""));
}

TEST(SandboxSettings, SequenceForms) {
  // A record may be an array of its sections in the order wasm, filesystem, network, capabilities,
  // each itself an array. For tasks, the wasm values are module, entrypoint, timeout 10 and fuel
  // 20.
  const auto settings = SandboxSettings::from_root_config(with_sandbox({{"tools",
      {{"todo", json::array({json::array({nullptr, nullptr, nullptr, nullptr})})},
       {"tasks", json::array({json::array({"t.wasm", " go ", 10, 20}), json::array({"ro"}),
                              json::array({json::array({"h"}), nullptr}), json::array({1, json::array({"a"})})})}}}}));
  ASSERT_EQ(settings.tools.size(), 2u);
  // Four nulls and three omitted sections leave the same record as the defaults.
  EXPECT_EQ(settings.tools.at("todo"), ToolSandboxConfig{});
  const auto& t = settings.tools.at("tasks");
  EXPECT_EQ(t.wasm.module, "t.wasm");
  EXPECT_EQ(t.wasm.fuel, 20u);
  EXPECT_EQ(t.filesystem.mode, "ro");
  // The allow list was left off the end of the filesystem array and becomes empty. The network
  // array spells out its null, since a later test has it refused with one value.
  EXPECT_TRUE(t.filesystem.allow.empty());
  EXPECT_EQ(t.network.allow, std::vector<std::string>{"h"});
  EXPECT_FALSE(t.network.default_deny.has_value());
  EXPECT_EQ(t.capabilities.abi_version, 1u);
  EXPECT_EQ(t.capabilities.allow, std::vector<std::string>{"a"});
}

TEST(SandboxSettings, OneBadValueDropsEveryRecordWithOneWarning) {
  // Allows one capability, so the configured list (1) can be told from the built-in one (8) after
  // the drop.
  const json good = {{"capabilities", {{"allow", {"kv.sqlite.todo.list"}}}}};
  struct Case {
    json bad;
    std::string path;
  };
  // Numbers must be unsigned integers: 7.0 is refused although it is whole, and 4294967296 is one
  // more than 32 bits can hold. A wasm array needs exactly four values, so three and five both
  // fail. Null is refused for a section or a list, and [1] in a path means the second element.
  const std::vector<Case> cases = {
      {{{"wasm", {{"timeout_ms", "5"}}}}, "tools.settings.sandbox.tools.tasks.wasm.timeout_ms"},
      {{{"wasm", {{"timeout_ms", -1}}}}, "tools.settings.sandbox.tools.tasks.wasm.timeout_ms"},
      {{{"wasm", {{"fuel", 7.0}}}}, "tools.settings.sandbox.tools.tasks.wasm.fuel"},
      {{{"wasm", {{"fuel", 1.5}}}}, "tools.settings.sandbox.tools.tasks.wasm.fuel"},
      {{{"wasm", nullptr}}, "tools.settings.sandbox.tools.tasks.wasm"},
      {{{"wasm", json::array({nullptr, nullptr, nullptr})}}, "tools.settings.sandbox.tools.tasks.wasm"},
      {{{"wasm", json::array({nullptr, nullptr, nullptr, nullptr, nullptr})}}, "tools.settings.sandbox.tools.tasks.wasm"},
      {{{"capabilities", {{"allow", nullptr}}}}, "tools.settings.sandbox.tools.tasks.capabilities.allow"},
      {{{"capabilities", {{"allow", {"a", 3}}}}}, "tools.settings.sandbox.tools.tasks.capabilities.allow[1]"},
      {{{"capabilities", {{"abi_version", 4294967296ull}}}}, "tools.settings.sandbox.tools.tasks.capabilities.abi_version"},
      {{{"capabilities", json::array()}}, "tools.settings.sandbox.tools.tasks.capabilities"},
      {{{"network", json::array({json::array()})}}, "tools.settings.sandbox.tools.tasks.network"},
      {{{"network", {{"default_deny", "yes"}}}}, "tools.settings.sandbox.tools.tasks.network.default_deny"},
      {{{"filesystem", {{"mode", 1}}}}, "tools.settings.sandbox.tools.tasks.filesystem.mode"},
      {"nope", "tools.settings.sandbox.tools.tasks"},
  };
  for (const auto& c : cases) {
    // A new capture per case starts the count at zero, so each case must log exactly one line
    // itself.
    LogCapture log;
    const auto settings = SandboxSettings::from_root_config(with_sandbox({{"tools", {{"todo", good}, {"tasks", c.bad}}}}));
    EXPECT_TRUE(settings.tools.empty()) << c.bad.dump();
    EXPECT_EQ(settings.execution_plan("todo").sandbox_config.capabilities.allow.size(), 8u);
    EXPECT_EQ(log.lines(), 1) << log.text();
    // The colon after the path makes sure the warning stops at this level and does not name
    // something deeper.
    EXPECT_NE(log.text().find(c.path + ":"), std::string::npos) << log.text();
  }
  LogCapture log;
  EXPECT_TRUE(SandboxSettings::from_root_config(with_sandbox({{"tools", "x"}})).tools.empty());
  // When tools itself has the wrong type, the path ends there, as no single tool can be named.
  EXPECT_NE(log.text().find("tools.settings.sandbox.tools:"), std::string::npos) << log.text();
}

TEST(SandboxSettings, NullScalarsAreAbsentAndValidSettingsLogNothing) {
  LogCapture log;
  const auto settings = SandboxSettings::from_root_config(with_sandbox({{"tools",
      {{"todo", {{"wasm", {{"module", nullptr}, {"fuel", nullptr}}},
                 {"filesystem", {{"mode", nullptr}}},
                 {"network", {{"default_deny", nullptr}, {"allow", {"*"}}}},
                 {"capabilities", {{"abi_version", nullptr}}}}}}}}));
  // The record is kept even though most of its values are null.
  ASSERT_EQ(settings.tools.size(), 1u);
  EXPECT_EQ(settings.tools.at("todo").wasm, WasmToolConfig{});
  EXPECT_FALSE(settings.tools.at("todo").capabilities.abi_version.has_value());
  // Accepted nulls must stay silent. This looks at the log before the empty sandbox object below
  // is read.
  EXPECT_EQ(log.text(), "");
  EXPECT_TRUE(SandboxSettings::from_root_config(with_sandbox(json::object())).tools.empty());
}

}  // namespace
}  // namespace qm::sandbox
