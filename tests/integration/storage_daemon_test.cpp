// The daemon's database files seen from outside: a vector row for every
// stored message of chat turns run side by side, owner-only files, a damaged
// database replaced on start-up, a second daemon refused on a shared file,
// a copied root that never touches the original's files, the database key
// kept in the vault mirror, a restore whose settings name the old place, and
// the settings and program named where start-up stops.
// The test reads the daemon's database with the key under its application root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/config_store.h"
#include "contacts/statements.h"
#include "contacts/store.h"
#include "dealflow/store.h"
#include "db/key.h"
#include "db/pool.h"
#include "db/sqlcipher.h"
#include "reminders/reminder_store.h"
#include "todo/store.h"
#include "vault/vault.h"
#include "support/daemon_process.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::test::call;
using qm::test::Daemon;
using qm::test::Reply;

std::vector<std::string> json_auth() {
  return {std::string("authorization: Bearer ") + qm::test::kDaemonToken, "content-type: application/json"};
}

// The daemon's key and keyring setting, for reading its files in this process.
struct RootEnv {
  explicit RootEnv(const fs::path& root) : app_root("QUILLMOTE_BOT_APP_ROOT", root.c_str()) {}
  qm::test::ScopedEnv app_root;
  qm::test::ScopedEnv keyring{"QUILLMOTE_BOT_DISABLE_KEYRING", "1"};
};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 07777;  // shows as a mismatch
  return st.st_mode & 0777;
}

std::int64_t count_for(const std::string& db, const std::string& sql, const std::string& user) {
  auto c = qm::db::acquire_checked(db);
  if (!c.ok()) return -1;
  auto st = c.value()->prepare(sql);
  if (!st.ok()) return -1;
  st->bind(1, user);
  return st->step().value_or(false) ? st->column_int64(0) : -1;
}

// Closes this process's connections to the file, so the write-ahead log is
// folded into it before it is copied or damaged.
void close_connections(const std::string& db) { qm::db::reset_path_state(db); }

class StorageDaemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    dir_ = new qm::test::TempDir();
    server_ = new qm::test::FakeModelServer();
    server_->set_default(qm::test::ModelEndpoint::ChatCompletions, qm::test::FakeReply::text("Noted."));
    db_ = (dir_->path() / "data" / "quillmote-bot.db").string();
    {
      // The key a fresh root makes for itself, not the harness's raw one:
      // the mode of its file is checked below.
      RootEnv env(dir_->path());
      if (!qm::db::get_sqlcipher_key().ok()) return;
    }
    const bool stored = qm::test::store_model_config(dir_->path(), db_, server_->base_url(), [](qm::config::Config& c) {
      // Turns run side by side here on purpose; only the file access is under test.
      c.llm->rate_limits->requests_per_minute = 100000u;
      c.llm->rate_limits->tokens_per_minute = 100000000u;
      c.llm->rate_limits->concurrent_requests = 64u;
      c.llm->rate_limits->background_concurrent_requests = 64u;
      (*c.tools)["reminders"]["poll_seconds"] = 1;
    });
    if (!stored) return;
    daemon_ = new Daemon(dir_->path(), db_);
    port_ = daemon_->wait_for_port().value_or(0);
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete server_;
    delete dir_;
  }
  void SetUp() override { ASSERT_NE(port_, 0) << (daemon_ ? daemon_->log() : "config not stored"); }

  static inline qm::test::TempDir* dir_ = nullptr;
  static inline qm::test::FakeModelServer* server_ = nullptr;
  static inline Daemon* daemon_ = nullptr;
  static inline std::string db_;
  static inline int port_ = 0;
};

TEST_F(StorageDaemon, ChatTurnsSideBySideKeepAVectorRowForEveryStoredMessage) {
  constexpr int kClients = 4;
  constexpr int kTurns = 5;
  std::vector<std::thread> clients;
  std::vector<std::vector<long>> statuses(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([i, &statuses] {
      const std::string user = "vec-user-" + std::to_string(i);
      for (int t = 0; t < kTurns; ++t) {
        const nlohmann::json body{{"user_id", user}, {"text", "note number " + std::to_string(t) + " for " + user}};
        statuses[i].push_back(call(port_, "POST", "/process_text", json_auth(), false, body.dump()).status);
      }
    });
  }
  for (auto& c : clients) c.join();
  for (const auto& s : statuses) EXPECT_EQ(s, std::vector<long>(kTurns, 200)) << daemon_->log();

  // The embeddings are written in the background; each message gets one row.
  RootEnv env(dir_->path());
  for (int i = 0; i < kClients; ++i) {
    const std::string user = "vec-user-" + std::to_string(i);
    std::int64_t messages = 0, vectors = 0;
    const auto until = std::chrono::steady_clock::now() + 60s;
    do {
      messages = count_for(db_, "SELECT count(*) FROM messages WHERE user_id = ?1", user);
      vectors = count_for(db_, "SELECT count(*) FROM message_vectors WHERE user_id = ?1", user);
      if (messages >= 2 * kTurns && vectors == messages) break;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < until);
    EXPECT_GE(messages, 2 * kTurns) << user;
    EXPECT_EQ(vectors, messages) << user;
    EXPECT_EQ(count_for(db_,
                        "SELECT count(*) FROM messages m JOIN message_vectors v ON v.message_id = m.id "
                        "WHERE m.user_id = ?1 AND vec_distance_cosine(v.embedding, v.embedding) < 1e-6",
                        user),
              messages)
        << "every row is a readable vector of its own message";
  }
  // Nothing, a turn's vector recall included, failed for want of the functions.
  const std::string log = daemon_->log();
  for (const char* failure : {"no such function", "sqlite-vec add error", "Vector recall failed"}) {
    EXPECT_EQ(log.find(failure), std::string::npos) << failure << "\n" << log;
  }
}

TEST_F(StorageDaemon, FilesHoldingUserDataAreOwnerOnly) {
  ASSERT_EQ(call(port_, "POST", "/process_text", json_auth(), false, R"({"user_id":"mode-user","text":"hello"})").status,
            200);
  {
    RootEnv env(dir_->path());
    auto store = qm::reminders::ReminderStore::open(db_);
    ASSERT_TRUE(store.ok()) << store.error().display();
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    ASSERT_TRUE(store->create_reminder("mode-user", "stretch", now - 5).ok());
  }
  const fs::path data = dir_->path() / "data";
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(data / "reminders_audit.log") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  for (const char* name : {"quillmote-bot.db", "quillmote-bot.db-wal", "quillmote-bot.db-shm", "ui_events.log",
                           "reminders_audit.log", "quillmote-bot.db.lock", "db_encryption_key"}) {
    const fs::path p = std::string(name) == "db_encryption_key" ? dir_->path() / "secrets" / name : data / name;
    EXPECT_EQ(mode_of(p), 0600u) << p;
  }
}

// One embedding of another length, or holding a value no float can hold,
// fails that message's vector row alone: no other user's rows go, the
// recorded dimension stays, later messages are embedded as before and
// recall still finds the rows.
TEST(StorageDaemonVectors, AnOddEmbeddingFailsItsOwnRowAndTouchesNoOtherRows) {
  qm::test::SuiteDaemon daemon(qm::test::roomy_rate_limits);
  ASSERT_NE(daemon.port(), 0) << daemon.log();
  daemon.model().set_default(qm::test::ModelEndpoint::ChatCompletions, qm::test::FakeReply::text("Noted."));
  daemon.model().set_default(
      qm::test::ModelEndpoint::Embeddings, qm::test::FakeReply([](const qm::test::ModelRequest& req) {
        const std::string input = req.json.value("input", nlohmann::json()).dump();
        if (input.find("ODD-LENGTH") != std::string::npos) {
          return qm::test::FakeReply::embeddings({{{0.1f, 0.2f, 0.3f}}}).render(req);
        }
        if (input.find("ODD-VALUE") != std::string::npos) {
          return qm::test::FakeReply::raw(
                     200, R"({"object":"list","data":[{"object":"embedding","index":0,)"
                          R"("embedding":[1e39,0,0,0,0,0,0,0]}],"model":"text-embedding-3-small",)"
                          R"("usage":{"prompt_tokens":2,"total_tokens":2}})")
              .render(req);
        }
        return qm::test::FakeReply::embeddings({{std::vector<float>(8, 0.25f)}}).render(req);
      }));
  const auto turn = [&](const std::string& user, const std::string& text) {
    const nlohmann::json body{{"user_id", user}, {"text", text}};
    return call(daemon.port(), "POST", "/process_text", json_auth(), false, body.dump()).status;
  };
  const auto rows = [&](const std::string& user, const std::string& role) {
    return count_for(daemon.db(), "SELECT count(*) FROM message_vectors WHERE user_id = ?1 AND role = '" + role + "'",
                     user);
  };
  // Waits for the user's rows of both roles to be as many as given.
  const auto settled = [&](const std::string& user, std::int64_t user_rows, std::int64_t assistant_rows) {
    return qm::test::eventually(
        [&] { return rows(user, "user") == user_rows && rows(user, "assistant") == assistant_rows; }, 60s);
  };

  ASSERT_EQ(turn("keeper", "please remember the green kettle on the shelf"), 200);
  ASSERT_TRUE(settled("keeper", 1, 1)) << daemon.log();
  ASSERT_EQ(turn("odd-length", "my note ODD-LENGTH about the garden shed"), 200);
  ASSERT_EQ(turn("odd-value", "my note ODD-VALUE about the garden shed"), 200);
  // The odd messages get no row; the replies beside them get theirs.
  EXPECT_TRUE(settled("odd-length", 0, 1)) << daemon.log();
  EXPECT_TRUE(settled("odd-value", 0, 1)) << daemon.log();
  ASSERT_TRUE(qm::test::eventually([&] {
    const std::string log = daemon.log();
    return log.find("store_vector step=check_dim failed: ") != std::string::npos &&
           log.find("store_vector step=check_values failed: ") != std::string::npos;
  })) << daemon.log();
  ASSERT_EQ(turn("later", "one more ordinary note about the weekend"), 200);
  EXPECT_TRUE(settled("later", 1, 1)) << daemon.log();

  EXPECT_EQ(rows("keeper", "user"), 1);
  EXPECT_EQ(rows("keeper", "assistant"), 1);
  EXPECT_EQ(daemon.log().find("Resetting sqlite-vec store"), std::string::npos) << daemon.log();
  {
    auto c = qm::db::acquire_checked(daemon.db());
    ASSERT_TRUE(c.ok()) << c.error().display();
    auto st = c.value()->prepare("SELECT value FROM message_vector_meta WHERE key = 'embedding_dim'");
    ASSERT_TRUE(st.ok() && st->step().value_or(false));
    EXPECT_EQ(st->column_text(0), "8");
  }
  // Recall by embedding still finds the keeper's message (no word of the
  // query is in it).
  const auto found = call(daemon.port(), "POST", "/memory_search", json_auth(), false,
                          R"({"user_id":"keeper","query":"what did I say about that kitchen thing"})");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_NE(found.body.find("green kettle"), std::string::npos) << found.body << daemon.log();
}

TEST(StorageDaemonStart, ADamagedPageStartsOnTheDefaultsWithTheArchiveBeside) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  qm::test::TempDir dir;
  const std::string db = (dir.path() / "data" / "quillmote-bot.db").string();
  ASSERT_TRUE(qm::test::store_model_config(dir.path(), db, "http://127.0.0.1:9/v1"));
  {
    RootEnv env(dir.path());
    close_connections(db);
  }
  // The key opens the file and its first page; the page holding the stored
  // document no longer reads.
  const auto size = fs::file_size(db);
  ASSERT_GE(size, 3u * 4096u);
  {
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096 + 512);
    const std::string junk(256, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }

  Daemon daemon(dir.path(), db);
  ASSERT_TRUE(daemon.wait_for_port().has_value()) << daemon.log();
  const std::string log = daemon.log();
  EXPECT_NE(log.find("Recovered unreadable database by archiving and recreating config store"), std::string::npos)
      << log;
  std::vector<fs::path> archives;
  for (const auto& e : fs::directory_iterator(dir.path() / "data")) {
    const std::string name = e.path().filename().string();
    if (name.rfind("quillmote-bot.db.recovery-", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".bak") {
      archives.push_back(e.path());
    }
  }
  ASSERT_EQ(archives.size(), 1u) << log;
  EXPECT_EQ(fs::file_size(archives[0]), size);

  RootEnv env(dir.path());
  auto stored = qm::config::config_store::load_config(db);
  ASSERT_TRUE(stored.ok()) << stored.error().display();
  EXPECT_EQ(*stored, qm::config::Config::convention_defaults(db));
  EXPECT_EQ(call(*daemon.wait_for_port(), "GET", "/health").status, 200);
}

TEST(StorageDaemonStart, ASecondDaemonOnACopiedRootRefusesTheSharedFileByName) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  qm::test::FakeModelServer server;
  qm::test::TempDir first_root, second_root;
  const std::string first_db = (first_root.path() / "data" / "quillmote-bot.db").string();
  // The built-in document names the database of the first start as the memory file.
  ASSERT_TRUE(qm::test::store_model_config(first_root.path(), first_db, server.base_url()));
  {
    RootEnv env(first_root.path());
    close_connections(first_db);
  }
  fs::copy(first_root.path(), second_root.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);

  Daemon first(first_root.path(), first_db);
  const auto port = first.wait_for_port();
  ASSERT_TRUE(port.has_value()) << first.log();
  const std::string real_first = fs::weakly_canonical(first_db).string();
  EXPECT_NE(first.log().find("Database files in use files=" + real_first), std::string::npos) << first.log();

  const std::string second_db = (second_root.path() / "data" / "quillmote-bot.db").string();
  Daemon second(second_root.path(), second_db);
  EXPECT_EQ(second.exit_status(), std::optional<int>(1)) << second.log();
  const std::string log = second.log();
  EXPECT_NE(log.find("database " + real_first + " is already in use by another quillmote-botd"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("Daemon listener bound"), std::string::npos) << log;
  EXPECT_EQ(call(*port, "GET", "/health").status, 200);
}

// A root with the built-in document for its database (memory.sqlite_path
// naming that file), its copy in the secret store, and one to-do of "keeper".
std::string root_with_a_record(const fs::path& root) {
  const std::string db = (root / "data" / "quillmote-bot.db").string();
  EXPECT_TRUE(qm::test::store_model_config(root, db, "http://127.0.0.1:9/v1"));
  RootEnv env(root);
  EXPECT_TRUE(qm::config::config_store::store_secret_copy(qm::config::Config::convention_defaults(db)).ok());
  auto todos = qm::todo::TodoStore::open(db);
  EXPECT_TRUE(todos.ok() && todos->create_item("keeper", "Kept plum", std::nullopt, std::nullopt).ok());
  close_connections(db);
  return db;
}

std::vector<std::string> archives_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().find(".recovery-") != std::string::npos) out.push_back(e.path().string());
  return out;
}

// A copy of root A given a key of its own reaches A's database through the
// memory.sqlite_path of its copied configuration, or through its data/ that
// is a link to A's: B stops, naming that file (and the setting), and every
// file of A's database stays byte for byte as it was, its -shm included.
TEST(StorageDaemonStart, ACopiedRootWithANewKeyLeavesTheOriginalsDatabaseAlone) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (const bool linked_data : {false, true}) {
    SCOPED_TRACE(linked_data ? "data/ a link to the original's" : "a copied configuration");
    qm::test::TempDir a, b;
    const std::string a_db = root_with_a_record(a.path());
    {
      // A has run and stopped: its log, index and lock file are there as a
      // daemon leaves them.
      Daemon ran(a.path(), a_db, "ran.log");
      ASSERT_TRUE(ran.wait_for_port().has_value()) << ran.log();
      ran.signal(SIGTERM);
      ASSERT_EQ(ran.exit_status(), std::optional<int>(0)) << ran.log();
    }
    const auto files_of = [&] {
      std::map<std::string, std::string> out;
      for (const char* suffix : {"", "-wal", "-shm", ".lock"}) {
        if (fs::exists(a_db + suffix)) out[suffix] = qm::test::read_file(a_db + suffix);
      }
      return out;
    };
    const auto a_files = files_of();
    ASSERT_TRUE(a_files.count("-wal") && a_files.count("-shm") && a_files.count(".lock"));
    const auto a_listing = [&] {
      std::set<std::string> names;
      for (const auto& e : fs::directory_iterator(a.path() / "data")) names.insert(e.path().filename().string());
      return names;
    };
    const auto a_names = a_listing();
    for (const auto& e : fs::directory_iterator(a.path())) {
      if (linked_data && e.path().filename() == "data") continue;
      fs::copy(e.path(), b.path() / e.path().filename(),
               fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
    if (linked_data) fs::create_directory_symlink(a.path() / "data", b.path() / "data");
    {
      RootEnv env(b.path());
      const std::string new_key = "a-new-key-for-the-copy-0123456789abcdefghij";
      ASSERT_TRUE(qm::db::write_db_key_fallback(new_key).ok());
      qm::vault::write_secret_fallback_file(qm::vault::kDbEncryptionKey, new_key);
    }

    Daemon copy(b.path(), (b.path() / "data" / "quillmote-bot.db").string());
    EXPECT_EQ(copy.exit_status(), std::optional<int>(1)) << copy.log();
    const std::string log = copy.log();
    if (linked_data) {
      // Named by the setting that leads there, or, as the database itself,
      // with the file the link leads to.
      const auto at = log.find("Error: ");
      ASSERT_NE(at, std::string::npos) << log;
      const std::string error = log.substr(at);
      EXPECT_NE(error.find("lies outside the application root " + b.path().string()), std::string::npos) << error;
      EXPECT_NE(error.find(a_db), std::string::npos) << error;
    } else {
      EXPECT_NE(log.find("database " + a_db + " named by memory.sqlite_path lies outside the application root"),
                std::string::npos)
          << log;
      EXPECT_NE(log.find("Point memory.sqlite_path at this root's file"), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("Daemon listener bound"), std::string::npos) << log;
    EXPECT_TRUE(archives_in(a.path() / "data").empty());
    // Byte for byte: nothing checkpointed, no log or index removed or
    // touched, the lock file as it was, nothing new beside them.
    const auto after = files_of();
    for (const char* suffix : {"", "-wal", "-shm", ".lock"}) {
      EXPECT_TRUE(after.count(suffix)) << suffix;
      if (after.count(suffix)) {
        EXPECT_TRUE(after.at(suffix) == a_files.at(suffix)) << suffix;
      }
    }
    EXPECT_EQ(a_listing(), a_names);

    Daemon original(a.path(), a_db, "original.log");
    ASSERT_TRUE(original.wait_for_port().has_value()) << original.log();
    RootEnv env(a.path());
    EXPECT_EQ(count_for(a_db, "SELECT count(*) FROM todo_items WHERE user_id = ?1", "keeper"), 1);
  }
}

// The key mirror follows the key that opens the database, even after it was
// emptied, so a key file damaged later is rescued from it; a key file that
// cannot be written stops start-up naming it.
TEST(StorageDaemonStart, TheKeyMirrorRescuesADamagedKeyFileAndAnUnwritableOneIsNamed) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  qm::test::TempDir dir;
  const std::string db = root_with_a_record(dir.path());
  fs::path key_file, mirror;
  {
    RootEnv env(dir.path());
    key_file = qm::db::db_key_fallback_path();
    mirror = qm::vault::secret_fallback_file(qm::vault::kDbEncryptionKey);
  }
  const std::string key = qm::test::read_file(key_file);
  ASSERT_FALSE(key.empty());
  std::ofstream(mirror, std::ios::trunc).flush();
  // A log of its own per run: the port is read from the listener line.
  {
    Daemon daemon(dir.path(), db, "first.log");
    ASSERT_TRUE(daemon.wait_for_port().has_value()) << daemon.log();
    EXPECT_TRUE(qm::test::eventually([&] { return qm::test::read_file(mirror) == key; }));
  }

  std::ofstream(key_file, std::ios::trunc) << "a-wrong-key";
  {
    Daemon daemon(dir.path(), db, "second.log");
    ASSERT_TRUE(daemon.wait_for_port().has_value()) << daemon.log();
    EXPECT_NE(daemon.log().find("Recovered SQLCipher database by switching to keychain key"), std::string::npos)
        << daemon.log();
    EXPECT_TRUE(archives_in(dir.path() / "data").empty()) << daemon.log();
    EXPECT_EQ(qm::test::read_file(key_file), key);
    RootEnv env(dir.path());
    EXPECT_EQ(count_for(db, "SELECT count(*) FROM todo_items WHERE user_id = ?1", "keeper"), 1);
  }

  fs::remove(key_file);
  fs::create_directory(key_file);
  Daemon daemon(dir.path(), db, "third.log");
  EXPECT_EQ(daemon.exit_status(), std::optional<int>(1)) << daemon.log();
  EXPECT_NE(daemon.log().find("could not write the database key file " + key_file.string() + ": "), std::string::npos)
      << daemon.log();
}

// The key file is there but cannot be read (a link to a file on a disk that
// is gone, a FIFO, a device). With no other copy of the key, start-up stops
// naming it, and neither a new key nor a fresh database is made, so the
// database is never set aside; with the mirror holding the key, the daemon
// starts on it, says which file it passed over, and writes the key back.
TEST(StorageDaemonStart, AKeyFileThatCannotBeReadIsNamedAndTheDatabaseKept) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"a link to nothing", [](const fs::path& f) { fs::create_symlink(f.parent_path() / "unmounted" / "key", f); },
       "a symbolic link to a missing file"},
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "not a regular file"},
      {"a link to a device", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qm::test::TempDir dir;
    const std::string db = root_with_a_record(dir.path());
    fs::path key_file, mirror;
    {
      RootEnv env(dir.path());
      key_file = qm::db::db_key_fallback_path();
      mirror = qm::vault::secret_fallback_file(qm::vault::kDbEncryptionKey);
    }
    const std::string key = qm::test::read_file(key_file);
    ASSERT_FALSE(key.empty());
    fs::remove(mirror);
    fs::remove(key_file);
    c.make(key_file);
    {
      Daemon daemon(dir.path(), db, "refused.log");
      EXPECT_EQ(daemon.exit_status(), std::optional<int>(1)) << daemon.log();
      EXPECT_NE(daemon.log().find("the database key file " + key_file.string() + " cannot be read (" + c.why + ")"),
                std::string::npos)
          << daemon.log();
    }
    EXPECT_TRUE(archives_in(dir.path() / "data").empty());
    EXPECT_FALSE(fs::exists(mirror));
    EXPECT_FALSE(fs::is_regular_file(key_file));

    std::ofstream(mirror) << key;
    Daemon daemon(dir.path(), db, "served.log");
    ASSERT_TRUE(daemon.wait_for_port().has_value()) << daemon.log();
    const std::string log = daemon.log();
    const auto at = log.find("The database key file cannot be read; the key kept in the vault is used");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("path=" + key_file.string(), at), std::string::npos) << log;
    EXPECT_EQ(qm::test::read_file(key_file), key);
    EXPECT_TRUE(archives_in(dir.path() / "data").empty());
    RootEnv env(dir.path());
    EXPECT_EQ(count_for(db, "SELECT count(*) FROM todo_items WHERE user_id = ?1", "keeper"), 1);
  }
}

// A link planted where the database's lock file goes: start-up stops naming
// the lock file, and the file the link leads to keeps every byte (the pid is
// never written through it).
TEST(StorageDaemonStart, ALinkInTheLockFilesPlaceIsNeverWrittenThrough) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  qm::test::TempDir dir;
  const std::string db = root_with_a_record(dir.path());
  const fs::path own = dir.path() / "my-notes.txt";
  std::ofstream(own) << "the user's own notes\n";
  fs::remove(db + ".lock");
  fs::create_symlink(own, db + ".lock");
  Daemon daemon(dir.path(), db);
  EXPECT_EQ(daemon.exit_status(), std::optional<int>(1)) << daemon.log();
  EXPECT_NE(daemon.log().find("cannot open database lock file " + db + ".lock: it is a symbolic link"),
            std::string::npos)
      << daemon.log();
  EXPECT_EQ(qm::test::read_file(own), "the user's own notes\n");
}

// Restored under another root with the old one gone and memory.sqlite_path
// not re-pointed: the daemon says which stored file it is about to make afresh.
TEST(StorageDaemonStart, ARestoreWhoseSettingsNameTheOldPlaceIsWarnedAbout) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  qm::test::TempDir restored;
  std::string old_db;
  fs::path old_place;
  {
    qm::test::TempDir old_root;
    old_place = old_root.path();
    old_db = root_with_a_record(old_root.path());
    fs::copy(old_root.path(), restored.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  ASSERT_FALSE(fs::exists(old_db));
  {
    Daemon daemon(restored.path(), (restored.path() / "data" / "quillmote-bot.db").string());
    ASSERT_TRUE(daemon.wait_for_port().has_value()) << daemon.log();
    const std::string log = daemon.log();
    const auto warned = log.find("A database file named in the configuration does not exist yet although the "
                                 "daemon's database holds records");
    ASSERT_NE(warned, std::string::npos) << log;
    EXPECT_NE(log.find("db_path=" + old_db + " setting=memory.sqlite_path", warned), std::string::npos) << log;
  }
  fs::remove_all(old_place);  // made afresh there by the daemon
}

// A root moved where its old place cannot hold a file (a file now stands
// where the old root was): start-up stops naming the setting to re-point.
TEST(StorageDaemonStart, AMovedRootWhoseOldPlaceCannotHoldTheFileNamesTheSetting) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  qm::test::TempDir place, moved;
  const fs::path old_root = place.path() / "old-root";
  const std::string old_db = root_with_a_record(old_root);
  fs::copy(old_root, moved.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  fs::remove_all(old_root);
  std::ofstream(old_root) << "not a directory";

  Daemon daemon(moved.path(), (moved.path() / "data" / "quillmote-bot.db").string());
  EXPECT_EQ(daemon.exit_status(), std::optional<int>(1)) << daemon.log();
  const std::string log = daemon.log();
  EXPECT_NE(log.find("cannot create database directory " + old_root.string()), std::string::npos) << log;
  EXPECT_NE(log.find("; " + old_db + " is named by memory.sqlite_path: point memory.sqlite_path at this root's file "
                                     "with quillmote-bot-config set"),
            std::string::npos)
      << log;
}

// A configuration row that does not read, with no copy in the secret store to
// fall back on: start-up stops, keeps the row, and names the program's import.
TEST(StorageDaemonStart, ADamagedConfigurationRowNamesTheImportThatReplacesIt) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  qm::test::TempDir dir;
  const std::string db = root_with_a_record(dir.path());
  {
    RootEnv env(dir.path());
    fs::remove(qm::vault::secret_fallback_file(qm::vault::kAppConfigJson));
    auto conn = qm::db::open_sqlcipher_connection_sync(db);
    ASSERT_TRUE(conn.ok()) << conn.error().display();
    auto update = conn->prepare("UPDATE app_config SET config_json = ?1 WHERE id = 1");
    ASSERT_TRUE(update.ok()) << update.error().display();
    update->bind(1, std::string(R"({"openai": {"model": "gpt)"));
    ASSERT_TRUE(update->run().ok());
    close_connections(db);
  }
  Daemon daemon(dir.path(), db);
  EXPECT_EQ(daemon.exit_status(), std::optional<int>(1)) << daemon.log();
  const std::string log = daemon.log();
  const auto error = log.find("Error: Config(");
  ASSERT_NE(error, std::string::npos) << log;
  EXPECT_NE(log.find("the stored document is kept as it is: replace it with quillmote-bot-config import FILE", error),
            std::string::npos)
      << log;
  RootEnv env(dir.path());
  auto conn = qm::db::open_sqlcipher_connection_sync(db);
  ASSERT_TRUE(conn.ok()) << conn.error().display();
  auto row = conn->prepare("SELECT config_json FROM app_config WHERE id = 1");
  ASSERT_TRUE(row.ok() && row->step().value());
  EXPECT_EQ(row->column_text(0), R"({"openai": {"model": "gpt)");
}

// A damaged page under each store's table: every route that meets it, reading
// or writing, answers 500 with a text naming the file and the damage (never a
// 400, which stays the caller's own mistakes'), and /doctor fails the
// database check naming the file.
TEST(StorageDaemonDamage, AStoreThatDoesNotReadIsA500NamingTheFileAndTheDoctorSeesIt) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  qm::test::TempDir dir;
  const std::string db = (dir.path() / "data" / "quillmote-bot.db").string();
  ASSERT_TRUE(qm::test::store_model_config(dir.path(), db, "http://127.0.0.1:9/v1", [](qm::config::Config& c) {
    (*c.tools)["reminders"]["poll_seconds"] = 86400;
  }));
  std::vector<std::int64_t> roots;
  {
    RootEnv env(dir.path());
    auto contacts = qm::contacts::ContactStore::open(db);
    auto deals = qm::dealflow::DealflowStore::open(db);
    auto todos = qm::todo::TodoStore::open(db);
    auto reminders = qm::reminders::ReminderStore::open(db);
    ASSERT_TRUE(contacts.ok() && deals.ok() && todos.ok() && reminders.ok());
    qm::contacts::NewContact c;
    c.user_id = "u";
    c.full_name = "Damaged Contact";
    auto conn = contacts->conn();
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(qm::contacts::sql::insert_contact(**conn, c).ok());
    ASSERT_TRUE(deals->create_deal("u", "Damaged deal", {}).ok());
    ASSERT_TRUE(todos->create_item("u", "Damaged todo", std::nullopt, std::nullopt).ok());
    ASSERT_TRUE(reminders->create_reminder("u", "Damaged reminder", 4102444800).ok());
    auto st = (*conn)->prepare(
        "SELECT rootpage FROM sqlite_master WHERE type = 'table' AND name IN ('contacts', 'deals', 'todo_items', "
        "'reminders')");
    ASSERT_TRUE(st.ok());
    while (st->step().value_or(false)) roots.push_back(st->column_int64(0));
  }
  ASSERT_EQ(roots.size(), 4u);
  {
    RootEnv env(dir.path());
    close_connections(db);
  }
  {
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    const std::string junk(256, '\x5a');
    for (const auto root : roots) {
      f.seekp((root - 1) * 4096 + 512);
      f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
  }

  Daemon daemon(dir.path(), db);
  const int port = daemon.wait_for_port().value_or(0);
  ASSERT_NE(port, 0) << daemon.log();
  struct Case {
    const char* method;
    const char* target;
    nlohmann::json body;
  };
  const std::vector<Case> cases{
      {"GET", "/crm/contacts?user_id=u", nullptr},
      {"POST", "/crm/contacts/create", {{"user_id", "u"}, {"full_name", "New Contact"}}},
      {"GET", "/crm/deals?user_id=u", nullptr},
      {"POST", "/crm/deals/create", {{"user_id", "u"}, {"title", "New deal"}}},
      {"GET", "/crm/reminders?user_id=u", nullptr},
      {"POST", "/crm/reminders", {{"user_id", "u"}, {"title", "New reminder"}, {"due_at", 4102444800}}},
      {"GET", "/crm/todos/detail?user_id=u&todo_id=1", nullptr},
      {"POST", "/crm/todos", {{"user_id", "u"}, {"title", "New todo"}}},
      {"GET", "/inbox?user_id=u", nullptr},
      {"GET", "/inbox/actionable_count?user_id=u", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    const Reply r = call(port, tc.method, tc.target, json_auth(), false, tc.body.is_null() ? "" : tc.body.dump());
    EXPECT_EQ(r.status, 500) << r.body;
    const auto error = nlohmann::json::parse(r.body, nullptr, false).value("error", "");
    EXPECT_NE(error.find("database " + db + " could not be read"), std::string::npos) << r.body;
  }
  // The caller's own mistakes stay 400.
  EXPECT_EQ(call(port, "POST", "/crm/contacts/create", json_auth(), false, R"({"user_id":"u","full_name":" "})").status,
            400);
  EXPECT_EQ(call(port, "POST", "/crm/todos", json_auth(), false, R"({"user_id":"u","title":""})").status, 400);

  const Reply doctor = call(port, "POST", "/doctor", json_auth(), false, "");
  ASSERT_EQ(doctor.status, 200) << doctor.body;
  const auto report = nlohmann::json::parse(doctor.body, nullptr, false);
  EXPECT_EQ(report["overall"], "fail") << doctor.body;
  ASSERT_EQ(report["checks"].size(), 5u) << doctor.body;
  const auto& access = report["checks"][4];
  EXPECT_EQ(access["name"], "database_access");
  EXPECT_EQ(access["status"], "fail") << doctor.body;
  EXPECT_NE(access["message"].get<std::string>().find(db), std::string::npos) << doctor.body;
}

}  // namespace
