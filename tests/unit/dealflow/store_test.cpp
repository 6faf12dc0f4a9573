// The deal store's bootstrap, creation, update, stage moves, cloning and lists.
#include "dealflow/store.h"

#include <gtest/gtest.h>

#include "support/record_text.h"
#include "db/pool.h"
#include "db/sqlcipher.h"
#include "dealflow/store_rows.h"
#include "dealflow_env.h"

namespace qm::dealflow {
namespace {

using test::deal_store;
using test::exec_sql;
using test::expect_runtime_error;
using test::ok;
using test::query_int;
using test::test_user;

// These tests drive the deal store through its public calls and check the returned deals, the
// exact error texts and, where a row must or must not exist, raw SQL counts. Most share the store
// behind deal_store() and keep apart by working under a user of their own, so their counts filter
// on that user. Tests that need an old schema or extreme ids open separate files. Time is not
// waited for: age() moves a row's last change back in SQL, and close dates are set relative to
// now_ts().
constexpr std::int64_t kDay = 86400;

// Because create_deal hands back an open deal of the same user and title, a test that wants
// separate rows must give each call its own title.
Deal make(const std::string& user, const std::string& title, DealFields f = {}) {
  return ok(deal_store().create_deal(user, title, f));
}

// Leaving close out keeps the field unset, while an explicit 0 is passed on to the store as a
// value; both forms are tested.
DealFields with_stage(std::string stage, std::optional<std::int64_t> close = std::nullopt) {
  DealFields f;
  f.stage = std::move(stage);
  f.expected_close_at = close;
  return f;
}

// Puts a deal's last change `seconds` into the past.
void age(std::int32_t id, std::int64_t seconds) {
  // The shift is relative, so repeated calls add up. Writing past the store also means no stage
  // promotion or other update rule runs on the row.
  exec_sql(deal_store(), "UPDATE deals SET updated_at = updated_at - " + std::to_string(seconds) +
                             " WHERE id = " + std::to_string(id));
}

TEST(DealStoreBootstrap, OldFilesGetTheMissingColumnsTablesAndTheOnePrimaryRule) {
  // A file of its own is needed, since the old schema must be in place before the store first
  // opens it.
  const std::string path = test::dealflow_env().db_path("legacy.db");
  ASSERT_TRUE(db::ensure_parent_dir(path).ok());
  {
    // The inner scope ends this raw connection before the store opens the same file.
    auto conn = db::open_sqlcipher_connection_sync(path);
    ASSERT_TRUE(conn.ok()) << conn.error().display();
    // This schema has no owner or story_points column and no deal_notes table. Once trimmed and
    // lower-cased, contacts 10 and 11 are both primary for deal 1, which breaks the rule of one
    // primary per deal.
    ASSERT_TRUE(conn->exec("CREATE TABLE deals (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT NULL, "
                           "title TEXT NOT NULL, account_name TEXT, stage TEXT NOT NULL, value_cents BIGINT, "
                           "confidence_bps INTEGER, expected_close_at INTEGER, risk_level TEXT, notes TEXT, "
                           "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, closed_won_at INTEGER, "
                           "closed_lost_at INTEGER);"
                           "INSERT INTO deals (user_id, title, stage, created_at, updated_at) VALUES ('u', 'old', 'lead', 1, 1);"
                           "CREATE TABLE deal_contact_roles (id INTEGER PRIMARY KEY AUTOINCREMENT, deal_id INTEGER NOT NULL, "
                           "contact_id INTEGER NOT NULL, role TEXT NOT NULL, created_at INTEGER NOT NULL);"
                           "INSERT INTO deal_contact_roles (deal_id, contact_id, role, created_at) VALUES "
                           "(1, 10, 'Primary', 1), (1, 11, ' PRIMARY ', 2), (1, 12, 'Participant ', 3);")
                    .ok());
  }
  const auto store = DealflowStore::open(path);
  ASSERT_TRUE(store.ok()) << store.error().display();
  // A row written before the columns existed must still read, with the added ones unset.
  const Deal old = ok(store->get_deal(1));
  EXPECT_EQ(old.owner, std::nullopt);
  EXPECT_EQ(old.story_points, std::nullopt);
  const auto roles = ok(store->list_deal_contacts(1));
  ASSERT_EQ(roles.size(), 2u);  // the older primary is gone, the rest trimmed and lower-cased
  EXPECT_EQ(roles[0].contact_id, 11);
  EXPECT_EQ(roles[0].role, "primary");
  EXPECT_EQ(roles[1].role, "participant");
  // The count would fail on a missing table, so 0 also proves that the table was made.
  EXPECT_EQ(query_int(*store, "SELECT COUNT(*) FROM deal_notes"), 0);
  // A second opening changes nothing.
  ASSERT_TRUE(DealflowStore::open(path).ok());
  EXPECT_EQ(ok(store->list_deal_contacts(1)), roles);

  // The lists got the indexes of their order: each walks one, sorting nothing.
  const struct {
    // Each entry pairs the two inputs of list_page_sql with the index its query should walk.
    bool by_stage;
    std::string lifecycle;
    std::string index;
  } lists[] = {{false, "", "deals_user_recent_idx"},
               {false, ok(rows::lifecycle_condition(std::string("open"))), "deals_user_recent_idx"},
               {false, ok(rows::lifecycle_condition(std::string("closed"))), "deals_user_recent_idx"},
               {true, "", "deals_user_stage_recent_idx"},
               {true, ok(rows::lifecycle_condition(std::string("open"))), "deals_user_stage_recent_idx"}};
  auto c = ok(store->conn());
  // SQLite answers EXPLAIN QUERY PLAN with one row per step, whose readable description is in
  // column 3, counting from 0.
  auto plan = [&](const std::string& sql) {
    auto st = ok(c->prepare("EXPLAIN QUERY PLAN " + sql));
    std::string steps;
    while (ok(st.step())) steps += st.column_text(3) + "\n";
    return steps;
  };
  for (const auto& list : lists) {
    const std::string steps = plan(rows::list_page_sql(list.by_stage, list.lifecycle));
    // The trailing space makes the whole index name match, so a longer name with the same
    // beginning would not pass.
    EXPECT_NE(steps.find("USING INDEX " + list.index + " "), std::string::npos) << steps;
    // SQLite names a temporary B-tree in the plan when it has to sort the rows itself, which would
    // mean the index does not give the list's order.
    EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;
  }
  // A create's same-title lookup reads one title's rows, not all of the user's.
  const std::string lookup = plan(rows::newest_open_by_title_sql());
  EXPECT_NE(lookup.find("USING INDEX deals_user_title_idx "), std::string::npos) << lookup;
  EXPECT_EQ(lookup.find("TEMP B-TREE"), std::string::npos) << lookup;
}

TEST(DealStoreCreate, StageWordsDefaultsAndPromotion) {
  const std::string u = test_user();
  // Taken before the creates, so the store's own clock can only be at or past this value.
  const std::int64_t now = now_ts();
  EXPECT_EQ(make(u, "a").stage, "lead");
  EXPECT_EQ(make(u, "b", with_stage("   ")).stage, "lead");
  EXPECT_EQ(make(u, "c", with_stage("  NEGOTIATING ")).stage, "negotiation");
  // 1209600 seconds is 14 days. The store's clock has reached at least now, so the close is at
  // most 14 days away and the lead is promoted.
  EXPECT_EQ(make(u, "d", with_stage("lead", now + 1209600)).stage, "qualified");
  // The extra 100 seconds put the close outside the 14 days, and leave the test that long to get
  // here before the result would change.
  EXPECT_EQ(make(u, "e", with_stage("lead", now + 1209700)).stage, "lead");
  // Zero counts as no close date, whereas the 5 below is a real date long past and does promote.
  EXPECT_EQ(make(u, "f", with_stage("lead", 0)).stage, "lead");
  EXPECT_EQ(make(u, "g", with_stage("lead", 5)).stage, "qualified");
  // The message quotes the stage as it was given, with its spaces and capitals, not the normalised
  // word.
  expect_runtime_error(deal_store().create_deal(u, "h", with_stage(" Bogus ")),
                       "Invalid deal stage ' Bogus '. Allowed: lead, qualified, proposal, negotiation, contract, "
                       "closed_won, closed_lost");
  // The stage is refused without leaving a row behind.
  EXPECT_EQ(query_int(deal_store(), "SELECT COUNT(*) FROM deals WHERE title = 'h' AND user_id = '" + u + "'"), 0);

  // A deal created closed carries its closing time.
  const Deal won = make(u, "won", with_stage("won"));
  EXPECT_EQ(won.stage, "closed_won");
  EXPECT_GE(won.closed_won_at.value_or(0), now);
  EXPECT_EQ(won.closed_lost_at, std::nullopt);

  DealFields f;
  f.owner = "  Ann  ";
  f.confidence_bps = 12000;
  f.notes = "  first call  ";
  const Deal d = make(u, "owned", f);
  // Create trims the owner but keeps its case; an update also lower-cases it, as the update test
  // shows.
  EXPECT_EQ(d.owner, "Ann");
  EXPECT_EQ(d.confidence_bps, 10000);  // clamped into 0..10000
  // The deal keeps the text untouched, while the note record made from it is trimmed and gets the
  // author "agent".
  EXPECT_EQ(d.notes, "  first call  ");
  const auto notes = ok(deal_store().list_deal_notes(d.id, u, 10));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].body, "first call");
  EXPECT_EQ(notes[0].author, "agent");
  DealFields blank_owner;
  // An owner of spaces only is stored as no owner, not as an empty string.
  blank_owner.owner = "   ";
  EXPECT_EQ(make(u, "no owner", blank_owner).owner, std::nullopt);
}

TEST(DealStoreCreate, SameTitleReturnsTheOpenDealOnceAndLostDealsDoNotCount) {
  const std::string u = test_user();
  DealFields f;
  f.notes = "hello";
  const auto first = ok(deal_store().create_or_find_deal(u, "Acme", f));
  EXPECT_TRUE(first.inserted);
  // The second call's fields are ignored: the deal found comes back unchanged, still a lead and
  // not a proposal.
  const auto again = ok(deal_store().create_or_find_deal(u, "Acme", with_stage("proposal")));
  EXPECT_FALSE(again.inserted);
  EXPECT_EQ(again.deal, first.deal);
  // Finding a deal records no further note, so the one from the first create stays alone.
  EXPECT_EQ(ok(deal_store().list_deal_notes(first.deal.id, u, 10)).size(), 1u);
  // Titles are compared exactly: another case or a leading space makes another deal.
  EXPECT_NE(make(u, "acme").id, first.deal.id);
  EXPECT_NE(make(u, " Acme").id, first.deal.id);

  // Once lost, the deal is no longer found by its title, so the next create inserts a new row.
  ok(deal_store().move_deal_stage(first.deal.id, "lost"));
  EXPECT_NE(make(u, "Acme").id, first.deal.id);
}

TEST(DealStoreCreate, ConcurrentCreatesOfOneTitleMakeOneDeal) {
  const std::string u = test_user();
  std::vector<std::thread> threads;
  // The vector has its full size before a thread starts, so no element moves, and each thread
  // writes only its own. The ids are read after the joins.
  std::vector<std::int32_t> ids(6);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // If looking up the title and inserting were separate steps, two threads could both find
    // nothing and both insert.
    threads.emplace_back([&, i] { ids[i] = ok(deal_store().create_deal(u, "Race", {})).id; });
  }
  for (auto& t : threads) t.join();
  for (auto id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(query_int(deal_store(), "SELECT COUNT(*) FROM deals WHERE user_id = '" + u + "'"), 1);
}

TEST(DealStoreUpdate, BlankInputsKeepOwnerIsLowerCasedAndNotesAppend) {
  const std::string u = test_user();
  DealFields f;
  f.account_name = "Acme";
  f.notes = "first";
  const Deal d = make(u, "Deal", f);
  // With the row moved 100 seconds back, the update's new time shows as later even when create and
  // update fall in the same second.
  age(d.id, 100);
  DealFields change;
  // For the title and account name, blank text means "leave as it is", not "clear".
  change.title = "   ";
  change.account_name = "  ";
  change.owner = "  Bob ";
  change.notes = "second";
  const Deal u1 = ok(deal_store().update_deal(d.id, change));
  EXPECT_EQ(u1.title, "Deal");
  EXPECT_EQ(u1.account_name, "Acme");
  EXPECT_EQ(u1.owner, "bob");
  EXPECT_GT(u1.updated_at, d.updated_at - 100);
  // An added note follows a blank line and carries in brackets the same time the update stored in
  // updated_at.
  EXPECT_EQ(u1.notes, "first\n\n[" + std::to_string(u1.updated_at) + "] second");
  // The same note again leaves the text but is recorded as a note.
  const Deal u2 = ok(deal_store().update_deal(d.id, change));
  EXPECT_EQ(u2.notes, u1.notes);
  // Three notes: "first" from the create, then "second" from each of the two updates.
  EXPECT_EQ(ok(deal_store().list_deal_notes(d.id, u, 10)).size(), 3u);
  DealFields none;
  EXPECT_EQ(ok(deal_store().update_deal(d.id, none)).owner, "bob");

  // The missing deal is reported although the stage is invalid too, so a caller sees the lookup
  // error first.
  expect_runtime_error(deal_store().update_deal(987654, with_stage("nonsense")), "Record not found");
}

TEST(DealStoreUpdate, AppendDealNote) {
  // With no text to add to, the trimmed note stands alone, without a time stamp.
  EXPECT_EQ(append_deal_note(std::nullopt, "  add ", 5), "add");
  EXPECT_EQ(append_deal_note(std::string(" base "), "   ", 5), "base");
  // The addition is trimmed to "two", which the text already ends with, so nothing is added.
  EXPECT_EQ(append_deal_note(std::string("one two"), " two", 5), "one two");
  EXPECT_EQ(append_deal_note(std::string("one"), "two", 5), "one\n\n[5] two");
}

TEST(DealStoreStages, MovesFollowTheMachineAndClosingTimesAreStampedOnEntry) {
  const std::string u = test_user();
  const Deal d = make(u, "Moves", with_stage("negotiation"));
  // A fresh lead may not jump to contract; the error names the stored stage and the one asked for.
  expect_runtime_error(deal_store().move_deal_stage(make(u, "skip").id, "contract"),
                       "Invalid deal stage transition: lead -> contract");
  expect_runtime_error(deal_store().move_deal_stage(make(u, "p", with_stage("proposal")).id, "contract"),
                       "Invalid deal stage transition: proposal -> contract");
  EXPECT_EQ(ok(deal_store().move_deal_stage(d.id, "  Contract ")).stage, "contract");
  const Deal won = ok(deal_store().move_deal_stage(d.id, "won"));
  ASSERT_TRUE(won.closed_won_at);
  // No real clock would give 42, so a closing time stamped again would be noticed.
  exec_sql(deal_store(), "UPDATE deals SET closed_won_at = 42 WHERE id = " + std::to_string(d.id));
  // Staying won, or any later update, never moves the closing time.
  EXPECT_EQ(ok(deal_store().move_deal_stage(d.id, "closed_won")).closed_won_at, 42);
  EXPECT_EQ(ok(deal_store().update_deal(d.id, {})).closed_won_at, 42);
  // A won deal cannot go back to lead, unlike a lost one, which the next test reopens.
  expect_runtime_error(deal_store().move_deal_stage(d.id, "lead"), "Invalid deal stage transition: closed_won -> lead");
}

TEST(DealStoreStages, LostDealsReopenAsLeadsEvenWithANearClose) {
  const std::string u = test_user();
  // Thirty days is beyond the 14-day promotion window, so the deal starts and stays a lead.
  const Deal d = make(u, "Lost", with_stage("lead", now_ts() + 30 * kDay));
  const Deal lost = ok(deal_store().move_deal_stage(d.id, "lost"));
  ASSERT_TRUE(lost.closed_lost_at);
  DealFields near;
  near.expected_close_at = now_ts() + kDay;
  ok(deal_store().update_deal(d.id, near));  // stays lost: no promotion out of a closed stage
  // The close date is now one day away, yet a move asked for by name ends in the stage named,
  // without promotion.
  const Deal reopened = ok(deal_store().move_deal_stage(d.id, "lead"));
  EXPECT_EQ(reopened.stage, "lead");
  // Reopening keeps the time of the earlier loss.
  EXPECT_EQ(reopened.closed_lost_at, lost.closed_lost_at);
  // Once open again, the near close promotes it on its next change.
  EXPECT_EQ(ok(deal_store().update_deal(d.id, {})).stage, "qualified");
}

TEST(DealStoreClone, NewCycleCopiesTheDealAndItsRoles) {
  const std::string u = test_user();
  // The source's close date lies in the past, so the clone's later date cannot be a copy of it.
  DealFields f = with_stage("proposal", now_ts() - kDay);
  f.account_name = "Acme";
  f.owner = "ann";
  f.value_cents = 5000;
  f.risk_level = "high";
  const Deal src = make(u, "Platform", f);
  ok(deal_store().attach_contact_to_deal(src.id, 1, "primary"));
  ok(deal_store().attach_contact_to_deal(src.id, 2, "participant"));
  ok(deal_store().attach_contact_to_deal(src.id, 3, "economic buyer"));

  // A blank title falls back to the source's title plus " (new cycle)", and an absent owner keeps
  // the source's.
  const Deal clone = ok(deal_store().clone_deal(src.id, std::string("   "), std::nullopt));
  EXPECT_EQ(clone.title, "Platform (new cycle)");
  EXPECT_EQ(clone.stage, "lead");
  // The source was given no confidence; the clone starts at 2000 basis points, which is 20%.
  EXPECT_EQ(clone.confidence_bps, 2000);
  EXPECT_EQ(clone.account_name, "Acme");
  EXPECT_EQ(clone.owner, "ann");
  EXPECT_EQ(clone.value_cents, 5000);
  // 5184000 seconds is 60 days. The clock is read again after the clone was made, so 5 seconds of
  // slack cover the time between. Sixty days is also past the promotion window, so the clone stays
  // a lead.
  EXPECT_GE(*clone.expected_close_at, now_ts() + 5184000 - 5);
  EXPECT_EQ(clone.notes, "Cloned from deal:" + std::to_string(src.id));
  const auto roles = ok(deal_store().list_deal_contacts(clone.id));
  ASSERT_EQ(roles.size(), 3u);
  EXPECT_EQ(roles[0].role, "primary");
  EXPECT_EQ(roles[2].role, "economic buyer");
  // A second clone finds the first by its title.
  EXPECT_EQ(ok(deal_store().clone_deal(src.id, std::nullopt, std::nullopt)).id, clone.id);
  // A blank owner given to a clone clears it, while nullopt keeps the source's owner.
  EXPECT_EQ(ok(deal_store().clone_deal(src.id, std::string("Other"), std::string("  "))).owner, std::nullopt);
  expect_runtime_error(deal_store().clone_deal(99999999, std::nullopt, std::nullopt), "Record not found");
}

TEST(DealStoreLists, StageLifecyclePagingAndStaleness) {
  const std::string u = test_user();
  const Deal a = make(u, "a", with_stage("won"));
  const Deal b = make(u, "b", with_stage("proposal"));
  const Deal c = make(u, "c");
  // The three deals may be created within one second; ages of 30, 20 and 10 seconds give them a
  // definite order.
  age(a.id, 30);
  age(b.id, 20);
  age(c.id, 10);
  auto ids = [](const std::vector<Deal>& ds) {
    std::vector<std::int32_t> out;
    for (const auto& d : ds) out.push_back(d.id);
    return out;
  };
  // Lists run from the latest change to the oldest.
  EXPECT_EQ(ids(ok(deal_store().list_deals(u, std::nullopt, 50))), (std::vector{c.id, b.id, a.id}));
  EXPECT_EQ(ids(ok(deal_store().list_deals(u, std::string("Won"), 50))), (std::vector{a.id}));
  // An unknown stage in a filter gives an empty list, where a create or an unknown lifecycle gives
  // an error.
  EXPECT_TRUE(ok(deal_store().list_deals(u, std::string("mystery"), 50)).empty());
  EXPECT_EQ(ids(ok(deal_store().list_deals_with_lifecycle_page(u, std::nullopt, std::string(" OPEN "), 50, 0))),
            (std::vector{c.id, b.id}));
  EXPECT_EQ(ids(ok(deal_store().list_deals_with_lifecycle_page(u, std::nullopt, std::string("closed"), 50, 0))),
            (std::vector{a.id}));
  // Both filters apply together, and no proposal is closed.
  EXPECT_TRUE(ok(deal_store().list_deals_with_lifecycle_page(u, std::string("proposal"), std::string("closed"), 50, 0)).empty());
  // Limit 1 at offset 1 picks the second of c, b, a.
  EXPECT_EQ(ids(ok(deal_store().list_deals_with_lifecycle_page(u, std::nullopt, std::string("all"), 1, 1))),
            (std::vector{b.id}));
  // Here the message quotes the word trimmed and lower-cased, unlike the stage error of a create.
  expect_runtime_error(deal_store().list_deals_with_lifecycle_page(u, std::nullopt, std::string(" Won "), 50, 0),
                       "Invalid lifecycle 'won'. Allowed: open, closed, all");

  // Stale: at the boundary counts, a second later does not, closed never.
  age(b.id, 14 * kDay - 20);  // b now last changed 14 days ago
  age(a.id, 400 * kDay);
  age(c.id, 14 * kDay - 1010);  // c is 1000 seconds short of 14 days
  EXPECT_EQ(ids(ok(deal_store().list_stale_deals(u, 14, 50))), (std::vector{b.id}));
  // A negative number of days is accepted and lets in both open deals. This list runs the other
  // way round, oldest change first.
  EXPECT_EQ(ids(ok(deal_store().list_stale_deals(u, -3, 50))), (std::vector{b.id, c.id}));
  // Other tests may have left users in the shared database, so the limit is large and only this
  // user's presence is checked.
  const auto users = ok(deal_store().list_user_ids(100000));
  EXPECT_NE(std::find(users.begin(), users.end(), u), users.end());
  EXPECT_EQ(ok(deal_store().list_user_ids(1)).size(), 1u);
}

// Every optional field a deal and a create share, texts that need escaping
// (and a byte that is not UTF-8) among them.
template <class D>
void fill_every_field(D& d) {
  // Being a template, this fills both a stored Deal and the DealFields of a create, which use the
  // same names for these fields.
  d.account_name = "Acme \"Ltd\"";
  d.owner = "sam";
  d.value_cents = -5;
  d.confidence_bps = 7000;
  d.t_shirt_size = "L";
  d.story_points = 8;
  d.expected_close_at = 100;
  d.risk_level = "high";
  // The byte \xc3 begins a two-byte UTF-8 sequence but nothing follows it, so writing the text has
  // to cope with invalid input.
  d.notes = "tab\there \xc3";
}

// The deals a page hands out one at a time as views, written as text: the
// same rows in the same order as the page's records, under every filter;
// a row refused by the list is refused here too.
TEST(DealStoreLists, DealsHandedOutAsTheyAreReadAreThePagesOwn) {
  const std::string u = test_user();
  DealFields full = with_stage("proposal");
  fill_every_field(full);
  // The optional was set by fill_every_field, so it can be dereferenced. The 200000 extra
  // characters test a value far longer than the other fields.
  full.notes = *full.notes + " and " + std::string(200000, 'x');
  make(u, "full", full);
  make(u, "bare");
  make(u, "won", with_stage("won"));
  make(u + "-other", "other");
  struct Page {
    std::optional<std::string> stage, lifecycle;
    std::int64_t limit, offset;
  };
  const Page pages[] = {{std::nullopt, std::nullopt, 50, 0}, {std::nullopt, std::string("open"), 50, 0},
                        {std::nullopt, std::string("closed"), 50, 0}, {std::string("Proposal"), std::nullopt, 50, 0},
                        {std::nullopt, std::string("all"), 1, 1}, {std::nullopt, std::nullopt, 0, 0}};
  for (const Page& p : pages) {
    SCOPED_TRACE(testing::Message() << p.stage.value_or("-") << " " << p.lifecycle.value_or("-") << " " << p.limit
                                    << " " << p.offset);
    std::vector<std::string> views, listed;
    // Each view is turned into text inside the callback, so the comparison afterwards needs
    // nothing from the view itself.
    ASSERT_TRUE(deal_store()
                    .each_deal_of_page(u, p.stage, p.lifecycle, p.limit, p.offset,
                                       [&](const DealView& d) { views.push_back(test::written_text(d)); })
                    .ok());
    for (const Deal& d : ok(deal_store().list_deals_with_lifecycle_page(u, p.stage, p.lifecycle, p.limit, p.offset))) {
      listed.push_back(test::written_text(d));
    }
    EXPECT_EQ(views, listed);
  }
  // No callback result is checked here, only that both ways of listing refuse the word with the
  // same message.
  const auto refused = deal_store().each_deal_of_page(u, std::nullopt, std::string("won"), 50, 0, [](const DealView&) {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Invalid lifecycle 'won'. Allowed: open, closed, all");
}

// Rows some other writer put beyond 32 bits: read, they would come back under
// the wrapped id and the next update or delete would hit the row that truly
// has it.
TEST(DealStoreIds, RowsBeyondThe32BitRangeAreRefusedNotNarrowed) {
  // The wide ids raise the next id the deals table hands out, which would make later creates fail
  // in a shared file.
  const std::string path = test::dealflow_env().db_path("wide_ids.db");
  const auto store = DealflowStore::open(path);
  ASSERT_TRUE(store.ok()) << store.error().display();
  const Deal genuine = ok(store->create_deal("owner", "genuine", {}));
  // The low 32 bits equal the genuine id: for id 1 this is 4294967297, which cut to 32 bits is 1
  // again.
  const std::int64_t wide = (std::int64_t{1} << 32) + genuine.id;  // wraps to genuine.id
  const std::string w = std::to_string(wide);
  const std::string g = std::to_string(genuine.id);
  exec_sql(*store, "INSERT INTO deal_notes (id, deal_id, user_id, body, created_at) VALUES (" + w + ", " + g +
                       ", 'owner', 'wide note', 1)");
  exec_sql(*store, "INSERT INTO deal_contact_roles (deal_id, contact_id, role, created_at) VALUES (" + g + ", " + w +
                       ", 'participant', 1)");
  exec_sql(*store, "INSERT INTO deals (id, user_id, title, stage, created_at, updated_at) VALUES (" + w +
                       ", 'intruder', 'wide', 'lead', 1, 1)");
  const std::string refused = "Stored id " + w + " is beyond the 32-bit id range";

  // One such row fails the whole list instead of being left out of it.
  expect_runtime_error(store->list_deals("intruder", std::nullopt, 50), refused);
  const auto viewed = store->each_deal_of_page("intruder", std::nullopt, std::nullopt, 50, 0, [](const DealView&) {});
  ASSERT_FALSE(viewed.ok());
  EXPECT_EQ(viewed.error().message(), refused);
  expect_runtime_error(store->list_deal_notes(genuine.id, "owner", 50), refused);
  expect_runtime_error(store->list_deal_contacts(genuine.id), refused);
  // The next id the table hands out lies beyond too: refused, and no row is left.
  expect_runtime_error(store->create_deal("intruder", "next", {}), "Next id " + std::to_string(wide + 1) +
                                                                        " is beyond the 32-bit id range");
  EXPECT_EQ(query_int(*store, "SELECT COUNT(*) FROM deals WHERE title = 'next'"), 0);
  // The small id still names only the genuine row.
  EXPECT_EQ(ok(store->get_deal(genuine.id)).title, "genuine");
  // Had the wide id been narrowed, the intruder's deal and the owner's would share this id; the
  // genuine row still belongs to its owner.
  expect_runtime_error(store->delete_deal("intruder", genuine.id), "Deal does not belong to user");
  EXPECT_EQ(query_int(*store, "SELECT COUNT(*) FROM deals"), 2);
}

// The lists write each deal straight to text: the same text as its JSON value.
TEST(DealRecord, WrittenTextIsItsJsonValueDumped) {
  // One deal has its optional fields set and the other leaves them unset, so the written text is
  // compared for both forms.
  Deal full;
  full.id = 9;
  full.user_id = "u";
  full.title = "Renewal \xe2\x82\xac";
  full.stage = "proposal";
  fill_every_field(full);
  full.created_at = 1;
  full.updated_at = 2;
  full.closed_won_at = 3;
  full.closed_lost_at = 4;
  Deal bare;
  bare.title = "Bare";
  for (const Deal& d : {full, bare}) {
    EXPECT_EQ(test::written_text(d), test::dumped_text(d));
  }
}

}  // namespace
}  // namespace qm::dealflow
