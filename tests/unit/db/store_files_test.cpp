// Each store's file: its own rule over the whole document, then the daemon's
// database; one table of documents against every store.
#include "db/store_files.h"

#include <gtest/gtest.h>

#include <map>

namespace qm::db {
namespace {

using nlohmann::json;

// Runs a table of configuration documents through four ways of asking for a store's file and
// expects them to agree. A resolved set, a single lookup and a named set completed with the
// daemon's path must give the same file, while the configured lookup gives nothing where the
// daemon's database would step in. A second test reduces a resolved set to its distinct files.
constexpr const char* kDaemon = "/d/daemon.db";

json tools(json entries) { return json{{"tools", std::move(entries)}}; }
// Takes a json value rather than a string, so a case can also put a number or null where a path
// belongs.
json path(json value) { return json{{"sqlite_path", std::move(value)}}; }

// The stores whose file is not the daemon's in each case; every other store is there.
struct Case {
  const char* what;
  json document;
  std::map<Store, std::string> files;
};

TEST(StoreFiles, EachStoreFollowsItsOwnRuleThenTheDaemonDatabase) {
  // In the case of unusable paths, the blank contacts path and the number for dealflow are passed
  // over, so both take the to-do file /t.db. The null tasks path has no such fallback and ends at
  // the daemon's database, which is why Tasks is absent from that case's map.
  const std::vector<Case> cases{
      {"no document", nullptr, {}},
      {"no tools", json::object(), {}},
      {"tools not an object", tools(json::array()), {}},
      {"own paths, trimmed",
       tools({{"todo", path(" /t.db ")},
              {"reminders", path("/r.db")},
              {"tasks", path("/k.db")},
              {"wakeup", path("/w.db")},
              {"planning", path("/p.db")},
              {"agent_jobs", path("/j.db")},
              {"contacts", path("/c.db")},
              {"dealflow", path("/deal.db")},
              {"finance", path("/f.db")},
              {"capacity", path("/cap.db")}}),
       {{Store::Todo, "/t.db"},
        {Store::Reminders, "/r.db"},
        {Store::Tasks, "/k.db"},
        {Store::Wakeup, "/w.db"},
        {Store::Plans, "/p.db"},
        {Store::AgentJobs, "/j.db"},
        {Store::Contacts, "/c.db"},
        {Store::Deals, "/deal.db"},
        {Store::Finance, "/f.db"},
        {Store::Capacity, "/cap.db"}}},
      {"only the to-do path: contacts and deals follow it",
       tools({{"todo", path("/t.db")}}),
       {{Store::Todo, "/t.db"}, {Store::Contacts, "/t.db"}, {Store::Deals, "/t.db"}}},
      {"only the finance path: contacts and deals follow it, to-dos do not",
       tools({{"finance", path("/f.db")}}),
       {{Store::Finance, "/f.db"}, {Store::Contacts, "/f.db"}, {Store::Deals, "/f.db"}}},
      {"the to-do path comes before the finance path",
       tools({{"finance", path("/f.db")}, {"todo", path("/t.db")}}),
       {{Store::Finance, "/f.db"}, {Store::Todo, "/t.db"}, {Store::Contacts, "/t.db"}, {Store::Deals, "/t.db"}}},
      {"unusable own paths fall through: blank, a number, null",
       tools({{"contacts", path("   ")}, {"dealflow", path(5)}, {"todo", path("/t.db")}, {"tasks", path(nullptr)}}),
       {{Store::Todo, "/t.db"}, {Store::Contacts, "/t.db"}, {Store::Deals, "/t.db"}}},
      {"an entry that is no object counts as none",
       tools({{"contacts", "/c.db"}, {"finance", path("/f.db")}}),
       {{Store::Finance, "/f.db"}, {Store::Contacts, "/f.db"}, {Store::Deals, "/f.db"}}},
      {"reminders fall back to the memory file",
       json{{"memory", path(" /m.db ")}, {"tools", json::object()}},
       {{Store::Reminders, "/m.db"}}},
      {"the reminders' own path wins over memory's",
       json{{"memory", path("/m.db")}, {"tools", {{"reminders", path("/r.db")}}}},
       {{Store::Reminders, "/r.db"}}},
      {"no other store takes the memory file, nor a top-level agent_jobs entry",
       json{{"memory", path("/m.db")}, {"agent_jobs", path("/j.db")}},
       {{Store::Reminders, "/m.db"}}},
      {"the inbox statuses have no setting",
       tools({{"inbox", path("/i.db")}}),
       {}},
  };
  for (const auto& c : cases) {
    const StoreFiles files = store_files(c.document, kDaemon);
    for (const auto& [store, name] : all_stores()) {
      // A store missing from the map is expected at kDaemon, so a store newly added to
      // all_stores() is checked in every case without touching the table.
      const auto it = c.files.find(store);
      const std::string want = it == c.files.end() ? kDaemon : it->second;
      EXPECT_EQ(files.of(store), want) << c.what << ": " << name;
      EXPECT_EQ(store_file(store, c.document, kDaemon), want) << c.what << ": " << name;
      EXPECT_EQ(with_daemon_db(named_store_files(c.document), store, kDaemon), want) << c.what << ": " << name;
      // Here the fallback must stay visible as nullopt; returning kDaemon would hide that the
      // document names no file.
      EXPECT_EQ(configured_store_file(store, c.document),
                it == c.files.end() ? std::nullopt : std::optional<std::string>(it->second))
          << c.what << ": " << name;
    }
  }
}

TEST(StoreFiles, DistinctFilesCompareSpellingsAndKeepTheTableOrder) {
  const StoreFiles files = store_files(
      tools({{"todo", path("/x/t.db")}, {"tasks", path("/x/./t.db")}, {"finance", path("/x/f.db")}}), kDaemon);
  // Tasks spells the to-do file as /x/./t.db and so adds no second entry; the first spelling
  // stays. The daemon's file is listed once, between the two, though several stores share it.
  EXPECT_EQ(distinct_files(files), (std::vector<std::string>{"/x/t.db", kDaemon, "/x/f.db"}));
  EXPECT_TRUE(same_file("/x/t.db", "/x/./t.db"));
  EXPECT_FALSE(same_file("/x/t.db", "/x/f.db"));
}

}  // namespace
}  // namespace qm::db
