// The dealflow tool's frame (schema, metadata, configuration), its dispatch
// of every action word, and its record, note, link and create actions.
#include <gtest/gtest.h>

#include <variant>

#include "tool_fixture.h"

namespace qm::test {
namespace {

using nlohmann::json;
using tools::DealflowTool;

// Tests the dealflow tool from its outer frame inwards. The plain tests build a tool on their own
// and look at its schema, metadata, reading of the action word and choice of database file, mostly
// without running an action. The fixture tests then run actions as their own user on the shared
// deal store and compare the JSON, the refusals of bad arguments and the errors. Metadata and
// canonical_call accept loose spellings of a word, whereas running an action needs the exact one,
// and both sides are pinned here. The last test calls the expected-close parser directly with a
// fixed clock.
TEST(DealflowToolFrame, SchemaHasTheDocumentedShape) {
  const DealflowTool tool;
  const json schema = tool.parameters();
  EXPECT_EQ(schema["type"], "object");
  EXPECT_EQ(schema["required"], json::array({"action", "user_id", "title"}));
  // These sizes are exact, so adding or removing a parameter or an action word means changing the
  // numbers here too.
  EXPECT_EQ(schema["properties"].size(), 23u);
  EXPECT_EQ(schema["properties"]["action"]["enum"].size(), 17u);
  EXPECT_FALSE(schema["properties"]["action"].contains("description"));
  EXPECT_EQ(schema["properties"]["stage"]["enum"].back(), "closed_lost");
  EXPECT_EQ(schema["properties"]["t_shirt_size"]["enum"].front(), "XS");
  EXPECT_EQ(schema["properties"]["contact_ids"]["items"]["type"], "integer");
  EXPECT_EQ(tool.description().size(), 384u);
  EXPECT_EQ(tool.name(), "dealflow");
}

TEST(DealflowToolFrame, EveryWriteActionNeedsTrustedAuthority) {
  const DealflowTool tool;
  // In the normal form of the word: letter case, separators, blanks around.
  const std::vector<std::string> writes = {
      "create", "create_deal", "update", "update_deal", "move_stage", "move_deal_stage", "clone", "clone_deal",
      "add_note", "add_deal_note", "attach_contact", "attach_contact_to_deal", "link_todo_to_deal",
      "set_deal_billing_terms", "auto_close_deal_if_ready", "create_payment_intent_from_deal",
      "evaluate_deal_capacity", "list_capacity_blockers", "admit_deal_if_capacity_allows", "delete",
      "create_many", "bulk_create", "Create", "MOVE_STAGE", "Update_Deal", "Clone", " create", "update ",
      "moveStage", "add-note"};
  // The list is wider than what runs: "delete" is refused as unsupported further down, yet it is
  // classed as a write here. A loosely spelled write word must not pass as a read that needs no
  // authority.
  for (const auto& word : writes) {
    const auto meta = tool.metadata({{"action", word}});
    EXPECT_EQ(meta.required_authority, interfaces::AuthorityRequirement::TrustedAuthority) << word;
    EXPECT_EQ(meta.side_effect, interfaces::SideEffect::Local) << word;
    EXPECT_EQ(meta.action_classes, std::vector<std::string>{"crm.update_contact"}) << word;
    EXPECT_EQ(meta.content_source, interfaces::ContentSource::Crm) << word;
  }
  // Reads, words the tool does not know and no word at all.
  for (const json& action : {json("get"), json("list_deals"), json("detect_stale"), json("get_deal_health"),
                             json("GET_DEAL"), json("cr\u200beate"), json("update_all"), json(7), json(nullptr)}) {
    // The word with a zero-width space inside does not become "create", and "update_all" is not
    // matched by its beginning. A number or null as the action must get an answer too, not an
    // exception.
    const auto meta = tool.metadata({{"action", action}});
    EXPECT_EQ(meta.required_authority, interfaces::AuthorityRequirement::None) << action;
    EXPECT_TRUE(meta.action_classes.empty()) << action;
    EXPECT_EQ(meta.content_source, interfaces::ContentSource::Crm);
  }
}

// What runs is the tool's reading of the call: the word in its normal form,
// the alias mapped to its canonical word; a word no row lists stays as it
// came; other members untouched.
TEST(DealflowToolFrame, CanonicalCallSpellsTheWordTheToolRuns) {
  const DealflowTool tool;
  const struct {
    // Held as json, not as a string, so that the row with the number 7 fits the same table.
    json action;
    json canonical;
  } cases[] = {{"Create", "create"},      {"MOVE_DEAL_STAGE", "move_stage"}, {"Update_Deal", "update"},
               {"clone_deal", "clone"},   {"Bulk_Create", "create_many"},    {"get", "get"},
               {" create", "create"},     {"moveDealStage", "move_stage"},   {"add-deal-note", "add_note"},
               {"cr\u200beate", "cr\u200beate"}, {"pipeline_summary", "pipeline_summary"}, {7, 7}};
  for (const auto& c : cases) {
    // The id goes along to show that canonical_call rewrites the action and leaves the rest of the
    // call alone.
    const json out = tool.canonical_call({{"action", c.action}, {"id", 3}});
    EXPECT_EQ(out, (json{{"action", c.canonical}, {"id", 3}})) << c.action;
  }
  // A call without an action gains none, and a value that is not an object comes back unchanged.
  EXPECT_EQ(tool.canonical_call(json::object()), json::object());
  EXPECT_EQ(tool.canonical_call(json("text")), json("text"));
}

TEST(DealflowToolFrame, TheDealFileFollowsTheDealRuleThenTheDaemonDatabase) {
  const DealflowTool tool;
  ASSERT_TRUE(tool.configure({{"tools", {{"todo", {{"sqlite_path", "/x/y.db"}}}}}}).ok());
  EXPECT_EQ(tool.db_path(), "/x/y.db");
  // Configuring again with nothing replaces the earlier path by the default; the old one does not
  // linger.
  ASSERT_TRUE(tool.configure(json::object()).ok());
  EXPECT_EQ(tool.db_path(), runtime_paths::default_db_path());
  // The third constructor argument is the database to use when the configuration names none, and
  // it goes before the default path.
  const DealflowTool in_daemon({}, {}, "/d/daemon.db");
  ASSERT_TRUE(in_daemon.configure(json::object()).ok());
  EXPECT_EQ(in_daemon.db_path(), "/d/daemon.db");
}

TEST(DealflowToolFrame, AStoreThatCannotOpenIsTheCallsError) {
  const DealflowTool tool;
  // /dev/null is not a directory, so no file can be opened below it. Configuring still succeeds,
  // because the store is opened only when a call needs it.
  ASSERT_TRUE(tool.configure({{"tools", {{"dealflow", {{"sqlite_path", "/dev/null/deals.db"}}}}}}).ok());
  const auto r = tool.execute({{"action", "list"}, {"user_id", "a user id too long to sit inline"}});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().message().empty());
}

TEST_F(DealflowToolTest, EveryActionWordAnswers) {
  const std::int32_t id = deal("Every word");
  const std::int32_t item = todo("kickoff", id);
  ok_run({{"action", "set_deal_billing_terms"}, {"deal_id", id}, {"pricing_terms", {{"currency", "EUR"}}}});
  ok_run({{"action", "attach_contact"}, {"deal_id", id},
          {"contact_id", add_contact(*tool->get_store().value(), user, "Pat", "pat@example.com")}, {"role", "primary"}});
  const std::vector<std::pair<std::string, json>> calls = {
      {"get", {{"id", id}}}, {"get_deal", {{"id", id}}}, {"list", {}}, {"list_deals", {}},
      {"update", {{"id", id}}}, {"update_deal", {{"id", id}, {"value_cents", 5}}},
      {"move_stage", {{"id", id}, {"stage", "qualified"}}}, {"move_deal_stage", {{"id", id}, {"stage", "proposal"}}},
      {"clone", {{"id", id}}}, {"clone_deal", {{"id", id}, {"title", "Another"}}}, {"detect_stale", {}},
      {"create", {{"title", "c1"}}}, {"create_deal", {{"title", "c2"}}},
      {"add_note", {{"deal_id", id}, {"body", "b"}}}, {"add_deal_note", {{"id", id}, {"notes", "n"}}},
      {"list_notes", {{"deal_id", id}}}, {"list_deal_notes", {{"id", id}}},
      {"attach_contact_to_deal",
       {{"deal_id", id}, {"contact_id", add_contact(*tool->get_store().value(), user, "Quinn")}}},
      {"link_todo_to_deal", {{"deal_id", id}, {"todo_id", item}}},
      {"set_deal_billing_terms", {{"deal_id", id}, {"pricing_terms", {{"currency", "EUR"}}}}},
      {"get_deal_health", {{"id", id}}}, {"generate_deal_execution_plan", {{"deal_id", id}}},
      {"evaluate_close_readiness", {{"id", id}}}, {"auto_close_deal_if_ready", {{"id", id}}},
      {"get_deal_settlement_status", {{"id", id}}},
      {"create_payment_intent_from_deal", {{"deal_id", id}, {"amount_minor", 100}}},
      {"evaluate_deal_capacity", {{"deal_id", id}}}, {"list_capacity_blockers", {{"deal_id", id}}},
      {"admit_deal_if_capacity_allows", {{"deal_id", id}}}};
  // Taken by copy, because the table is const and the action word is added to the arguments.
  for (auto [word, args] : calls) {
    args["action"] = word;
    const auto r = run(args);
    EXPECT_TRUE(r.ok()) << word << ": " << (r.ok() ? "" : r.error().display());
  }
  // Running takes the exact word only: "GET" and " get" are unsupported although the metadata
  // reads such spellings.
  for (const json& word : {json("delete"), json("pipeline_summary"), json("GET"), json(" get"), json("")}) {
    EXPECT_EQ(refused({{"action", word}, {"id", id}}), "Unsupported action") << word;
  }
  EXPECT_EQ(refused({{"id", id}}), "Unsupported action");
  // These two go to the tool directly, because the fixture's run supplies a user id. A user id of
  // the wrong type counts as missing.
  EXPECT_EQ(refusal_text(tool->execute({{"action", "get"}, {"id", id}})), "Missing user_id");
  EXPECT_EQ(refusal_text(tool->execute({{"action", "get"}, {"user_id", 5}})), "Missing user_id");
}

TEST_F(DealflowToolTest, IdReadersAndOwnership) {
  const std::int32_t id = deal("Ids");
  EXPECT_EQ(refused({{"action", "get"}}), "Missing id");
  EXPECT_EQ(refused({{"action", "get"}, {"id", "5"}}), "Missing id");
  // 4294967296 is 2 to the power 32, so cutting the sum down to 32 bits would leave exactly this
  // deal's id and return a real record.
  EXPECT_EQ(refused({{"action", "get"}, {"id", 4294967296LL + id}}), "Missing id");  // refused, never narrowed
  // The actions differ in which key they read: health takes id alone, and attaching a contact
  // takes deal_id alone.
  EXPECT_EQ(refused({{"action", "get_deal_health"}, {"deal_id", id}}), "Missing id");
  // Adding a note accepts either key, but a deal_id that is present and unreadable is refused; the
  // valid id beside it is not tried.
  EXPECT_EQ(refused({{"action", "add_note"}, {"deal_id", "x"}, {"id", id}, {"body", "b"}}), "Missing deal_id");
  EXPECT_EQ(refused({{"action", "attach_contact"}, {"id", id}, {"contact_id", 1}}), "Missing deal_id");
  EXPECT_EQ(refused({{"action", "evaluate_close_readiness"}}), "Missing id/deal_id");
  // Close readiness is more lenient: it passes over the unreadable deal_id and uses id.
  ok_run({{"action", "evaluate_close_readiness"}, {"deal_id", "x"}, {"id", id}});
  // An id that no deal has gives a different error from a deal that belongs to someone else, which
  // the loop below checks.
  EXPECT_EQ(error_of({{"action", "get"}, {"id", 99999999}}), "Record not found");
  for (const char* action : {"get", "update", "move_stage", "clone", "get_deal_health", "list_notes"}) {
    // The stage is there for the actions that need one. Ownership must be what fails, so the
    // answer is the same for reads and writes.
    EXPECT_EQ(error_of({{"action", action}, {"user_id", "intruder"}, {"id", id}, {"stage", "qualified"}}),
              "Deal not found for user")
        << action;
  }
  EXPECT_EQ(refused({{"action", "move_stage"}, {"id", id}, {"stage", 3}}), "Missing stage");
}

TEST_F(DealflowToolTest, GetListAndUpdateKeepWhatTheCallDoesNotGive) {
  const std::int32_t id = ok_run({{"action", "create"}, {"title", "Upd"}, {"owner", "Carla"}})["deal"]["id"];
  const json got = ok_run({{"action", "get"}, {"id", id}});
  EXPECT_TRUE(got["contacts"].empty());
  EXPECT_TRUE(got["todos"].empty());
  todo("one", id);
  todo("two", id);
  EXPECT_EQ(ok_run({{"action", "get"}, {"id", id}, {"limit", 1}})["todos"].size(), 1u);

  json d = ok_run({{"action", "update"}, {"id", id}})["deal"];
  EXPECT_EQ(d["owner"], "Carla");  // no owner given: the stored one stays
  // company serves as another name for account_name and is trimmed before it is stored.
  d = ok_run({{"action", "update"}, {"id", id}, {"company", "  Acme "}, {"confidence_bps", 4294967296LL + 5000},
              {"story_points", 3}})["deal"];
  EXPECT_EQ(d["account_name"], "Acme");
  EXPECT_EQ(d["confidence_bps"], 2000);  // out of range: refused (the stored value stays), not narrowed to 5000
  EXPECT_EQ(d["story_points"], 3);
  // An account_name that is present but not text stops the company fallback, so the stored Acme
  // stays. An owner given in an update is trimmed and lowercased.
  d = ok_run({{"action", "update"}, {"id", id}, {"account_name", 5}, {"company", "Other"}, {"owner", " Dana "},
              {"confidence_bps", 20000}})["deal"];
  EXPECT_EQ(d["account_name"], "Acme");
  EXPECT_EQ(d["owner"], "dana");
  // 20000 fits the integer type but lies above the top of the scale, so it is lowered to 10000.
  // This differs from the value above, which did not fit and was ignored.
  EXPECT_EQ(d["confidence_bps"], 10000);

  ok_run({{"action", "move_stage"}, {"id", deal("Won one", "negotiation")}, {"stage", "contract"}});
  // The stage filter ignores letter case, so "Contract" finds the deal stored as contract.
  const json won = ok_run({{"action", "list"}, {"stage", "Contract"}})["deals"];
  ASSERT_EQ(won.size(), 1u);
  EXPECT_EQ(won[0]["title"], "Won one");
  // A stage filter that is not text is ignored and both of this user's deals are listed. Deals of
  // other tests in the shared store do not show up.
  EXPECT_EQ(ok_run({{"action", "list"}, {"stage", 3}})["deals"].size(), 2u);
  // A transition the store refuses is the call's error, through either action.
  for (const char* action : {"move_stage", "update"}) {
    EXPECT_EQ(error_of({{"action", action}, {"id", won[0]["id"]}, {"stage", "proposal"}}),
              "Invalid deal stage transition: contract -> proposal")
        << action;
  }
  // Keys of a deal in a tool result come sorted.
  EXPECT_EQ(won[0].begin().key(), "account_name");
}

TEST_F(DealflowToolTest, CloneAndDetectStale) {
  const std::int32_t id = deal("Src");
  const json c = ok_run({{"action", "clone"}, {"id", id}});
  EXPECT_EQ(c["source_deal_id"], id);
  EXPECT_NE(c["deal"]["id"], id);
  // The copy takes the source's title with a suffix unless the call names another one.
  EXPECT_EQ(c["deal"]["title"], "Src (new cycle)");

  json s = ok_run({{"action", "detect_stale"}});
  EXPECT_EQ(s["count"], 0);
  EXPECT_TRUE(s["events"].empty());
  // 1300000 seconds is a little over 15 days, past the default limit of 14. Only the source deal
  // is moved back, so the clone stays fresh.
  exec_sql(*tool->get_store().value(),
           "UPDATE deals SET updated_at = updated_at - 1300000 WHERE id = " + std::to_string(id));
  s = ok_run({{"action", "detect_stale"}});
  ASSERT_EQ(s["count"], 1);
  EXPECT_EQ(s["events"][0]["event_type"], "deal_stale_detected");
  EXPECT_EQ(s["events"][0]["stale_after_days"], 14);
  EXPECT_EQ(s["events"][0]["deal_id"], id);
  // A negative limit is raised to 0. At 0 days even a deal updated just now counts as stale, so
  // the clone is reported as well.
  s = ok_run({{"action", "detect_stale"}, {"stale_after_days", -3}});
  EXPECT_EQ(s["count"], 2);
  EXPECT_EQ(s["events"][0]["stale_after_days"], 0);
}

TEST_F(DealflowToolTest, NotesLinksAndBillingTerms) {
  const std::int32_t id = deal("Notes");
  // Without a body the text is taken from notes, and without an author the note is signed "agent".
  EXPECT_EQ(ok_run({{"action", "add_note"}, {"deal_id", id}, {"notes", "from notes"}})["note"]["author"], "agent");
  // The fallback to notes applies only when body is absent; a body of the wrong type is refused.
  EXPECT_EQ(refused({{"action", "add_note"}, {"deal_id", id}, {"body", 5}, {"notes", "x"}}), "Missing body");
  EXPECT_EQ(error_of({{"action", "add_note"}, {"deal_id", id}, {"body", "  "}}), "Deal note body cannot be empty");
  // A blank author differs from a missing one: it is stored as null and does not become "agent".
  EXPECT_EQ(ok_run({{"action", "add_note"}, {"id", id}, {"body", "b"}, {"author", "  "}})["note"]["author"], nullptr);
  EXPECT_EQ(ok_run({{"action", "list_notes"}, {"deal_id", id}, {"limit", 2}})["notes"].size(), 2u);

  const json billing = ok_run({{"action", "set_deal_billing_terms"}, {"deal_id", id},
                               {"pricing_terms", json::parse(R"({"b": 1, "a": [1, 2]})")}});
  // The terms are stored as compact JSON with sorted keys, whatever order the call used. The
  // prefix is what payment intents later look for.
  EXPECT_EQ(billing["note"]["body"], R"(billing_terms:{"a":[1,2],"b":1})");
  // An explicit null counts as given and is stored. Only leaving the key out is refused.
  EXPECT_EQ(ok_run({{"action", "set_deal_billing_terms"}, {"deal_id", id}, {"pricing_terms", nullptr}})["note"]["body"],
            "billing_terms:null");
  EXPECT_EQ(refused({{"action", "set_deal_billing_terms"}, {"deal_id", id}}), "Missing pricing_terms");

  const auto& store = *tool->get_store().value();
  const std::int32_t mine = add_contact(store, user, "Mine");
  const std::int32_t theirs = add_contact(store, "someone-else", "Theirs");
  EXPECT_EQ(refused({{"action", "attach_contact"}, {"deal_id", id}}), "Missing contact_id");
  EXPECT_EQ(error_of({{"action", "attach_contact"}, {"deal_id", id}, {"contact_id", theirs}}), "Contact not found for user");
  EXPECT_EQ(ok_run({{"action", "attach_contact"}, {"deal_id", id}, {"contact_id", mine}})["link"]["role"], "participant");
  // Attaching the same contact again changes the role on the link, and the role is trimmed and
  // lowercased. Without a role it was "participant".
  EXPECT_EQ(ok_run({{"action", "attach_contact"}, {"deal_id", id}, {"contact_id", mine}, {"role", " Primary "}})["link"]["role"],
            "primary");

  const std::int32_t item = todos().create_item_with_links(user, "linked", std::nullopt, std::nullopt, mine,
                                                           std::nullopt, std::nullopt)->id;
  EXPECT_EQ(refused({{"action", "link_todo_to_deal"}, {"deal_id", id}}), "Missing todo_id");
  const json linked = ok_run({{"action", "link_todo_to_deal"}, {"deal_id", id}, {"todo_id", item}})["item"];
  EXPECT_EQ(linked["deal_id"], id);
  EXPECT_EQ(linked["contact_id"], nullptr);  // the link is replaced whole
  EXPECT_EQ(linked["requires_result"], true);
  const std::int32_t foreign = todos().create_item("someone-else", "x", std::nullopt, std::nullopt)->id;
  EXPECT_EQ(error_of({{"action", "link_todo_to_deal"}, {"deal_id", id}, {"todo_id", foreign}}),
            "Todo does not belong to user");
  EXPECT_EQ(error_of({{"action", "link_todo_to_deal"}, {"deal_id", id}, {"todo_id", item}, {"contact_id", theirs}}),
            "Contact not found for user");
}

TEST_F(DealflowToolTest, CreateFillsDefaultsFromTheStageWord) {
  const std::string title_message =
      R"(Missing required field 'title'. Example: {"action":"create","user_id":"system","title":"Acme Corp Platform License","account_name":"Acme Corp","stage":"qualified","value_cents":15000000})";
  // A title of the wrong type gets the same message as a missing one. The text carries a complete
  // example call, so any change to its wording shows up here.
  EXPECT_EQ(refused({{"action", "create"}}), title_message);
  EXPECT_EQ(refused({{"action", "create"}, {"title", 5}}), title_message);

  struct Case {
    json stage;
    std::string stored;
    // Seconds from the time of the create to the expected close.
    std::int64_t offset;
    std::string risk;
    std::int32_t confidence;
  };
  // Defaults follow the word as given, not the stage as stored. "Contract " is recognised and gets
  // 7 days, while "closed won" is stored as closed_won with the general 45 days. Blanks are stored
  // as lead but also get 45 days and 3000; leaving the stage out gives lead its own 90 days and
  // 2000.
  const std::vector<Case> cases = {
      {nullptr, "lead", 7776000, "medium", 2000},
      {"Contract ", "contract", 604800, "high", 8500},
      {"closed won", "closed_won", 3888000, "medium", 3000},
      {"   ", "lead", 3888000, "medium", 3000},
      {"negotiation", "negotiation", 1209600, "high", 7500},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each title is different because creating with a title already in use returns the existing
    // deal, and the new stage would then go unseen.
    json args = {{"action", "create"}, {"title", "defaults " + std::to_string(n++)}};
    if (!c.stage.is_null()) args["stage"] = c.stage;
    const std::int64_t before = dealflow::now_ts();
    const json r = ok_run(args);
    const std::int64_t after = dealflow::now_ts();
    EXPECT_EQ(r["deal"]["stage"], c.stored) << c.stage;
    // Counted from when the create ran, however long a loaded machine took.
    const auto close_at = r["deal"]["expected_close_at"].get<std::int64_t>();
    EXPECT_GE(close_at, before + c.offset) << c.stage;
    EXPECT_LE(close_at, after + c.offset) << c.stage;
    EXPECT_EQ(r["deal"]["risk_level"], c.risk) << c.stage;
    EXPECT_EQ(r["deal"]["confidence_bps"], c.confidence) << c.stage;
    EXPECT_EQ(r["deal"]["owner"], "agent");
    EXPECT_TRUE(r["linked_contacts"].empty());
    EXPECT_TRUE(r["unresolved_contact_refs"].empty());
  }
  // An empty title is text and is accepted, unlike a missing one. A risk level given in the call
  // is normalised and replaces the stage's default.
  EXPECT_EQ(ok_run({{"action", "create"}, {"title", ""}, {"risk_level", " HIGH"}})["deal"]["risk_level"], "high");
  // A date without a time means midnight UTC at the start of that day.
  EXPECT_EQ(ok_run({{"action", "create"}, {"title", "dated"}, {"expected_close_date", "2026-03-01"}})["deal"]["expected_close_at"],
            1772323200);
}

TEST_F(DealflowToolTest, CreateLinksContactsByIdEmailAndName) {
  const auto& store = *tool->get_store().value();
  const std::int32_t a = add_contact(store, user, "Ann Lee", "ann@example.com", "", 3000);
  const std::int32_t b = add_contact(store, user, "Bob Roe", "bob@example.com", "  Roe Inc ", 2000);
  // Same name as the contact above except for letter case, with a lower updated_at and a higher
  // id. The name lookup must settle on one of the two.
  const std::int32_t b2 = add_contact(store, user, "bob roe", "bob2@example.com", "", 1000);
  const std::int32_t other = add_contact(store, "someone-else", "Zed", "zed@example.com");
  // Of the ids only a is linked, and once despite appearing twice; the text, the fraction and the
  // other user's id leave no trace. The email is matched after trimming and ignoring case, and
  // both spellings of the name lead to the Bob already linked by email.
  const json r = ok_run({{"action", "create"},
                         {"title", "Linked"},
                         {"contact_ids", json::array({a, a, "4", 5.0, other})},
                         {"contact_emails", json::array({" BOB@EXAMPLE.COM", 7, "nobody@example.com"})},
                         {"contact_names", json::array({"BOB ROE", "bob roe", "Ghost"})}});
  std::vector<std::int32_t> linked;
  for (const auto& l : r["linked_contacts"]) linked.push_back(l["contact_id"]);
  EXPECT_EQ(linked, (std::vector<std::int32_t>{a, b}));  // the other user's id is dropped; Bob once
  // Emails and names that match nobody are reported with their kind in front and in lowercase.
  // Dropped ids and the non-text email 7 are not reported.
  EXPECT_EQ(r["unresolved_contact_refs"], json::array({"email:nobody@example.com", "name:ghost"}));
  // The call names no account, so it is taken, trimmed, from a linked contact that has a company.
  // Ann has none, so Bob's is used.
  EXPECT_EQ(r["deal"]["account_name"], "Roe Inc");
  (void)b2;

  // The same title again returns that deal and links to it.
  const json again = ok_run({{"action", "create"}, {"title", "Linked"}, {"contact_id", b2}, {"role", "primary"}});
  EXPECT_EQ(again["deal"]["id"], r["deal"]["id"]);
  EXPECT_EQ(again["linked_contacts"][0]["role"], "primary");
}

TEST_F(DealflowToolTest, TodoToolScopesCapacityToTheDealOwnersFromTheDealStore) {
  const std::int32_t anns = ok_run({{"action", "create"}, {"title", "Ann's"}, {"owner", "Ann"}})["deal"]["id"];
  const std::int32_t bobs = ok_run({{"action", "create"}, {"title", "Bob's"}, {"owner", "bob"}})["deal"]["id"];
  todo("for ann", anns);
  todo("for bob", bobs);
  // Linked to no deal, so it has no deal owner and must stay out of Ann's count.
  todo("loose", 0);
  const tools::TodoTool todo_tool(tools::dealflow::deal_owner_lister());
  ASSERT_TRUE(todo_tool.configure({{"tools", {{"todo", {{"sqlite_path", dealflow_env().db_path("shared.db")}}}}}}).ok());
  auto cap = todo_tool.execute({{"action", "get_execution_capacity"}, {"user_id", user}, {"owner_scope", " ANN "}});
  ASSERT_TRUE(cap.ok()) << cap.error().display();
  EXPECT_EQ((*cap)["open_count"], 1);
}

// The keys in their order, each in its forms; a time given that no key
// yields is refused rather than left for the stage's default.
TEST(DealflowExpectedClose, KeysInOrderAndTheirForms) {
  using tools::dealflow::parse_expected_close_at;
  // A fixed clock makes the relative rows exact: 2 days on from 1000000 is 1000000 + 172800.
  const std::int64_t now = 1'000'000;
  constexpr std::int64_t kAt = 1797695694;  // 2026-12-19T15:54:54Z
  const std::string refused = "expected_close_at must be Unix seconds or an ISO 8601 time with its UTC offset";
  // The keys are tried as expected_close_at, expected_close_in_days, expected_close_date, then
  // expected. A value that cannot be read passes the turn on: 1.5 gives way to the days, and 30
  // February to "+1000". Null, an empty text and 0 days count as nothing given and yield no time,
  // but 0 days does not rescue an unreadable time before it. Dates before 1970 give negative
  // seconds.
  const struct {
    nlohmann::json args;
    // Three outcomes in one field: an empty optional means success without a time, which is
    // different from a refusal.
    std::variant<std::optional<std::int64_t>, std::string> read;  // the time, none, or the refusal
  } cases[] = {
      {{{"expected_close_at", 1000}, {"expected_close_in_days", 3}}, 1000},
      {{{"expected_close_at", 1.5}, {"expected_close_in_days", 2}}, now + 172800},
      {{{"expected_close_in_days", 0}}, std::nullopt},
      {{{"expected_close_date", "2026-02-30"}, {"expected", "+1000"}}, 1000},
      {{{"expected", "1970-01-02"}}, 86400},
      {{{"expected", "1969-12-31"}}, -86400},
      {{{"expected", ""}}, std::nullopt},
      {{{"expected", -7}}, -7},
      {{{"expected_close_date", " 2024-02-29 "}}, 1709164800},
      {{{"expected_close_at", nullptr}, {"expected", nullptr}}, std::nullopt},
      // ISO 8601 times with their offsets, under every time key.
      {{{"expected_close_at", "2026-12-19T15:54:54Z"}}, kAt},
      {{{"expected_close_date", "2026-12-19T10:54:54-05:00"}}, kAt},
      {{{"expected", " 2026-12-19 16:54:54+0100 "}}, kAt},
      // Given, but in no form a key reads, and nothing later yields.
      {{{"expected_close_at", "2026-12-19T15:54:54"}}, refused},
      {{{"expected_close_at", "next quarter"}, {"expected_close_in_days", 0}}, refused},
      {{{"expected_close_at", 1.5}}, refused},
      {{{"expected_close_date", "2026-02-30"}}, refused},
      {{{"expected", true}}, refused},
      {{{"expected", "soon"}}, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto read = parse_expected_close_at(c.args, now);
    // The kind of value held picks the check: a string expects a failure with that message,
    // otherwise the parser must succeed.
    if (const auto* refusal = std::get_if<std::string>(&c.read)) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().message(), *refusal);
    } else {
      ASSERT_TRUE(read.ok()) << read.error().display();
      EXPECT_EQ(*read, std::get<std::optional<std::int64_t>>(c.read));
    }
  }
}

}  // namespace
}  // namespace qm::test
