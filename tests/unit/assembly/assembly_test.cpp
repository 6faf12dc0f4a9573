/*
 * Builds whole agents from a configuration and checks what they hold, and which configurations are
 * refused with an error. Each fixture test starts from convention defaults that point at a
 * temporary database and a local fake model server, changes a setting or two, and passes the
 * result through the factory. The fake server records its requests, so a test can tell whether a
 * model was called and with what text. The endpoint tests at the end need no fixture, since they
 * call plain functions that pick an endpoint or a path from a Config.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "brain/manager.h"
#include "brain/plugins/abstraction_extraction.h"
#include "factories/agent_factory.h"
#include "providers/memory/in_memory_memory_provider.h"
#include "providers/memory/sqlite_memory_provider.h"
#include "services/query/query_service.h"
#include "support/fake_model_server.h"
#include "support/loopback_http_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qm::config::Config;
using qm::factories::AssemblyOptions;
using qm::factories::QuillmoteBotFactory;

class Assembly : public ::testing::Test {
 protected:
  // Passing std::nullopt leaves the section without a key, which is a separate case from a blank
  // string. The base URL points at the fake server, so a model call made during a test lands there
  // and is recorded.
  Config config_with_key(std::optional<std::string> key = "sk-unit") {
    Config c = Config::convention_defaults(db);
    c.openai->api_key = std::move(key);
    c.openai->base_url = server.base_url();
    return c;
  }
  qm::Result<qm::client::QueryServicePtr> assemble(Config c) {
    return QuillmoteBotFactory::create_from_config_with_events(std::move(c), std::nullopt, AssemblyOptions{db});
  }

  // Members are built in declaration order, and the app root, the database key and db all read
  // dir.path(), so dir has to stay first. For the same reason it is destroyed last.
  qm::test::TempDir dir;
  qm::test::ScopedEnv root{"QUILLMOTE_BOT_APP_ROOT", dir.path().c_str()};
  qm::test::ScopedEnv keyring{"QUILLMOTE_BOT_DISABLE_KEYRING", "1"};
  qm::test::RawDbKey db_key{dir.path()};
  std::string db = (dir.path() / "data" / "agent.db").string();
  qm::test::FakeModelServer server;
};

TEST_F(Assembly, TheDefaultsBuildACompleteAgentWithoutCallingTheModel) {
  auto query = assemble(config_with_key());
  ASSERT_TRUE(query.ok()) << query.error().display();
  const auto& agent = *query.value()->agent();
  EXPECT_EQ(agent.agent().name, "quillmote");
  EXPECT_EQ(agent.agent().role, "general");
  EXPECT_EQ(agent.tool_registry()->get_agent_tools("quillmote").size(), 15u);
  EXPECT_NE(agent.budget_manager(), nullptr);
  EXPECT_NE(agent.brain_manager(), nullptr);
  EXPECT_FALSE(agent.context_source().has_value());  // inline prompt: nothing to reload from
  EXPECT_EQ(agent.get_context_markdown(), Config::convention_defaults(db).prompt_source.text());
  // The cast gives null for any other provider type, so this pins SQLite as the default store.
  EXPECT_NE(dynamic_cast<const qm::providers::memory::SqliteMemoryProvider*>(query.value()->memory().get()), nullptr);
  EXPECT_TRUE(fs::exists(db));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Assembly, AMissingOrBlankKeyStopsBeforeAnythingIsOpened) {
  Config no_section = config_with_key();
  no_section.openai.reset();
  // Three ways of having no key: no section at all, a section without a key, and a key of three
  // spaces. All of them must end in the same message.
  for (Config c : {no_section, config_with_key(std::nullopt), config_with_key("   ")}) {
    auto query = assemble(std::move(c));
    ASSERT_FALSE(query.ok());
    EXPECT_EQ(query.error().message(), qm::client::kMissingApiKeyMessage);
  }
  // Checked once after the three attempts: the database file would exist if one of them had got as
  // far as opening the store.
  EXPECT_FALSE(fs::exists(db));
}

TEST_F(Assembly, AKeyWithControlCharactersIsAConfigurationError) {
  // The carriage return and line feed inside the key are what is refused. The exact text expected
  // below also shows that the error does not repeat the key.
  auto query = assemble(config_with_key("sk-bad\r\nX-Injected: 1"));
  ASSERT_FALSE(query.ok());
  EXPECT_EQ(query.error().display(), "configuration error: OpenAI API key contains control characters");
  EXPECT_FALSE(fs::exists(db));
}

TEST_F(Assembly, DisabledMemoryUsesTheInProcessStore) {
  Config c = config_with_key();
  c.memory->enabled = false;
  auto query = assemble(std::move(c));
  ASSERT_TRUE(query.ok()) << query.error().display();
  EXPECT_NE(dynamic_cast<const qm::providers::memory::InMemoryMemoryProvider*>(query.value()->memory().get()), nullptr);
}

// Every model the assembly builds, the brain plugin's own among them, is
// sent the key it holds masked.
TEST_F(Assembly, EveryModelItBuildsIsSentNoHeldSecret) {
  Config c = config_with_key("sk-unit-held-key");
  c.brains = nlohmann::json::array({{{"name", "abstraction_extraction"}, {"config", {{"auto_extract", true}}}}});
  auto query = assemble(std::move(c));
  ASSERT_TRUE(query.ok()) << query.error().display();
  const auto& agent = *query.value()->agent();
  // First of two model calls, made through the agent's own chat provider. The second goes through
  // the plugin's provider, which is built separately.
  ASSERT_TRUE(agent.llm_provider()->generate_text("chat keeps sk-unit-held-key", "", std::nullopt).ok());
  auto brains = std::dynamic_pointer_cast<const qm::brain::BrainManager>(agent.brain_manager());
  ASSERT_NE(brains, nullptr);
  auto plugin = std::dynamic_pointer_cast<qm::brain::plugins::AbstractionExtractionBrain>(
      brains->plugin("abstraction_extraction"));
  ASSERT_NE(plugin, nullptr);
  ASSERT_TRUE(plugin->extract_abstraction("u1", "task keeps sk-unit-held-key", "done", "chat").has_value());
  const auto sent = server.requests_to(qm::test::ModelEndpoint::ChatCompletions);
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) {
    const std::string body = r.json.dump();
    EXPECT_EQ(body.find("sk-unit-held-key"), std::string::npos) << body;
    // Finding the words around the mask shows that the prompt was sent with the key replaced, not
    // that the whole text was dropped.
    EXPECT_NE(body.find("keeps [REDACTED]"), std::string::npos) << body;
  }
}

TEST_F(Assembly, AUrlPromptIsFetchedTwiceAndAFailingFetchFailsTheWhole) {
  // assemble() blocks this thread while the handler answers, hence the atomic counter. The
  // post-increment makes the first request see 0 and get the page, and the second see 1 and get
  // the 404.
  std::atomic<int> served{0};
  qm::test::LoopbackHttpServer prompts([&](const qm::test::HttpRequestRecord&) {
    // The first fetch succeeds, the second one does not.
    return served++ == 0 ? qm::test::HttpReply{200, "text/markdown", "# Context\n"} : qm::test::HttpReply{404, "text/plain", "gone"};
  });
  Config c = config_with_key();
  c.prompt_source = qm::config::MarkdownSource::url(prompts.base_url() + "/prompt.md?token=secret");
  auto query = assemble(std::move(c));
  ASSERT_FALSE(query.ok());
  EXPECT_EQ(served.load(), 2);
  EXPECT_NE(query.error().display().find("Failed to fetch markdown from"), std::string::npos) << query.error().display();
  // The URL carries a token in its query string, and the error names the failed fetch without
  // showing it.
  EXPECT_EQ(query.error().display().find("secret"), std::string::npos);
}

TEST_F(Assembly, AUrlPromptBecomesTheContextAndItsReloadSource) {
  qm::test::LoopbackHttpServer prompts(
      [](const qm::test::HttpRequestRecord&) { return qm::test::HttpReply{200, "text/markdown", "# Context\n"}; });
  Config c = config_with_key();
  c.prompt_source = qm::config::MarkdownSource::url(prompts.base_url() + "/prompt.md");
  auto query = assemble(std::move(c));
  ASSERT_TRUE(query.ok()) << query.error().display();
  EXPECT_EQ(query.value()->agent()->get_context_markdown(), "# Context\n");
  EXPECT_EQ(query.value()->agent()->prompt_markdown(), "# Context\n");
  // A prompt from a URL keeps that URL as its reload source, whereas the inline default prompt has
  // none.
  EXPECT_EQ(query.value()->agent()->context_source(), prompts.base_url() + "/prompt.md");
}

TEST(AssemblyEndpoints, MemoryEndpointTakesTheSectionOrTheMainEndpoint) {
  Config c;
  c.openai = qm::config::OpenAiConfig{"sk-main", "gpt-main", "https://main.example/v1"};
  // With no memory section, model and base URL both come from the main section.
  auto main = qm::factories::memory_endpoint(c, "sk-main");
  EXPECT_EQ(main.model, "gpt-main");
  EXPECT_EQ(main.base_url, "https://main.example/v1");

  c.memory = qm::config::MemoryConfig{};
  c.memory->openai = qm::config::OpenAiConfig{"  ", "gpt-mem", std::nullopt};
  auto own = qm::factories::memory_endpoint(c, "sk-main");
  EXPECT_EQ(own.api_key, "sk-main");  // a blank key of its own falls back to the main key
  EXPECT_EQ(own.model, "gpt-mem");
  EXPECT_FALSE(own.base_url.has_value());
}

TEST(AssemblyEndpoints, EmbeddingsGoOnlyWhereTheKeyBelongs) {
  Config c;
  c.openai = qm::config::OpenAiConfig{"sk-main", std::nullopt, "https://gateway.example/v1"};
  // With a custom gateway configured, embeddings go there with the main key, even though a
  // separate OpenAI key is also on offer.
  auto configured = qm::factories::embedding_endpoint(c, "sk-main", "sk-openai");
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->api_key, "sk-main");
  EXPECT_EQ(configured->base_url, "https://gateway.example/v1");

  c.openai->base_url = "https://api.x.ai/v1";
  EXPECT_FALSE(qm::factories::embedding_endpoint(c, "xai-key", std::nullopt));  // keyword recall only
  // This base URL gets no embeddings with its own key. Once an OpenAI key is given, the endpoint
  // becomes the public OpenAI one, and xai-key is not sent to it.
  auto with_openai_key = qm::factories::embedding_endpoint(c, "xai-key", "sk-openai");
  ASSERT_TRUE(with_openai_key);
  EXPECT_EQ(with_openai_key->api_key, "sk-openai");
  EXPECT_EQ(with_openai_key->base_url, std::string(qm::config::kOpenAiPublicBaseUrl));
}

TEST(AssemblyEndpoints, TheBudgetDatabaseFollowsTheMemoryPathElseTheDaemons) {
  Config c;
  EXPECT_EQ(qm::factories::budget_db_path(c, "/d/daemon.db"), "/d/daemon.db");
  c.memory = qm::config::MemoryConfig{};
  c.memory->sqlite_path = "   ";
  EXPECT_EQ(qm::factories::budget_db_path(c, "/d/daemon.db"), "/d/daemon.db");
  // The path is used without its surrounding spaces, and it still applies when memory itself is
  // switched off.
  c.memory->sqlite_path = " /d/memory.db ";
  c.memory->enabled = false;
  EXPECT_EQ(qm::factories::budget_db_path(c, "/d/daemon.db"), "/d/memory.db");
}

}  // namespace
