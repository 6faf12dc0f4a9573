// The index on disk: writes keyed by doc_id, the per-user query with its
// filters, paging, facets and exact totals, and the messages of its failures.
#include "search/index_manager.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>

#include "search_env.h"
#include "support/index_damage.h"
#include "support/temp_dir.h"

namespace qm::search {
namespace {

// Builds a document whose keys and times follow from the id: doc("contact", "u", 7, ...) gives
// doc_id "contact:u:7", origin_ref "contact:7", created_at 107 and updated_at 207. Tests below
// rely on these numbers.
SearchDocument doc(std::string kind, std::string user, int id, std::string title) {
  SearchDocument d;
  // This must come before user is moved from on the next line, or the owner part of the key could
  // be lost.
  d.doc_id = kind + ":" + user + ":" + std::to_string(id);
  d.user_id = std::move(user);
  d.entity_type = kind;
  d.title = std::move(title);
  d.created_at = 100 + id;
  d.updated_at = 200 + id;
  d.origin_ref = kind + ":" + std::to_string(id);
  d.raw_id = id;
  return d;
}

UnifiedSearchQuery query(std::string user, std::string text, std::uint64_t limit = 25) {
  UnifiedSearchQuery q;
  q.user_id = std::move(user);
  q.query = std::move(text);
  q.limit = limit;
  return q;
}

std::vector<std::string> ids(const UnifiedSearchResponse& r) {
  std::vector<std::string> out;
  for (const auto& h : r.hits) out.push_back(h.doc_id);
  std::sort(out.begin(), out.end());
  return out;
}

class Index : public ::testing::Test {
 protected:
  void SetUp() override { index = IndexManager::open_or_create(tmp.path() / "search" / "xapian").value(); }
  // Members are destroyed in reverse order, so with tmp declared first the manager closes while
  // its directory is still there. Swapping the two would break that.
  test::TempDir tmp;
  std::shared_ptr<IndexManager> index;
};

// The index goes into search/xapian under the database's parent directory. A bare file name, an
// empty path and "/" all fall back to the current directory.
TEST(IndexDir, SitsBesideTheDatabase) {
  EXPECT_EQ(default_index_dir_from_db_path("/a/b/app.db"), std::filesystem::path("/a/b/search/xapian"));
  EXPECT_EQ(default_index_dir_from_db_path("app.db"), std::filesystem::path("./search/xapian"));
  EXPECT_EQ(default_index_dir_from_db_path(""), std::filesystem::path("./search/xapian"));
  EXPECT_EQ(default_index_dir_from_db_path("/"), std::filesystem::path("./search/xapian"));
}

TEST(IndexOpen, CreatesOwnerOnlyAndKeepsDocumentsAcrossReopen) {
  test::TempDir tmp;
  const auto dir = tmp.path() / "deep" / "search" / "xapian";
  {
    // The inner block ends the first manager before the reopen below; two managers on one
    // directory at once would make the second open fail.
    auto index = IndexManager::open_or_create(dir).value();
    EXPECT_EQ(index->stats().num_docs, 0u);
    ASSERT_TRUE(index->upsert_document(doc("todo", "u", 1, "Renew passport")).ok());
  }
  auto again = IndexManager::open_or_create(dir);
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_EQ((*again)->stats().num_docs, 1u);
  EXPECT_EQ((*again)->stats().index_path, dir.string());
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask keeps the nine permission bits, and 0700 leaves access to the owner alone. The parent
  // directory, which the manager also had to create, is held to the same mode.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(dir.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    if (S_ISREG(st.st_mode)) {
      // For plain files the check is that group and others have no bits; what the owner may do is
      // left open.
      EXPECT_EQ(st.st_mode & 0077, 0u) << e.path();
    }
  }
}

// Commits are not synced: a killed process leaves them to the kernel, which
// keeps them, so the index opens as it was; after a restart of the system
// they may be torn, so the index starts empty (the start-up re-index fills
// it). A manager that closes syncs and leaves no marker.
TEST(IndexOpen, UnsyncedCommitsStandAfterAKillButNotAfterARestartOfTheSystem) {
  test::TempDir tmp;
  const auto dir = tmp.path() / "search" / "xapian";
  // The marker is a file named "unsynced" inside the index directory; the helper takes the
  // directory because three different copies are inspected.
  const auto marker = [](const std::filesystem::path& d) { return d / "unsynced"; };
  {
    auto index = IndexManager::open_or_create(dir).value();
    ASSERT_TRUE(index->upsert_document(doc("todo", "u", 1, "Renew passport")).ok());
    ASSERT_TRUE(std::filesystem::exists(marker(dir)));
    // The files as a process killed now would leave them.
    std::filesystem::copy(dir, tmp.path() / "killed");
    // Both copies are taken while the manager is open, so they carry the marker along with the
    // committed document. They differ only through the overwritten marker below.
    std::filesystem::copy(dir, tmp.path() / "rebooted");
  }
  EXPECT_FALSE(std::filesystem::exists(marker(dir)));
  // Replacing the marker's content makes this copy look as if it was left by an earlier run of the
  // system. The "killed" copy keeps the content written under the present one, which is why it
  // still opens with its document.
  std::ofstream(marker(tmp.path() / "rebooted")) << "another-boot\n";
  struct Case {
    const char* name;
    std::uint64_t docs;
  } cases[] = {{"xapian", 1}, {"killed", 1}, {"rebooted", 0}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // tc.name is a char pointer, so one side is made a std::string to compare text instead of
    // addresses. "xapian" stands for the cleanly closed original.
    const auto at = tc.name == std::string("xapian") ? dir : tmp.path() / tc.name;
    auto index = IndexManager::open_or_create(at);
    ASSERT_TRUE(index.ok()) << index.error().display();
    EXPECT_EQ((*index)->stats().num_docs, tc.docs);
    ASSERT_TRUE((*index)->upsert_document(doc("todo", "u", 2, "after")).ok());
    // An explicit sync removes the marker while the manager is still open; closing is not the only
    // way to get rid of it.
    ASSERT_TRUE((*index)->sync_to_disk().ok());
    EXPECT_FALSE(std::filesystem::exists(marker(at)));
    EXPECT_EQ((*index)->stats().num_docs, tc.docs + 1);
  }
}

// The plain file "search" sits where the parent directory has to be, so setup fails before an
// index is opened, and the message names that step.
TEST(IndexOpen, AFileInTheWayFailsWithTheDirectoryStep) {
  test::TempDir tmp;
  std::ofstream(tmp.path() / "search") << "x";
  auto index = IndexManager::open_or_create(tmp.path() / "search" / "xapian");
  ASSERT_FALSE(index.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // message comes from the system and is not fixed here.
  EXPECT_EQ(index.error().message().rfind("search create dir failed: ", 0), 0u) << index.error().message();
}

// An index that cannot be opened is set aside beside itself, never over an
// earlier archive, and a fresh empty one takes its place for good.
TEST(IndexOpen, ADamagedIndexIsSetAsideForAFreshOne) {
  namespace fs = std::filesystem;
  for (const auto& tc : test::index_damages()) {
    SCOPED_TRACE(tc.name);
    // Each kind of damage gets its own directory, so archives left by one case cannot add to the
    // count of another.
    test::TempDir tmp;
    const fs::path dir = tmp.path() / "search" / "xapian";
    {
      auto index = IndexManager::open_or_create(dir).value();
      ASSERT_TRUE(index->upsert_documents({doc("todo", "u", 1, "one"), doc("todo", "u", 2, "two")}).ok());
    }
    tc.damage(dir);
    // open_or_create reports the damage and leaves it at that; replacing the index is the job of
    // open_or_recover below.
    ASSERT_FALSE(IndexManager::open_or_create(dir).ok());
    // Where the archive lands and what it is called depend on the damage: the thing moved aside
    // may be the index directory or something above it.
    const fs::path beside = test::archive_dir(tc, dir);
    const std::string prefix = std::string(tc.moved) + ".recovery-";
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Files are planted under the names for the present second and the next, so a recovery that
    // takes its name from the clock runs into one of them and has to pick another.
    for (auto sec : {now, now + 1}) std::ofstream(beside / (prefix + std::to_string(sec) + ".bak")) << "earlier";
    {
      auto index = IndexManager::open_or_recover(dir);
      ASSERT_TRUE(index.ok()) << index.error().display();
      EXPECT_EQ((*index)->stats().num_docs, 0u);
      ASSERT_TRUE((*index)->upsert_document(doc("todo", "u", 3, "three")).ok());
    }
    const auto archives = test::names_starting(beside, prefix);
    // Two planted files plus the one new archive. Two would mean that a planted one was replaced
    // or that nothing was set aside.
    ASSERT_EQ(archives.size(), 3u);
    for (auto sec : {now, now + 1}) {
      std::ifstream in(beside / (prefix + std::to_string(sec) + ".bak"));
      std::string text;
      std::getline(in, text);
      EXPECT_EQ(text, "earlier");
    }
    // The plain open works again and finds the single document written after recovery, so the
    // fresh index sits at the original path and the two old documents did not come back.
    auto again = IndexManager::open_or_create(dir);
    ASSERT_TRUE(again.ok()) << again.error().display();
    EXPECT_EQ((*again)->stats().num_docs, 1u);
  }
}

// Another writer on the index is no damage: the index stays where it is.
TEST(IndexOpen, AnIndexAnotherWriterHoldsIsNeverSetAside) {
  test::TempDir tmp;
  const auto dir = tmp.path() / "search" / "xapian";
  auto holder = IndexManager::open_or_create(dir).value();
  ASSERT_TRUE(holder->upsert_document(doc("todo", "u", 1, "kept")).ok());
  // The holder is still open here, so even the recovering open has to fail with the open error
  // instead of moving a healthy index away.
  auto second = IndexManager::open_or_recover(dir);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message().rfind("search open index failed: ", 0), 0u) << second.error().message();
  EXPECT_TRUE(test::names_starting(dir.parent_path(), "xapian.recovery-").empty());
  // The first manager must be unharmed by the refused attempt: it still writes and counts both
  // documents.
  ASSERT_TRUE(holder->upsert_document(doc("todo", "u", 2, "still writing")).ok());
  EXPECT_EQ(holder->stats().num_docs, 2u);
}

TEST_F(Index, UpsertReplacesByDocIdAndDeletesAreExact) {
  ASSERT_TRUE(index->upsert_document(doc("todo", "u", 1, "first")).ok());
  ASSERT_TRUE(index->upsert_document(doc("todo", "u", 1, "second")).ok());
  EXPECT_EQ(index->stats().num_docs, 1u);
  auto r = index->unified_search(query("u", "")).value();
  ASSERT_EQ(r.hits.size(), 1u);
  EXPECT_EQ(r.hits[0].title, "second");

  // Two of one doc_id in a list: the later stays.
  ASSERT_TRUE(index->upsert_documents({doc("deal", "u", 2, "early"), doc("deal", "u", 2, "late")}).ok());
  r = index->unified_search(query("u", "late")).value();
  EXPECT_EQ(r.total, 1u);
  EXPECT_EQ(index->stats().num_docs, 2u);
  // An empty list is a successful write of nothing.
  ASSERT_TRUE(index->upsert_documents({}).ok());

  // Deleting a doc_id that is not in the index succeeds as well, so callers need not check for it
  // first.
  ASSERT_TRUE(index->delete_document("todo:u:999").ok());
  ASSERT_TRUE(index->upsert_document(doc("todo", " u", 3, "spaced owner")).ok());
  ASSERT_TRUE(index->upsert_document(doc("todo", "U", 4, "other case")).ok());
  ASSERT_TRUE(index->delete_user_documents("u").ok());
  EXPECT_EQ(index->stats().num_docs, 2u) << "only the exact user id goes";
  ASSERT_TRUE(index->delete_document("todo: u:3").ok());
  EXPECT_EQ(index->stats().num_docs, 1u);
}

TEST_F(Index, FieldsComeBackAsStoredAndAbsentOnesAsNone) {
  SearchDocument d = doc("contact", "u", 7, "Ada Lovelace");
  d.subtitle = "";
  d.owner = "mira";
  d.status = "open";
  ASSERT_TRUE(index->upsert_document(d).ok());
  // The second document sets no optional field and has a blank title, to show that absence
  // survives storage and does not turn into a blank value.
  SearchDocument bare = doc("plan", "u", 8, "");
  ASSERT_TRUE(index->upsert_document(bare).ok());
  auto r = index->unified_search(query("u", "Ada")).value();
  ASSERT_EQ(r.hits.size(), 1u);
  const auto& h = r.hits[0];
  EXPECT_EQ(h.doc_id, "contact:u:7");
  EXPECT_EQ(h.entity_type, "contact");
  EXPECT_EQ(h.subtitle, std::optional<std::string>(""));
  EXPECT_EQ(h.owner, std::optional<std::string>("mira"));
  EXPECT_EQ(h.updated_at, 207);
  EXPECT_EQ(h.created_at, 107);
  EXPECT_EQ(h.raw_id, 7);
  ASSERT_TRUE(h.score.has_value());
  // ordered_json keeps insertion order, so the key list below pins down both which fields are
  // written and their order. Plain json would sort the keys and hide a change of order.
  const auto json = qm::record_json<nlohmann::ordered_json>(r.hits[0]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"score", "doc_id", "user_id", "entity_type", "title", "subtitle", "status",
                                            "owner", "updated_at", "created_at", "raw_id"}));
  auto all = index->unified_search(query("u", "", 10)).value();
  for (const auto& hit : all.hits)
    if (hit.doc_id == "plan:u:8") {
      EXPECT_EQ(hit.title, "");
      EXPECT_FALSE(hit.subtitle.has_value());
      EXPECT_FALSE(hit.status.has_value());
    }
}

// Words are matched two ways: against lower-cased words of title, subtitle and body, and against
// whole, case-sensitive values of status, tags and kind. A document is a hit if either way
// succeeds.
TEST_F(Index, WordsMatchTokenizedFieldsLowerCasedAndExactFieldsWhole) {
  SearchDocument a = doc("deal", "u", 1, "Quarterly renewal");
  a.status = "open";
  a.body = "Signed by the CFO";
  // The padded tag is stored with its spaces, so the bare word "spaced" does not reach it; tags
  // are not split into words.
  a.tags = {"qualified", "  spaced  ", " "};
  SearchDocument b = doc("todo", "u", 2, "Open the window");
  SearchDocument c = doc("todo", "u", 3, "Unrelated");
  c.subtitle = "Renewal paperwork";
  // This one has the same title as the first deal but another owner. It would show up under
  // "renewal" if the user filter were lost.
  SearchDocument other = doc("deal", "someone-else", 4, "Quarterly renewal");
  ASSERT_TRUE(index->upsert_documents({a, b, c, other}).ok());

  struct Case {
    const char* text;
    std::vector<std::string> expect;
  } cases[] = {
      {"renewal", {"deal:u:1", "todo:u:3"}},          // title and subtitle
      {"RENEWAL", {"deal:u:1", "todo:u:3"}},          // lower-cased words
      {"cfo", {"deal:u:1"}},                          // body
      {"open", {"deal:u:1", "todo:u:2"}},             // the status, and a title word
      {"Open", {"todo:u:2"}},                         // not the status: case matters there
      {"qualified", {"deal:u:1"}},                    // a tag
      {"spaced", {}},                                 // a tag with its spaces is kept whole
      {"deal", {"deal:u:1"}},                         // entity_type
      {"window cfo", {"deal:u:1", "todo:u:2"}},       // OR between words
      {"nothing-here", {}},
  };
  for (const auto& tc : cases) {
    auto r = index->unified_search(query("u", tc.text));
    ASSERT_TRUE(r.ok()) << tc.text << ": " << r.error().display();
    EXPECT_EQ(ids(*r), tc.expect) << tc.text;
    // Checked on each hit as well as through the ids, so a wrong owner in the returned fields is
    // noticed too.
    for (const auto& h : r->hits) EXPECT_EQ(h.user_id, "u");
  }
}

TEST_F(Index, LimitOffsetTotalsFacetsAndKindFilter) {
  std::vector<SearchDocument> docs;
  for (int i = 1; i <= 30; ++i) docs.push_back(doc("deal", "u", i, "Deal number " + std::to_string(i)));
  for (int i = 31; i <= 35; ++i) docs.push_back(doc("todo", "u", i, "Task number " + std::to_string(i)));
  ASSERT_TRUE(index->upsert_documents(docs).ok());

  // Total counts the matches before paging, while facets count the hits on the page: limit 10 on
  // 30 deals gives total 30 but {"deal", 10}. A limit of 0 yields one hit. Kinds are trimmed and
  // lower-cased, and a list holding only blanks filters nothing.
  struct Case {
    std::uint64_t limit, offset;
    std::vector<std::string> kinds;
    std::uint64_t total, hits;
    std::map<std::string, std::uint64_t> facets;
  } cases[] = {
      {10, 0, {" DEAL ", ""}, 30, 10, {{"deal", 10}}},
      {0, 0, {}, 35, 1, {}},
      {1000, 0, {}, 35, 35, {{"deal", 30}, {"todo", 5}}},
      {25, 35, {}, 35, 0, {}},
      {25, 100, {"todo"}, 5, 0, {}},
      {25, 0, {" ", ""}, 35, 25, {}},
  };
  for (const auto& tc : cases) {
    auto q = query("u", "number", tc.limit);
    q.offset = tc.offset;
    q.entity_types = tc.kinds;
    auto r = index->unified_search(q).value();
    EXPECT_EQ(r.total, tc.total) << tc.limit << "/" << tc.offset;
    EXPECT_EQ(r.hits.size(), tc.hits) << tc.limit << "/" << tc.offset;
    // An empty map in the table means "not checked", as in the row with one hit, where the kind of
    // that hit depends on ranking.
    if (!tc.facets.empty()) {
      EXPECT_EQ(r.facets, tc.facets);
    }
    // A page past the end, such as offset 35 of 35, has no facets although its total stays at 35.
    if (tc.hits == 0) {
      EXPECT_TRUE(r.facets.empty());
    }
  }
}

TEST_F(Index, UserIdIsTrimmedAndMustNotBeBlank) {
  ASSERT_TRUE(index->upsert_document(doc("todo", "u", 1, "x")).ok());
  // The query's user id is trimmed before matching, so the padded form finds the document stored
  // under "u".
  EXPECT_EQ(index->unified_search(query("  u  ", "")).value().total, 1u);
  auto blank = index->unified_search(query("   ", "x"));
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().display(), "runtime error: unified search requires non-empty user_id");
}

// Xapian caps the length of a term at 245 bytes, and these user ids have 400. They differ in the
// last character alone, so simply cutting them off would merge two users.
TEST_F(Index, LongExactValuesStayExactAndDistinct) {
  const std::string long_user(400, 'a');
  std::string long_user2 = long_user;
  long_user2.back() = 'b';
  ASSERT_TRUE(index->upsert_document(doc("todo", long_user, 1, "alpha")).ok());
  ASSERT_TRUE(index->upsert_document(doc("todo", long_user2, 1, "alpha")).ok());
  ASSERT_TRUE(index->upsert_document(doc("todo", long_user, 1, "beta")).ok());  // same long doc_id: replaced
  EXPECT_EQ(index->stats().num_docs, 2u);
  auto r = index->unified_search(query(long_user, "")).value();
  ASSERT_EQ(r.total, 1u);
  EXPECT_EQ(r.hits[0].title, "beta");
  // Deleting one long user must leave the other's document, which fails if both ids end up as the
  // same term.
  ASSERT_TRUE(index->delete_user_documents(long_user2).ok());
  EXPECT_EQ(index->stats().num_docs, 1u);
  EXPECT_NE(exact_term("user_id", long_user), exact_term("user_id", long_user2));
  // The bound is on the finished term, so anything added for the field name has to fit into the
  // 245 bytes too.
  EXPECT_LE(exact_term("user_id", long_user).size(), 245u);
}

TEST_F(Index, ReplacingAUserIsAllOrNothing) {
  ASSERT_TRUE(index->upsert_documents({doc("todo", "u", 1, "old one"), doc("todo", "u", 2, "old two"),
                                       doc("todo", "v", 3, "other user")})
                  .ok());
  // A failing read midway leaves the old documents as they were.
  int calls = 0;
  // The callback delivers documents in batches and is called again until it returns an empty one.
  // Here the first batch is good and the second call fails, so there is already something to undo
  // when the error arrives.
  auto failed = index->replace_user_documents("u", [&]() -> Result<std::vector<SearchDocument>> {
    if (++calls == 1) return std::vector<SearchDocument>{doc("todo", "u", 9, "new")};
    return Error::runtime("disk gone");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "disk gone");
  // Both old documents still answer, so neither the removal nor the first batch became visible.
  EXPECT_EQ(index->unified_search(query("u", "old")).value().total, 2u);

  // The callback captures the counter by reference; without the reset it would never hand out its
  // first batch.
  calls = 0;
  auto done = index->replace_user_documents("u", [&]() -> Result<std::vector<SearchDocument>> {
    if (++calls == 1) return std::vector<SearchDocument>{doc("todo", "u", 9, "new")};
    return std::vector<SearchDocument>{};
  });
  ASSERT_TRUE(done.ok()) << done.error().display();
  // The result is the number of documents put in, 1, not the two that were removed.
  EXPECT_EQ(*done, 1u);
  EXPECT_EQ(ids(index->unified_search(query("u", "")).value()), (std::vector<std::string>{"todo:u:9"}));
  EXPECT_EQ(index->unified_search(query("v", "")).value().total, 1u);
}

TEST_F(Index, RecordUpdatesAreKeyedByOriginRef) {
  ASSERT_TRUE(index->upsert_document(doc("todo", "u", 1, "before")).ok());
  ASSERT_TRUE(index->apply_record_updates({{"todo:1", doc("todo", "u", 1, "after")}, {"todo:2", std::nullopt}}).ok());
  EXPECT_EQ(index->unified_search(query("u", "after")).value().total, 1u);
  EXPECT_EQ(index->unified_search(query("u", "before")).value().total, 0u);
  ASSERT_TRUE(index->apply_record_updates({{"todo:1", std::nullopt}}).ok());
  EXPECT_EQ(index->stats().num_docs, 0u);
}

TEST_F(Index, AFailedCommitWritesNothingAndTheNextWriteSucceeds) {
  ASSERT_TRUE(index->upsert_document(doc("todo", "u", 1, "kept")).ok());
  {
    // Commits on this path fail for as long as the block object lives, so the closing brace
    // matters: the write after it is expected to succeed.
    const test::CommitBlock block(index->path());
    const auto failed = index->upsert_document(doc("todo", "u", 3, "lost"));
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().message().find("commit"), std::string::npos) << failed.error().message();
    // Searches keep answering from the last commit.
    EXPECT_EQ(ids(index->unified_search(query("u", "")).value()), (std::vector<std::string>{"todo:u:1"}));
  }
  ASSERT_TRUE(index->upsert_document(doc("todo", "u", 4, "after")).ok());
  EXPECT_EQ(ids(index->unified_search(query("u", "")).value()), (std::vector<std::string>{"todo:u:1", "todo:u:4"}));
  // An empty first batch is a valid replacement: it removes everything the user had and reports 0
  // documents written.
  EXPECT_EQ(index->replace_user_documents("u", [] { return Result<std::vector<SearchDocument>>(std::vector<SearchDocument>{}); })
                .value(),
            0u);
  EXPECT_EQ(index->stats().num_docs, 0u);
}

// Record updates wait in the writer for the next commit: a search of a user
// they touch makes it, and so does any other write. When that commit cannot
// be written, the owners of everything it lost (the record's old owner too)
// are handed on, none of it is half-applied, and the next commit works.
TEST_F(Index, RecordUpdatesLostByAFailedCommitNameTheirUsers) {
  struct Case {
    const char* commit_by;  // "search" or "write"
  } cases[] = {{"search"}, {"write"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.commit_by);
    ASSERT_TRUE(index->upsert_documents({doc("todo", "u", 1, "kept"), doc("todo", "w", 5, "other")}).ok());
    // The handler may run on the index's own committer thread.
    std::mutex mu;
    std::set<std::string> lost;
    // The handler captures locals of this loop pass by reference while the index outlives the
    // pass, so it has to be detached before the pass ends.
    index->set_lost_changes_handler([&](const RepairTargets& t) {
      std::lock_guard lock(mu);
      lost.insert(t.users.begin(), t.users.end());
    });
    {
      const test::CommitBlock block(index->path());
      // todo:1 moves from u to v.
      ASSERT_TRUE(index->apply_record_updates({{"todo:1", doc("todo", "v", 1, "moved")}, {"todo:2", doc("todo", "v", 2, "new")}})
                      .ok());
      // The update above succeeds under the block because it is only queued. Either branch then
      // forces the commit: a search by v, whom the update touches, or a delete for w, whom it does
      // not.
      if (std::string(tc.commit_by) == "search") {
        // The search itself does not fail when its commit does; it answers from the last commit,
        // where v has nothing.
        EXPECT_EQ(index->unified_search(query("v", "")).value().total, 0u);
      } else {
        // The delete shares its commit with the queued updates, so it reports failure to its own
        // caller.
        EXPECT_FALSE(index->delete_document("todo:w:5").ok());
      }
      {
        std::lock_guard lock(mu);
        EXPECT_EQ(lost, (std::set<std::string>{"u", "v"}));
      }
      EXPECT_EQ(ids(index->unified_search(query("u", "")).value()), (std::vector<std::string>{"todo:u:1"}));
      EXPECT_EQ(index->unified_search(query("w", "")).value().total, 1u);
    }
    ASSERT_TRUE(index->apply_record_updates({{"todo:2", doc("todo", "v", 2, "again")}}).ok());
    EXPECT_EQ(ids(index->unified_search(query("v", "")).value()), (std::vector<std::string>{"todo:v:2"}));
    index->set_lost_changes_handler(nullptr);
    ASSERT_TRUE(index->delete_user_documents("u").ok());
    ASSERT_TRUE(index->delete_user_documents("v").ok());
  }
}

// Every file of an open index overwritten: the search that meets it fails
// as an unreadable index (not the query's fault), the directory is set aside,
// everyone is handed to the lost-changes handler, and the fresh index takes
// writes and answers at once.
TEST_F(Index, AnIndexThatStopsReadingIsSetAsideAndEveryoneMarkedLost) {
  std::vector<SearchDocument> many;
  for (int i = 1; i <= 3000; ++i) many.push_back(doc("todo", "u", i, "Quince " + std::to_string(i)));
  ASSERT_TRUE(index->upsert_documents(many).ok());
  std::mutex mu;
  bool everyone = false;
  index->set_lost_changes_handler([&](const RepairTargets& t) {
    std::lock_guard lock(mu);
    // The flag is sticky: a later report that names just a few users must not clear it.
    everyone = everyone || t.everyone;
  });
  for (const auto& e : std::filesystem::directory_iterator(index->path())) {
    if (!e.is_regular_file()) continue;
    // Opening for both reading and writing does not truncate, so the bytes are overwritten in
    // place, in the very files the open manager uses, and their length stays the same.
    std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
    const std::string junk(static_cast<std::size_t>(e.file_size()), '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  auto failed = index->unified_search(query("u", "quince"));
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(is_unreadable_index(failed.error())) << failed.error().display();
  EXPECT_FALSE(is_query_error(failed.error()));
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(everyone);
  }
  EXPECT_EQ(test::names_starting(index->path().parent_path(), "xapian.recovery-").size(), 1u);
  // The same manager object goes on working: the same search that just failed now succeeds with no
  // hits, because it reads the fresh index.
  EXPECT_EQ(index->unified_search(query("u", "quince")).value().total, 0u);
  ASSERT_TRUE(index->upsert_document(doc("todo", "u", 1, "Quince again")).ok());
  EXPECT_EQ(ids(index->unified_search(query("u", "quince")).value()), (std::vector<std::string>{"todo:u:1"}));
  // The mutex and flag are locals and go out of scope before the fixture's index, so the handler
  // is removed first.
  index->set_lost_changes_handler(nullptr);
}

// The index's path replaced under an open manager (the directory, or the
// one above it, now a file): the write that meets it, and every one after,
// goes on as start-up would, into a fresh index set up where the old one was
// (which is kept beside it), with everyone handed on for re-indexing.
TEST(IndexWhileRunning, APathReplacedByAFileIsSetAsideAsAtStartUp) {
  namespace fs = std::filesystem;
  for (const auto& tc : test::index_damages()) {
    // Cases are chosen by the start of their name, so renaming one in the shared damage list can
    // silently drop it from this test.
    if (std::string_view(tc.name).rfind("a file for", 0) != 0) continue;  // paths, not files' contents
    SCOPED_TRACE(tc.name);
    test::TempDir tmp;
    const fs::path dir = tmp.path() / "search" / "xapian";
    auto index = IndexManager::open_or_create(dir).value();
    ASSERT_TRUE(index->upsert_documents({doc("todo", "u", 1, "old one"), doc("todo", "u", 2, "old two")}).ok());
    std::mutex mu;
    bool everyone = false;
    index->set_lost_changes_handler([&](const RepairTargets& t) {
      std::lock_guard lock(mu);
      everyone = everyone || t.everyone;
    });
    tc.damage(dir);
    // The first write may either hit the broken path and fail, or already land in the fresh index.
    // Both are accepted, but after a failure the repeat has to succeed.
    auto first = index->upsert_document(doc("todo", "u", 3, "new three"));
    if (!first.ok()) {
      EXPECT_TRUE(is_unreadable_index(first.error())) << first.error().display();
      ASSERT_TRUE(index->upsert_document(doc("todo", "u", 3, "new three")).ok());
    }
    ASSERT_TRUE(index->upsert_document(doc("todo", "u", 4, "new four")).ok());
    {
      std::lock_guard lock(mu);
      EXPECT_TRUE(everyone);
    }
    // Exactly one archive after several writes: the switch happens once, and later writes use the
    // new index instead of setting it aside again.
    EXPECT_EQ(test::names_starting(test::archive_dir(tc, dir), std::string(tc.moved) + ".recovery-").size(), 1u);
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(ids(index->unified_search(query("u", "new")).value()),
              (std::vector<std::string>{"todo:u:3", "todo:u:4"}));
    // The old documents stay in the archive and are not carried over; they come back only through
    // the re-indexing that the handler is told about.
    EXPECT_EQ(index->unified_search(query("u", "old")).value().total, 0u);
    index->set_lost_changes_handler(nullptr);
  }
}

// Only what the query itself brings is the caller's fault.
TEST_F(Index, QueryErrorsAreTheQuerysAlone) {
  auto blank = index->unified_search(query("  ", "x"));
  ASSERT_FALSE(blank.ok());
  EXPECT_TRUE(is_query_error(blank.error()));
  // Both errors are built from a message alone, with the same runtime kind as the blank user's
  // error, so the kind by itself cannot tell them apart.
  for (const auto& other : {Error::runtime("search execution failed: the index does not read: x"),
                            Error::runtime("search reader reload failed: Too many open files")}) {
    EXPECT_FALSE(is_query_error(other)) << other.message();
  }
}

// One user owning most of the index and one owning a few documents: every
// total equals the count of matching documents, whichever way it is found
// (term statistics, posting lists, or the match itself).
TEST_F(Index, TotalsAreExactWhateverTheQuery) {
  const char* kWords[] = {"alpha", "beta", "gamma", "delta"};
  const char* kKinds[] = {"contact", "deal", "todo"};
  std::vector<SearchDocument> docs;
  for (int i = 0; i < 400; ++i) {
    const std::string user = i % 10 == 0 ? "small" : "big";
    SearchDocument d = doc(kKinds[i % 3], user, i, std::string(kWords[i % 4]) + " " + kWords[(i / 4) % 4]);
    if (i % 7 == 0) d.body = "gamma notes";
    d.status = i % 2 ? "open" : "closed";
    docs.push_back(std::move(d));
  }
  ASSERT_TRUE(index->upsert_documents(docs).ok());
  // A plain model of the search to count against. Substring search is enough because none of the
  // words used is contained in another, and status is compared whole.
  const auto has = [](const SearchDocument& d, const std::string& w) {
    return d.title.find(w) != std::string::npos || (d.body && d.body->find(w) != std::string::npos) || d.status == w;
  };
  // Each query is paired with a predicate that says the same thing without the index. Covered are
  // no text, one word, OR, AND, exclusion, a phrase whose order matters, and no match; the kind
  // list with " Deal " and "deal" must not count deals twice.
  struct Case {
    std::string text;
    std::vector<std::string> kinds;
    std::function<bool(const SearchDocument&)> matches;
  } cases[] = {
      {"", {}, [](const SearchDocument&) { return true; }},
      {"", {" Deal ", "deal", "todo", "nothing"}, [](const SearchDocument& d) { return d.entity_type != "contact"; }},
      {"alpha", {}, [&](const SearchDocument& d) { return has(d, "alpha"); }},
      {"alpha gamma", {"contact"},
       [&](const SearchDocument& d) { return d.entity_type == "contact" && (has(d, "alpha") || has(d, "gamma")); }},
      {"open beta", {}, [&](const SearchDocument& d) { return has(d, "open") || has(d, "beta"); }},
      {"alpha AND beta", {}, [&](const SearchDocument& d) { return has(d, "alpha") && has(d, "beta"); }},
      {"alpha -gamma", {}, [&](const SearchDocument& d) { return has(d, "alpha") && !has(d, "gamma"); }},
      {"\"beta alpha\"", {}, [](const SearchDocument& d) { return d.title == "beta alpha"; }},
      {"missing", {}, [](const SearchDocument&) { return false; }},
  };
  const auto check = [&](std::vector<std::string> users) {
    for (const auto& tc : cases) {
      for (const auto& user : users) {
        SCOPED_TRACE(tc.text + " / " + user);
        std::uint64_t expected = 0;
        for (const auto& d : docs) expected += d.user_id == user && tc.matches(d) ? 1 : 0;
        // Offset 1000 lies beyond the 400 documents, so the page is empty there and the total has
        // to be right without any hit to lean on.
        for (std::uint64_t offset : {0, 7, 1000}) {
          auto q = query(user, tc.text, 5);
          q.entity_types = tc.kinds;
          q.offset = offset;
          const auto r = index->unified_search(q).value();
          EXPECT_EQ(r.total, expected) << "offset " << offset;
          // The comparison guards an unsigned subtraction, which would wrap around when the offset
          // passes the end. With 9 matches and offset 7 it gives 2 hits; with offset 1000 it gives
          // 0.
          EXPECT_EQ(r.hits.size(), std::min<std::uint64_t>(5, expected > offset ? expected - offset : 0));
        }
      }
    }
  };
  check({"big", "small"});
  // The big user alone in the index.
  ASSERT_TRUE(index->delete_user_documents("small").ok());
  // docs still lists the removed user's records, but the expected count filters by user, so the
  // same numbers for "big" must hold now that it owns the whole index.
  check({"big"});
}

}  // namespace
}  // namespace qm::search
