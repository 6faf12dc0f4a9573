/*
 * Saves, loads and resolves the configuration against a SQLCipher database and a vault that live
 * under a temporary application root. The tests write through config_store, read back through
 * config_store or Config, and where the stored row itself matters they open a second connection
 * with open() and use plain SQL on app_config. A document that was read is kept in memory per
 * database path, so an SQL change to the row stays unseen until a save, a forget or a file move
 * drops the kept copy. The fixture must have set the environment variables before the first
 * database or vault call, which is why that happens in its constructor and members and not in the
 * test bodies.
 */
#include "config/config_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "db/connection.h"
#include "db/sqlcipher.h"
#include "support/temp_dir.h"
#include "vault/vault.h"

namespace qm::config {
namespace {

// A private application root with the keyring off, so secrets live in files.
class ConfigStoreTest : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration, not of this list, so tmp_ already has its
  // directory when its path is put into the variable.
  ConfigStoreTest()
      : root_env_("QUILLMOTE_BOT_APP_ROOT", tmp_.path().c_str()), keyring_env_("QUILLMOTE_BOT_DISABLE_KEYRING", "1") {}

  std::string db_path() const { return (tmp_.path() / "data" / "app.db").string(); }

  // A helper that returns a value cannot use ASSERT_*, which expands to a plain return, so a
  // failed open is recorded and value() is still called. The streamed error text is evaluated only
  // when the check fails, so error() is not touched on a good result.
  db::Connection open() {
    auto conn = db::open_sqlcipher_connection_sync(db_path());
    EXPECT_TRUE(conn.ok()) << conn.error().display();
    return std::move(conn).value();
  }

  // count(*) yields one row even for an empty table, so step() must succeed. Preparing the
  // statement needs the table to exist, so a result of 0 also shows that app_config has been
  // created.
  std::int64_t count_rows() {
    auto conn = open();
    auto stmt = conn.prepare("SELECT count(*) FROM app_config");
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE(*stmt->step());
    return stmt->column_int64(0);
  }

  // Whole seconds since the Unix epoch, the unit of the updated_at column. Both bounds of a time
  // check are cut to seconds in the same way, so a save within the same second still compares as
  // equal.
  static std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // Has to stay the first member: the other three are built from its path or after it, and since
  // destruction runs in reverse, the directory outlives them.
  test::TempDir tmp_;
  test::ScopedEnv root_env_;
  test::ScopedEnv keyring_env_;
  // Declared last so that both environment variables are in place before it is constructed on the
  // root.
  test::RawDbKey db_key_{tmp_.path()};
};

TEST_F(ConfigStoreTest, FreshDatabaseThenSaveAndLoad) {
  auto missing = config_store::load_config(db_path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), Error::Kind::Config);
  EXPECT_TRUE(config_store::is_missing_row(missing.error()));
  EXPECT_EQ(count_rows(), 0);  // the table was created by the load

  Config first = Config::convention_defaults(db_path());
  // Taken before the first save, so it is a lower bound for the timestamp of the second save as
  // well.
  const auto before = now();
  ASSERT_TRUE(config_store::save_config(db_path(), first).ok());
  auto loaded = config_store::load_config(db_path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  EXPECT_EQ(*loaded, first);

  Config second = first;
  // The optionals can be dereferenced without a check because convention_defaults fills llm and
  // its rate limits.
  second.llm->rate_limits->requests_per_minute = 30u;
  ASSERT_TRUE(config_store::save_config(db_path(), second).ok());
  auto conn = open();
  auto stmt = conn.prepare("SELECT id, config_json, updated_at FROM app_config");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(*stmt->step());
  // The second save replaced the row under the same id instead of adding one. Together with the
  // last step() returning false, this pins the table to a single row.
  EXPECT_EQ(stmt->column_int64(0), 1);
  // The column holds exactly what serialize_text() gives, byte for byte, so the row can be
  // compared as text.
  EXPECT_EQ(stmt->column_text(1), *second.serialize_text());
  EXPECT_GE(stmt->column_int64(2), before);
  EXPECT_LE(stmt->column_int64(2), now());
  EXPECT_FALSE(*stmt->step());
}

TEST_F(ConfigStoreTest, StoredDefaultDocumentText) {
  ASSERT_TRUE(config_store::save_config(db_path(), Config::convention_defaults(db_path())).ok());
  auto conn = open();
  auto stmt = conn.prepare("SELECT config_json FROM app_config WHERE id = 1");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(*stmt->step());
  const std::string text = stmt->column_text(0);
  // rfind with position 0 can match only at the very start, which makes it a prefix test that does
  // not scan the rest of the document.
  EXPECT_EQ(text.rfind(R"({"provider":{"runtime":"openai"},"openai":{"api_key":null,)", 0), 0u) << text.substr(0, 80);
  // The ordered type keeps keys as they came. With plain nlohmann::json the keys would be sorted,
  // and the dump below would differ from the text even for a correct row.
  const auto doc = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(doc.dump(), text);  // compact, keys in document order
  EXPECT_EQ(doc["llm"]["rate_limits"]["requests_per_minute"], 20);
  EXPECT_EQ(doc["tools"]["agent_jobs"]["poll_ms"], 750);
  EXPECT_NE(text.find(R"("llm":{"provider_tier":"tier_1","models":{"standard":"gpt-4.1-mini")"), std::string::npos);
}

TEST_F(ConfigStoreTest, FromStoreNormalisesValidatesAndNeverWrites) {
  Config stored;
  stored.llm = LlmBudgetingConfig{};
  stored.llm->rate_limits = LlmRateLimitsConfig{};
  // Zero is a value that reads well but is refused by validation. Saving and load_config accept
  // it, and from_store, which validates, is the call that fails.
  stored.llm->rate_limits->requests_per_minute = 0u;
  ASSERT_TRUE(config_store::save_config(db_path(), stored).ok());
  EXPECT_TRUE(config_store::load_config(db_path()).ok());
  auto r = Config::from_store(db_path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "configuration error: llm.rate_limits.requests_per_minute must be greater than zero");
  EXPECT_FALSE(config_store::is_missing_row(r.error()));

  stored.llm->rate_limits->requests_per_minute = 5u;
  ASSERT_TRUE(config_store::save_config(db_path(), stored).ok());
  auto ok = Config::from_store(db_path());
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_EQ(ok->llm->rate_limits->requests_per_minute, 5u);
  // The saved document has no tool_policy, so the 12 was filled in by normalisation on the way
  // out. The comparison at the end shows that this filling stays out of the row.
  EXPECT_EQ(ok->tool_policy->max_tool_calls_per_request, 12u);
  // The row still holds the document as saved.
  EXPECT_EQ(*config_store::load_config(db_path()), stored);
}

TEST_F(ConfigStoreTest, UnreadableRowsAreReportedNotReplaced) {
  // The row must exist first, since the UPDATE below would otherwise match nothing and still
  // report success.
  ASSERT_TRUE(config_store::save_config(db_path(), Config{}).ok());
  struct Case {
    std::string text;
    const char* message_start;
  };
  // Three stages of refusal: text that is not JSON, JSON of the wrong type for a field, and
  // nesting past the limit. The last case opens 100000 arrays inside two objects, far above 128
  // levels, and must come back as an error and not exhaust the stack.
  const Case cases[] = {
      {"{not json", "[json.exception.parse_error"},
      {R"({"memory":{"enabled":"yes"}})", "invalid type: string \"yes\", expected a boolean"},
      // Free-form sections are walked and copied: too deep a document is no document.
      {R"({"tools":{"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}}",
       "JSON nested deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    {
      // The inner scope closes the statement and connection before from_store opens the database
      // for itself.
      auto conn = open();
      auto stmt = conn.prepare("UPDATE app_config SET config_json = ?1 WHERE id = 1");
      ASSERT_TRUE(stmt.ok());
      ASSERT_TRUE(stmt->bind(1, c.text).run().ok());
    }
    // Every round expects its own message, so a failed read must not be kept: if it were, the
    // second case would still report the parse error of the first.
    auto r = Config::from_store(db_path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Error::Kind::Config);
    EXPECT_EQ(r.error().message().rfind(c.message_start, 0), 0u) << r.error().message().substr(0, 200);
    EXPECT_FALSE(config_store::is_missing_row(r.error()));
    auto conn = open();
    auto stmt = conn.prepare("SELECT config_json FROM app_config WHERE id = 1");
    ASSERT_TRUE(*stmt->step());
    // The refused text is still in the row unchanged, so a failed read leaves the user's document
    // there to be repaired.
    EXPECT_EQ(stmt->column_text(0), c.text);
  }
}

TEST_F(ConfigStoreTest, SecretCopyIsUsedOnlyWhenTheRowCannotBeRead) {
  // No row is stored anywhere in this test, so from_store has to turn to the secret. A secret of
  // blanks counts as no copy, and the caller gets the same missing-row error as with no secret.
  ASSERT_TRUE(vault::set_secret(vault::kAppConfigJson, "   ").ok());
  auto blank = Config::from_store(db_path());
  ASSERT_FALSE(blank.ok());
  EXPECT_TRUE(config_store::is_missing_row(blank.error())) << blank.error().display();

  ASSERT_TRUE(vault::set_secret(vault::kAppConfigJson, R"({"tool_policy":{"max_same_tool_repeats":4}})").ok());
  auto copy = Config::from_store(db_path());
  ASSERT_TRUE(copy.ok()) << copy.error().display();
  EXPECT_EQ(copy->tool_policy->max_same_tool_repeats, 4u);
  // The copy goes through normalisation like a row does: its text has no llm section, yet the
  // result carries the default one.
  EXPECT_EQ(copy->llm, default_llm_budgeting_config());
  // Using the copy does not write it back to the table. The next two parts depend on this, as a
  // restored row would be read in place of the new secret.
  EXPECT_EQ(count_rows(), 0);

  ASSERT_TRUE(vault::set_secret(vault::kAppConfigJson, R"({"llm":{"models":{"standard":"x"}}})").ok());
  auto invalid = Config::from_store(db_path());
  ASSERT_FALSE(invalid.ok());
  // The copy is validated too, and the error names the field as it would for a row.
  EXPECT_EQ(invalid.error().message(), "llm.models.standard has unsupported value: x");

  ASSERT_TRUE(vault::set_secret(vault::kAppConfigJson, "[1,2").ok());
  auto broken = Config::from_store(db_path());
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind(), Error::Kind::Config);
  // A damaged copy is not reported as a missing row, so a caller can tell damage from absence.
  EXPECT_FALSE(config_store::is_missing_row(broken.error()));
}

TEST_F(ConfigStoreTest, RowTextAndSecretCopy) {
  EXPECT_TRUE(config_store::is_missing_row(config_store::load_text(db_path()).error()));
  Config config = Config::convention_defaults(db_path());
  config.tool_policy->max_same_tool_repeats = 7;
  ASSERT_TRUE(config_store::save_config(db_path(), config).ok());
  // The row has the compact form, while the secret copy below is indented by two spaces. The two
  // texts differ, so they are compared as documents, through parse_document, and not with each
  // other.
  EXPECT_EQ(config_store::load_text(db_path()).value(), config.serialize_text().value());

  ASSERT_TRUE(config_store::store_secret_copy(config).ok());
  const auto copy = vault::get_secret(vault::kAppConfigJson).value();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(*copy, config.serialize().dump(2));
  EXPECT_EQ(config_store::parse_document(*copy).value(), config);
}

TEST_F(ConfigStoreTest, AReadDocumentIsKeptUntilASaveAForgetOrAReset) {
  // The stored document, its usable form and its JSON form are kept and dropped together.
  auto model = [&] {
    // Reads the model through three routes in turn and checks that they agree. A stale copy in
    // just one of them would fail here, even if the value returned to the test were right.
    const std::string stored = config_store::load_config(db_path())->openai->model.value_or("");
    const auto shared = Config::shared_from_store(db_path());
    EXPECT_TRUE(shared.ok());
    EXPECT_EQ((*shared)->openai->model.value_or(""), stored);
    EXPECT_EQ(stored_document(db_path())->at("openai").at("model"), stored);
    return stored;
  };
  Config a = Config::convention_defaults(db_path());
  a.openai->model = "model-a";
  ASSERT_TRUE(config_store::save_config(db_path(), a).ok());
  ASSERT_EQ(model(), "model-a");

  Config b = a;
  b.openai->model = "model-b";
  {
    auto conn = open();  // a writer that does not go through this module
    auto stmt = conn.prepare("UPDATE app_config SET config_json = ?1 WHERE id = 1");
    ASSERT_TRUE(stmt->bind(1, *b.serialize_text()).run().ok());
  }
  // The row already says model-b, but the kept document is served without looking at the database.
  // Whoever changes the row by other means has to call forget_cached afterwards.
  EXPECT_EQ(model(), "model-a");
  config_store::forget_cached(db_path());
  EXPECT_EQ(model(), "model-b");

  Config c = a;
  c.openai->model = "model-c";
  // A save needs no forget: the row held model-b and the kept document too, and the next read
  // gives model-c.
  ASSERT_TRUE(config_store::save_config(db_path(), c).ok());
  EXPECT_EQ(model(), "model-c");

  // A file moved aside takes its document with it.
  ASSERT_TRUE(db::move_db_file_aside(db_path()).ok());
  auto gone = config_store::load_config(db_path());
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(config_store::is_missing_row(gone.error()));
  // With the file gone, load_config reports a missing row, whereas stored_document succeeds with
  // an empty document. Callers of the latter see no error for a fresh database.
  EXPECT_TRUE(stored_document(db_path())->empty());
}

// One store's file, as a request that opens one store asks for it, is that
// store's file among all of them: under a stored document that names some
// and under none at all.
TEST_F(ConfigStoreTest, OneStoresFileIsItsFileAmongAll) {
  const std::string contacts = (tmp_.path() / "contacts.db").string();
  const std::string todo = (tmp_.path() / "todo.db").string();
  // Compares the lookup of a single store with the full set for every known store, then returns
  // the set so that the caller can pin actual paths. Without those pins, two lookups that are
  // wrong in the same way would pass.
  const auto check = [&](const std::string& what) {
    const db::StoreFiles all = stored_store_files(db_path());
    for (const auto& [store, name] : db::all_stores()) {
      EXPECT_EQ(stored_store_file(db_path(), store), all.of(store)) << what << ": " << name;
    }
    return all;
  };
  EXPECT_EQ(check("nothing stored").contacts, db_path());
  Config config = Config::convention_defaults(db_path());
  // Replaces the whole tools value, so the default agent_jobs entry goes as well. That store then
  // has no path of its own and falls back to the main database, as checked at the end.
  config.tools = nlohmann::json{{"contacts", {{"sqlite_path", contacts}}}, {"todo", {{"sqlite_path", todo}}}};
  ASSERT_TRUE(config_store::save_config(db_path(), config).ok());
  const db::StoreFiles named = check("two stores named");
  EXPECT_EQ(named.contacts, contacts);
  EXPECT_EQ(named.todo, todo);
  EXPECT_EQ(named.agent_jobs, db_path());
}

TEST_F(ConfigStoreTest, BareFileNameOpensInTheWorkingDirectory) {
  const auto old = std::filesystem::current_path();
  // The working directory belongs to the whole process. The result is therefore kept in a bool and
  // the old directory restored before any check, so that a failure cannot leave later tests in the
  // temporary directory.
  std::filesystem::current_path(tmp_.path());
  const bool saved = config_store::save_config("bare.db", Config{}).ok();
  std::filesystem::current_path(old);
  EXPECT_TRUE(saved);
  EXPECT_TRUE(std::filesystem::exists(tmp_.path() / "bare.db"));
}

TEST_F(ConfigStoreTest, ResolveVaultFillsMissingKeys) {
  struct Case {
    const char* what;
    const char* openai_secret;  // nullptr: not stored
    const char* grok_secret;
    std::optional<std::string> base_url;
    std::optional<std::string> expected;
  };
  // The secrets carry blanks and a line break to show that they are trimmed: " sk-open \n" arrives
  // as "sk-open". An OpenAI key wins when both are stored, and a blank one counts as not stored,
  // which lets the third case fall through to the xAI key.
  const Case cases[] = {
      {"both", " sk-open \n", "xai-1", std::nullopt, "sk-open"},
      {"grok for xAI", nullptr, " xai-1 ", "https://api.x.ai/v1", "xai-1"},
      {"blank openai, grok for xAI", "   ", "xai-1", "https://api.x.ai/v1", "xai-1"},
      // A key for xAI never goes to another address.
      {"grok, OpenAI address", nullptr, "xai-1", "https://api.openai.com/v1", std::nullopt},
      {"grok, no address", nullptr, "xai-1", std::nullopt, std::nullopt},
      {"none", nullptr, nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Secrets outlast a round of the loop, so both are removed first. In the first round there is
    // nothing to remove, and the delete has to succeed then too.
    ASSERT_TRUE(vault::delete_secret(vault::kOpenAiApiKey).ok());
    ASSERT_TRUE(vault::delete_secret(vault::kGrokApiKey).ok());
    if (c.openai_secret) {
      ASSERT_TRUE(vault::set_secret(vault::kOpenAiApiKey, c.openai_secret).ok());
    }
    if (c.grok_secret) {
      ASSERT_TRUE(vault::set_secret(vault::kGrokApiKey, c.grok_secret).ok());
    }
    Config doc;
    doc.openai = OpenAiConfig{std::nullopt, "gpt-4.1-mini", c.base_url};
    doc.memory = MemoryConfig{};
    // The memory section has its own endpoint and key. It gets the same address here, so one
    // expected value serves both sections.
    doc.memory->openai = OpenAiConfig{std::nullopt, std::nullopt, c.base_url};
    auto r = Config::resolve_vault(doc);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().display();
    EXPECT_EQ(r->openai->api_key, c.expected) << c.what;
    EXPECT_EQ(r->memory->openai->api_key, c.expected) << c.what;
  }

  // A key already present, even empty, is kept; sections are never created.
  ASSERT_TRUE(vault::set_secret(vault::kOpenAiApiKey, "sk-open").ok());
  Config kept;
  kept.openai = OpenAiConfig{"", std::nullopt, std::nullopt};
  kept.memory = MemoryConfig{};
  auto r = Config::resolve_vault(kept);
  ASSERT_TRUE(r.ok());
  // An empty string is a present value and is not replaced by the stored key. Only nullopt means
  // that the key is to be looked up.
  EXPECT_EQ(r->openai->api_key, "");
  EXPECT_FALSE(r->memory->openai.has_value());
  auto bare = Config::resolve_vault(Config{});
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->openai.has_value());
}

}  // namespace
}  // namespace qm::config
