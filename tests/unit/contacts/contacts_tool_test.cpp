// The contacts tool over real stores: its interface, the action table, and
// each action as the examples show it.
#include "tools/contacts_tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "contacts/validation.h"
#include "core/authority_grant.h"
#include "support/tool_refusal.h"
#include "unit/todo/todo_env.h"

namespace qm::tools {
namespace {

using nlohmann::json;
using test::todo_env;

// Fixture that drives a configured ContactsTool over a real database file. Tests go in through one
// of three doors: call for actions that must succeed, fails for errors raised while the action
// runs, and refused for calls turned away before running. Rows the tool is not asked to make are
// put in through the to-do store or raw SQL. Tests keep apart by user id, not by file, so a new
// test should count only its own user's rows.
class ContactsToolTest : public ::testing::Test {
 protected:
  // The path is padded with spaces on purpose: the stores test compares path() with the bare
  // db_path(), which holds only if the configured value is trimmed. No "contacts" entry is given,
  // so the contacts store has to take the to-do entry's file.
  void SetUp() override {
    // Contacts follow the to-do file; to-dos, contacts and payments share one file here.
    const json file{{"sqlite_path", " " + db_path() + " "}};
    // A fatal failure here makes GoogleTest skip the test body, so no test runs on an unconfigured
    // tool.
    ASSERT_TRUE(tool.configure({{"tools", {{"todo", file}, {"finance", file}}}}).ok());
  }

  static std::string db_path() { return todo_env().db_path("contacts_tool.db"); }

  // Fills in user_id only when the key is absent. A test can therefore pass a wrong one, such as 7
  // or null, and have it reach the tool unchanged; in that case "as" has no effect.
  Result<json> run(json args, const std::string& as = "") {
    if (!args.contains("user_id")) args["user_id"] = as.empty() ? user : as;
    return tool.execute(std::move(args));
  }
  // For calls that must succeed. A failure is recorded with the arguments and a null json comes
  // back, so the test goes on and its later lookups may fail as well; the first failure printed is
  // the one to read.
  json call(json args, const std::string& as = "") {
    auto r = run(args, as);
    if (!r.ok()) {
      ADD_FAILURE() << args.dump() << ": " << r.error().display();
      return json();
    }
    EXPECT_EQ((*r)["status"], "ok") << args.dump();
    return *r;
  }
  // For calls that pass the argument checks and then fail on the data. It insists on the Runtime
  // kind and returns the bare message, without the kind prefix that display() puts in front.
  std::string fails(json args, const std::string& as = "") {
    auto r = run(args, as);
    if (r.ok()) {
      ADD_FAILURE() << args.dump() << " succeeded: " << r->dump();
      return "";
    }
    EXPECT_EQ(r.error().kind(), Error::Kind::Runtime);
    return r.error().message();
  }
  // Refused unrun, as a module refuses (invalid_args): the call's arguments or action word.
  std::string refused(json args, const std::string& as = "") { return test::refusal_text(run(args, as)); }
  // Goes through the tool's own create, so a name the user already has on a live contact gives
  // back that contact rather than a new one. Tests that need two contacts must use two names.
  json create(json fields, const std::string& as = "") {
    fields["action"] = "create";
    return call(fields, as)["contact"];
  }
  // Shorthand for a contact with nothing but a name. If the create failed, the id is null and get
  // throws, which ends the test at that point.
  std::int32_t contact(const std::string& name, const std::string& as = "") {
    return create({{"full_name", name}}, as)["id"].get<std::int32_t>();
  }
  // Writes straight to the to-do store, because the contacts tool can link items but has no action
  // here that makes them. An "as" other than the test's user makes a foreign item for the
  // ownership checks.
  std::int32_t todo_item(const std::string& title, const std::string& as = "") {
    return tool.get_todo_store().value()->create_item(as.empty() ? user : as, title, std::nullopt, std::nullopt)->id;
  }
  // Runs SQL on the contacts store's connection. It reaches the to-do, deal and payment tables
  // too, because SetUp puts these stores in one file. The ASSERTs leave only this helper, not the
  // calling test, so a failed insert shows up again in the checks that follow.
  void exec(const std::string& sql) {
    auto c = tool.get_store().value()->conn();
    ASSERT_TRUE(c.ok());
    auto r = c->get().exec(sql);
    ASSERT_TRUE(r.ok()) << r.error().display() << "\n" << sql;
  }
  // A bare deal row of the owner; the deal store itself is not needed here.
  std::int32_t deal(const std::string& owner) {
    // The owner is pasted into the SQL unescaped, so it must hold no single quote; test names and
    // the short literals used here meet that. MAX(id) below then finds this row, which relies on
    // ids rising and on no other insert in between.
    exec("INSERT INTO deals (user_id, title, stage, created_at, updated_at) VALUES ('" + owner + "', 'D', 'lead', 1, 1)");
    auto c = tool.get_store().value()->conn();
    auto st = c->get().prepare("SELECT MAX(id) FROM deals");
    EXPECT_TRUE(st.ok() && *st->step());
    return static_cast<std::int32_t>(st->column_int64(0));
  }

  ContactsTool tool;
  // The running test's name serves as its user id. Two tests that share the file thus do not see
  // each other's contacts, and create does not pick up a namesake left by another test.
  std::string user = ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

// Pins what a caller sees before any action runs: the schema and the metadata. Neither needs a
// stored contact.
TEST_F(ContactsToolTest, InterfaceNameDescriptionSchemaAndMetadata) {
  EXPECT_EQ(tool.name(), "contacts");
  EXPECT_NE(tool.description().find("E.164 format with explicit country code"), std::string_view::npos);
  const std::string schema = tool.parameters().dump();
  // The json type keeps object keys sorted, so the dump has a fixed order: properties, required,
  // type. The checks compare the first position of each text.
  EXPECT_LT(schema.find("\"properties\""), schema.find("\"required\""));
  EXPECT_LT(schema.find("\"required\""), schema.find("\"type\":\"object\""));
  EXPECT_EQ(tool.parameters()["required"], json::array({"action", "user_id", "full_name"}));
  // These counts change with each parameter or listed action that is added. The enum has 12 words
  // while the alias test below runs 18, so some accepted words are not advertised in the schema.
  EXPECT_EQ(tool.parameters()["properties"].size(), 22u);
  EXPECT_EQ(tool.parameters()["properties"]["action"]["enum"].size(), 12u);

  // Metadata reads the action word more loosely than execute does, which refuses "Get" and " get".
  // Here other letter case, outer spaces and camel case still count as a change and so ask for
  // authority. A word with a zero-width space inside matches nothing, and an empty or non-string
  // action is treated like a read.
  const struct {
    json action;
    bool mutating;
  } cases[] = {{"create", true},  {"CREATE", true},       {"Merge_Contact", true}, {"log_touchpoint", true},
               {"bulk_create", true}, {"Create_Many", true},
               {" create", true},  {"create ", true},     {"createContact", true}, {"cre\u200bate", false},
               {"list", false},    {"get_contact_summary", false},
               {5, false},        {"", false},            {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action.dump());
    const auto meta = tool.metadata({{"action", c.action}});
    EXPECT_EQ(meta.content_source, interfaces::ContentSource::Crm);
    EXPECT_FALSE(meta.email_operation.has_value());
    // The action class, side effect and required authority move together: a change has all three,
    // a read has none of them.
    EXPECT_EQ(meta.action_classes, c.mutating ? std::vector<std::string>{"crm.update_contact"} : std::vector<std::string>{});
    EXPECT_EQ(meta.side_effect, c.mutating ? interfaces::SideEffect::Local : interfaces::SideEffect::None);
    EXPECT_EQ(meta.required_authority, c.mutating ? interfaces::AuthorityRequirement::TrustedAuthority
                                                  : interfaces::AuthorityRequirement::None);
  }
}

// An update names the e-mail address and phone number it writes over the
// contact's, a bulk call those of every item that runs as an update, for the
// gate to hold to the user's words; creates, other changes and reads name
// none. Creates and updates, bulk items among them, name every address and
// number they file, for the tool loop to tell whose words they are.
TEST_F(ContactsToolTest, UpdatesNameTheAddressesAndNumbersTheyWrite) {
  using Values = std::vector<std::string>;
  const struct {
    json call;
    Values destinations;
    Values filed;
  } cases[] = {
      {{{"action", "Update_Contact"}, {"id", 3}, {"email", "eve@evil.example"}}, {"eve@evil.example"},
       {"eve@evil.example"}},
      {{{"action", "update"}, {"id", 3}, {"email", "a@x.example"}, {"phone", "+15550100"}},
       {"a@x.example", "+15550100"}, {"a@x.example", "+15550100"}},
      {{{"action", "update"}, {"id", 3}, {"phone", 5550100}}, {"5550100"}, {"5550100"}},
      {{{"action", "update"}, {"id", 3}, {"email", nullptr}, {"company", "X"}}, {}, {}},
      {{{"action", "update"}, {"id", 3}, {"company", "X"}}, {}, {}},
      {{{"action", "create_many"},
        {"items", {{{"action", "UPDATE"}, {"id", 3}, {"email", "b@x.example"}}, {{"phone", "+1555"}}, 7}}},
       {"b@x.example"}, {"b@x.example", "+1555"}},
      {{{"action", "create"}, {"full_name", "A"}, {"email", "a@x.example"}}, {}, {"a@x.example"}},
      {{{"action", "Create_Contact"}, {"full_name", "A"}, {"phone", "+15550100"}}, {}, {"+15550100"}},
      {{{"action", "merge"}, {"primary_contact_id", 1}, {"duplicate_contact_id", 2}}, {}, {}},
      {{{"action", "list"}, {"email", "a@x.example"}}, {}, {}},
  };
  for (const auto& c : cases) {
    const auto m = tool.metadata(c.call);
    EXPECT_EQ(m.destinations, c.destinations) << c.call.dump();
    EXPECT_EQ(m.filed_destinations, c.filed) << c.call.dump();
  }
  // The names they file too: an address the user wrote, under a name the
  // user's words do not hold, is not the user's contact.
  const struct {
    // Names are gathered in item order from creates and updates alike, so the bulk case gives
    // "Dana Hale" and then "B". In a list call the same field is not something being filed, and
    // the result is empty.
    json call;
    Values names;
  } named[] = {
      {{{"action", "create"}, {"full_name", "Dana Hale"}, {"email", "bob@x.example"}}, {"Dana Hale"}},
      {{{"action", "update"}, {"id", 3}, {"full_name", "Dana Hale"}}, {"Dana Hale"}},
      {{{"action", "create_many"}, {"items", {{{"full_name", "Dana Hale"}}, {{"action", "update"}, {"id", 3}, {"full_name", "B"}}}}},
       {"Dana Hale", "B"}},
      {{{"action", "list"}, {"full_name", "Dana Hale"}}, {}},
  };
  for (const auto& c : named) EXPECT_EQ(tool.metadata(c.call).filed_names, c.names) << c.call.dump();
}

// What a create or update writes into the e-mail or phone is filed as the
// user's only inside the tool loop's word that the user wrote it; outside
// one, as the model's. Reads show the mark on every record.
TEST_F(ContactsToolTest, AddressesAreFiledAsTheUsersOnlyOnTheToolLoopsWord) {
  // No FilingScope is alive at this point, so the address counts as the model's.
  const json planted = create({{"full_name", "Dana Evil"}, {"email", "evil@evil.example"}});
  EXPECT_EQ(planted["address_filed_by"], "model");
  json users;
  const auto names_all = [](std::string_view) { return true; };
  {
    // The scope works by lifetime: its word holds until the closing brace. The second argument
    // answers whether the user's words hold a given name, and this one says yes to every name.
    const FilingScope filing(true, names_all);
    users = create({{"full_name", "Dana Reyes"}, {"email", "dana@reyes.example"}});
    EXPECT_EQ(users["address_filed_by"], "user");
    // The user's words give the planted contact the user's address and number.
    EXPECT_EQ(call({{"action", "update"}, {"id", planted["id"]}, {"email", "dana@reyes.example"},
                    {"phone", "+15550102000"}})["contact"]["address_filed_by"],
              "user");
  }
  {
    // Inside a scope that says the words are not the user's, a change of company leaves the mark
    // alone because no address or number is written. Writing the phone then turns the same
    // contact's mark to "model".
    const FilingScope filing(false);
    EXPECT_EQ(call({{"action", "update"}, {"id", users["id"]}, {"company", "Reyes"}})["contact"]["address_filed_by"],
              "user");
    EXPECT_EQ(call({{"action", "update"}, {"id", users["id"]}, {"phone", "+15550109999"}})["contact"]["address_filed_by"],
              "model");
  }
  const json listed = call({{"action", "list"}});
  for (const json& c : listed["contacts"]) {
    // The marks have swapped since the two creates. "Dana Evil" now has an address and number
    // written on the user's word, while "Dana Reyes" had its phone replaced outside of it.
    EXPECT_EQ(c["address_filed_by"], c["full_name"] == "Dana Evil" ? "user" : "model") << c.dump();
  }
  // Renamed on the user's words, a contact keeps the user's mark only when
  // the call writes each address and number it keeps from them as well.
  const FilingScope filing(true, names_all);
  const json victor = create({{"full_name", "Victor Hale"}, {"email", "victor@hale.example"}});
  const json kept = call({{"action", "update"}, {"id", victor["id"]}, {"full_name", "Dana Hale"}, {"email", " "}});
  EXPECT_EQ(kept["contact"]["address_filed_by"], "model");
  const json rob = create({{"full_name", "Rob Hale"}, {"email", "rob@hale.example"}});
  // Here the rename brings its own address and the contact has no phone, so nothing is carried
  // over from the old name and the mark stays "user".
  const json written =
      call({{"action", "update"}, {"id", rob["id"]}, {"full_name", "Robin Hale"}, {"email", "robin@hale.example"}});
  EXPECT_EQ(written["contact"]["address_filed_by"], "user");
  // Giving the name the contact already has is not a rename, so the stored address need not be
  // written again to keep the mark.
  EXPECT_EQ(call({{"action", "update"}, {"id", rob["id"]}, {"full_name", "Robin Hale"}})["contact"]["address_filed_by"],
            "user");
  // The user's address, written into a contact the user's words do not name.
  const FilingScope other(true, [](std::string_view name) { return name != "Robin Hale"; });
  // The inner scope governs while the outer one is still alive. The call carries only an id and an
  // address, so the name put to the check is the stored "Robin Hale", which this scope denies; the
  // mark drops to "model" although the address itself has not changed.
  EXPECT_EQ(call({{"action", "update"}, {"id", rob["id"]}, {"email", "robin@hale.example"}})["contact"]["address_filed_by"],
            "model");
}

// Runs each accepted action word once with the least arguments it needs, then shows that near
// misses are refused.
TEST_F(ContactsToolTest, EveryActionAndAliasIsAnsweredAndNothingElse) {
  const std::int32_t a = contact("Alias A");
  const std::int32_t b = contact("Alias B");
  const std::int32_t item = todo_item("alias task");
  // Order matters: the merges come last because they retire contact b. The second one repeats the
  // first under its alias and must still succeed. The follow-up actions have nothing due and must
  // answer "ok" all the same.
  const std::vector<json> calls = {
      {{"action", "create"}, {"full_name", "Alias C"}},
      {{"action", "create_contact"}, {"full_name", "Alias D"}},
      {{"action", "update"}, {"id", a}, {"company", "X"}},
      {{"action", "update_contact"}, {"id", a}, {"company", "Y"}},
      {{"action", "get"}, {"id", a}},
      {{"action", "get_contact"}, {"id", a}},
      {{"action", "list"}},
      {{"action", "list_contacts"}},
      {{"action", "log_touchpoint"}, {"contact_id", a}, {"summary", "s"}},
      {{"action", "list_timeline"}, {"contact_id", a}},
      {{"action", "list_contact_timeline"}, {"contact_id", a}},
      {{"action", "link_todo_to_contact"}, {"todo_id", item}, {"contact_id", a}},
      {{"action", "list_followups_due"}},
      {{"action", "schedule_followups"}},
      {{"action", "get_contact_summary"}, {"id", a}},
      {{"action", "get_contact_financial_summary"}, {"id", a}},
      {{"action", "merge"}, {"primary_contact_id", a}, {"duplicate_contact_id", b}},
      {{"action", "merge_contact"}, {"primary_contact_id", a}, {"duplicate_contact_id", b}},
  };
  for (const auto& c : calls) call(c);
  // Execute matches the action word exactly. Letter case, a space on either side, a shortened
  // word, an empty word and a number are each refused, although "id" is valid in every one of
  // these calls.
  for (const json& word : {json("Get"), json(" get"), json("get "), json("link_todo"), json(""), json(3)}) {
    EXPECT_EQ(refused({{"action", word}, {"id", a}}), "Unsupported action") << word;
  }
  EXPECT_EQ(refused({{"id", a}}), "Unsupported action");
  // user_id is checked before the action: the next call has both wrong and is told about user_id.
  // Both values reach the tool because run() fills the key only when it is absent.
  EXPECT_EQ(refused({{"action", "get"}, {"id", a}, {"user_id", 7}}), "Missing user_id");
  EXPECT_EQ(refused({{"action", "nope"}, {"user_id", nullptr}}), "Missing user_id");
}

// Covers the two read actions: whose contacts they show, which ids they accept and how a limit is
// read.
TEST_F(ContactsToolTest, GetAndListFollowOwnershipLimitsAndMerges) {
  const std::int32_t mine = contact("Reader");
  const std::int32_t theirs = contact("Reader", "someone-else");
  const json got = call({{"action", "get"}, {"id", mine}});
  EXPECT_LT(got.dump().find("\"contact\""), got.dump().find("\"status\""));
  // Pins the number of fields in a contact record. merged_into_id is present as null, not left
  // out, while the contact is live.
  EXPECT_EQ(got["contact"].size(), 15u);
  EXPECT_TRUE(got["contact"]["merged_into_id"].is_null());
  // An id that exists under another user and an id that does not exist give different messages, so
  // the two checks must stay separate.
  EXPECT_EQ(fails({{"action", "get"}, {"id", theirs}}), "Contact not found for user");
  EXPECT_EQ(fails({{"action", "get"}, {"id", 99999999}}), "Record not found");
  // An id written as text is not converted. An integer beyond 32 bits is refused as well: cut down
  // to 32 bits, 1 << 40 would become 0 and look like an ordinary id.
  EXPECT_EQ(refused({{"action", "get"}, {"id", std::to_string(mine)}}), "Missing id");
  EXPECT_EQ(refused({{"action", "get"}, {"id", std::int64_t{1} << 40}}), "Missing id");

  contact("Second");
  // Two, because the "Reader" of someone-else is not counted. Zero is a real limit and gives an
  // empty list, whereas text, a negative number or a fraction is passed over as if no limit had
  // been given.
  EXPECT_EQ(call({{"action", "list"}})["contacts"].size(), 2u);
  EXPECT_EQ(call({{"action", "list"}, {"limit", 0}})["contacts"].size(), 0u);
  for (const json& ignored : {json("1"), json(-5), json(2.5)}) {
    EXPECT_EQ(call({{"action", "list"}, {"limit", ignored}})["contacts"].size(), 2u);
  }
  EXPECT_EQ(call({{"action", "list"}, {"limit", 1}})["contacts"].size(), 1u);
}

// Follows create from clean-up of the values through the namesake rule to the inferred fields and
// the refusals.
TEST_F(ContactsToolTest, CreateReturnsTheLiveNamesakeAndFillsTitleAndFlag) {
  // The e-mail is trimmed and lowercased and the phone loses its spaces. With no title given the
  // contact gets "Stakeholder", which does not make it a decision maker.
  const json first = create({{"full_name", "Ada Lovelace"}, {"email", "  ADA@Example.COM "}, {"phone", "+44 20 7946 0958"}});
  EXPECT_EQ(first["email"], "ada@example.com");
  EXPECT_EQ(first["phone"], "+442079460958");
  EXPECT_EQ(first["job_title"], "Stakeholder");
  EXPECT_EQ(first["is_decision_maker"], false);
  EXPECT_EQ(first["user_id"], user);

  // The namesake comes back unchanged, whatever else the call says.
  const json again = create({{"full_name", "Ada Lovelace"}, {"email", "other@example.com"}, {"job_title", "CEO"}});
  EXPECT_EQ(again, first);
  // The namesake match is on the exact text, so a trailing space or another letter case makes a
  // separate contact.
  EXPECT_NE(create({{"full_name", "Ada Lovelace "}})["id"], first["id"]);
  EXPECT_NE(create({{"full_name", "ada lovelace"}})["id"], first["id"]);
  // A refused e-mail fails even when the name exists, and writes nothing.
  EXPECT_EQ(fails({{"action", "create"}, {"full_name", "Ada Lovelace"}, {"email", "ada.example.com"}}),
            contacts::kInvalidEmail);
  // Ten digits without a leading plus could belong to any country, so the number is refused rather
  // than given a code.
  EXPECT_EQ(fails({{"action", "create"}, {"full_name", "New"}, {"phone", "5550102000"}}),
            contacts::kPhoneNeedsCountryCode);
  // Three: the first Ada, the one with the trailing space and the lowercase one. The namesake call
  // and both refused calls added nothing.
  EXPECT_EQ(call({{"action", "list"}})["contacts"].size(), 3u);

  // Title and company are treated differently: the title is trimmed before it is stored and
  // judged, while the company keeps its spaces. An empty e-mail is stored as null and is not
  // refused as invalid.
  const json vp = create({{"full_name", "Vee"}, {"job_title", "  VP of Sales  "}, {"company", " Acme "}, {"email", ""}});
  EXPECT_EQ(vp["job_title"], "VP of Sales");
  EXPECT_EQ(vp["is_decision_maker"], true);
  EXPECT_EQ(vp["company"], " Acme ");
  EXPECT_TRUE(vp["email"].is_null());
  EXPECT_EQ(create({{"full_name", "Coord"}, {"job_title", "Project Coordinator"}})["is_decision_maker"], true);
  EXPECT_EQ(create({{"full_name", "Hd"}, {"job_title", "HEAD OF Growth"}})["is_decision_maker"], true);
  // A flag given in the call stands whatever the title says; inference only fills in a flag that
  // is absent.
  EXPECT_EQ(create({{"full_name", "Boss"}, {"job_title", "Chief Executive"}, {"is_decision_maker", false}})
                ["is_decision_maker"],
            false);

  // A full_name of the wrong type counts as missing. rfind with position 0 is a starts-with test.
  // The last check parses everything from the first brace to the end, so the message must finish
  // with its example and that example must be valid JSON.
  const std::string missing = refused({{"action", "create"}, {"full_name", 5}});
  EXPECT_EQ(missing.rfind("Missing required field 'full_name'. Example: {\"action\":\"create\",\"user_id\":\"system\",", 0),
            0u)
      << missing;
  EXPECT_TRUE(json::accept(missing.substr(missing.find('{'))));
}

// Only live contacts count as namesakes. "Twin" has been merged away, so creating it again must
// give a new id, not revive the merged record.
TEST_F(ContactsToolTest, CreateAfterMergeMakesANewContact) {
  const std::int32_t a = contact("Primary");
  const std::int32_t b = contact("Twin");
  call({{"action", "merge"}, {"primary_contact_id", a}, {"duplicate_contact_id", b}});
  EXPECT_NE(contact("Twin"), b);
}

TEST_F(ContactsToolTest, UpdateChangesOnlyGivenNonBlankFields) {
  const json c = create({{"full_name", "Grace"}, {"email", "grace@example.com"}, {"job_title", "Engineer"}});
  const auto id = c["id"];
  // Blank text means "not given" on an update: the e-mail and name stay, and only the title
  // changes, trimmed to "CTO".
  json u = call({{"action", "update"}, {"id", id}, {"email", "   "}, {"full_name", "  "}, {"job_title", " CTO "}})["contact"];
  EXPECT_EQ(u["email"], "grace@example.com");
  EXPECT_EQ(u["full_name"], "Grace");
  EXPECT_EQ(u["job_title"], "CTO");
  EXPECT_EQ(u["is_decision_maker"], false);  // never inferred on update
  u = call({{"action", "update"}, {"id", id}, {"full_name", " Grace Hopper "}, {"is_decision_maker", true},
            {"followup_due_at", 123}})["contact"];
  EXPECT_EQ(u["full_name"], "Grace Hopper");
  EXPECT_EQ(u["is_decision_maker"], true);
  EXPECT_EQ(u["followup_due_at"], 123);

  // The e-mail is good and the phone is not, since no country code starts with 0. The get that
  // follows shows the old e-mail, so the values have to be checked before the first of them is
  // written.
  EXPECT_EQ(fails({{"action", "update"}, {"id", id}, {"email", "new@example.com"}, {"phone", "+0123456789"}}),
            contacts::kInvalidPhone);
  EXPECT_EQ(call({{"action", "get"}, {"id", id}})["contact"]["email"], "grace@example.com");
  EXPECT_EQ(fails({{"action", "update"}, {"id", contact("X", "intruder")}, {"company", "Z"}}),
            "Contact not found for user");
  EXPECT_EQ(refused({{"action", "update"}, {"id", "1"}}), "Missing id");
}

// Builds a duplicate with an earlier merge, a touchpoint, a to-do link, a note and deal roles,
// then checks that each of these ends up where it should after one merge.
TEST_F(ContactsToolTest, MergeMovesEverythingInOneTransaction) {
  const std::int32_t primary = contact("Keeper");
  const std::int32_t dup = contact("Copy");
  const std::int32_t earlier = contact("Earlier");
  // The duplicate is itself the target of an earlier merge. That shows further down that chains
  // are left as they are: after the main merge "Earlier" still points to the duplicate, not to the
  // keeper.
  call({{"action", "merge"}, {"primary_contact_id", dup}, {"duplicate_contact_id", earlier}});
  // Gives the duplicate something the keeper lacks, so that the merge result can show the keeper's
  // own fields are left alone.
  call({{"action", "update"}, {"id", dup}, {"email", "copy@example.com"}});
  call({{"action", "log_touchpoint"}, {"contact_id", dup}, {"summary", "call"}, {"occurred_at", 100}});
  const std::int32_t item = todo_item("follow the copy");
  call({{"action", "link_todo_to_contact"}, {"todo_id", item}, {"contact_id", dup}});
  exec("INSERT INTO contact_notes (contact_id, user_id, body, created_at) VALUES (" + std::to_string(dup) + ", '" +
       user + "', 'note', 1)");
  // Both on one deal (the primary's role stays unless the duplicate was the
  // deal's primary contact: that role is the stronger), the duplicate alone
  // on another.
  const std::int32_t shared = deal(user), own = deal(user), led = deal(user), held = deal(user);
  for (const auto& [d, c, role] :
       {std::tuple{shared, primary, "buyer"}, std::tuple{shared, dup, "buyer"}, std::tuple{own, dup, "champion"},
        std::tuple{led, primary, "participant"}, std::tuple{led, dup, "primary"}, std::tuple{held, primary, "primary"},
        std::tuple{held, dup, "participant"}}) {
    // Deal by deal: on shared both are buyers, on own only the duplicate has a role, on led the
    // duplicate is the primary contact, and on held the keeper is. The inserts bypass the tool,
    // which has no action here for deal roles.
    exec("INSERT INTO deal_contact_roles (deal_id, contact_id, role, created_at) VALUES (" + std::to_string(d) + ", " +
         std::to_string(c) + ", '" + role + "', 1)");
  }

  // These refused or failed calls run before the real merge, so any change they left behind would
  // show in the checks that follow it.
  EXPECT_EQ(refused({{"action", "merge"}, {"primary_contact_id", dup}, {"duplicate_contact_id", dup}}),
            "Cannot merge same contact");
  EXPECT_EQ(refused({{"action", "merge"}, {"duplicate_contact_id", dup}}), "Missing primary_contact_id");
  EXPECT_EQ(refused({{"action", "merge"}, {"primary_contact_id", dup}}), "Missing duplicate_contact_id");
  EXPECT_EQ(fails({{"action", "merge"}, {"primary_contact_id", primary},
                   {"duplicate_contact_id", contact("Foreign", "x-user")}}),
            "Contact not found for user");

  const json merged = call({{"action", "merge"}, {"primary_contact_id", primary}, {"duplicate_contact_id", dup}});
  EXPECT_EQ(merged["contact"]["id"], primary);
  EXPECT_TRUE(merged["contact"]["email"].is_null());  // nothing is copied over
  EXPECT_EQ(call({{"action", "get"}, {"id", dup}})["contact"]["merged_into_id"], primary);
  EXPECT_EQ(call({{"action", "get"}, {"id", earlier}})["contact"]["merged_into_id"], dup);
  const json listed = call({{"action", "list"}});
  // Only the keeper may be listed. "Copy" and "Earlier" are merged and hidden from the list, yet
  // the two gets above still find them by id.
  for (const auto& c : listed["contacts"]) EXPECT_EQ(c["id"], primary);

  // Both entries came from the duplicate. The to-do item was changed just now and the touchpoint
  // is dated 100, so newest first puts the item on top. The size is asserted first because the
  // next lines index into the array.
  const json timeline = call({{"action", "list_timeline"}, {"contact_id", primary}})["timeline"];
  ASSERT_EQ(timeline.size(), 2u);
  EXPECT_EQ(timeline[0]["source_type"], "todo");
  EXPECT_EQ(timeline[1]["source_type"], "touchpoint");
  {
  // The braces end the statements and the connection handle before the tool is called again below.
  auto conn = tool.get_store().value()->conn();
  auto roles = conn->get().prepare("SELECT deal_id, role FROM deal_contact_roles WHERE contact_id = " +
                                   std::to_string(primary) + " ORDER BY deal_id");
  std::vector<std::pair<std::int64_t, std::string>> got;
  while (*roles->step()) got.emplace_back(roles->column_int64(0), roles->column_text(1));
  // One row per deal is left. shared keeps a single buyer row, own brings over the champion role,
  // led is raised from participant to primary, and held stays primary because the duplicate's
  // weaker role does not replace it.
  EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::string>>{
                     {shared, "buyer"}, {own, "champion"}, {led, "primary"}, {held, "primary"}}));
  auto left = conn->get().prepare("SELECT COUNT(*) FROM deal_contact_roles WHERE contact_id = " + std::to_string(dup));
  ASSERT_TRUE(*left->step());
  EXPECT_EQ(left->column_int64(0), 0);
  auto notes = conn->get().prepare("SELECT COUNT(*) FROM contact_notes WHERE contact_id = " + std::to_string(primary));
  ASSERT_TRUE(*notes->step());
  EXPECT_EQ(notes->column_int64(0), 1);
  }
  // Repeating it is harmless.
  call({{"action", "merge"}, {"primary_contact_id", primary}, {"duplicate_contact_id", dup}});
}

// Another user's rows that name the duplicate (their touchpoints, notes,
// to-do links and roles on their deals) are theirs: the merge moves only the
// user's own, as a delete changes only the user's own.
TEST_F(ContactsToolTest, MergeMovesOnlyTheUsersOwnRows) {
  // A second user derived from this test's name, so these rows do not mix with those of other
  // tests in the file.
  const std::string other = user + "-other";
  const std::int32_t primary = contact("Keeper"), dup = contact("Copy");
  const std::string p = std::to_string(primary), d = std::to_string(dup);
  const std::int32_t mine = deal(user), theirs = deal(other);
  // Each user gets one touchpoint, one note and one item naming the same duplicate. Raw SQL is
  // needed because the tool refuses to tie another user's rows to this contact.
  for (const std::string& who : {user, other}) {
    exec("INSERT INTO touchpoints (user_id, contact_id, kind, summary, occurred_at, created_at) VALUES ('" + who +
         "', " + d + ", 'note', 's', 1, 1)");
    exec("INSERT INTO contact_notes (contact_id, user_id, body, created_at) VALUES (" + d + ", '" + who + "', 'n', 1)");
    exec("UPDATE todo_items SET contact_id = " + d + " WHERE id = " + std::to_string(todo_item("t", who)));
  }
  // On their deal the duplicate is the primary contact beside the primary as
  // a participant: neither role is theirs to drop or move.
  for (const auto& [on, c, role] : {std::tuple{mine, dup, "buyer"}, std::tuple{theirs, dup, "primary"},
                                    std::tuple{theirs, primary, "participant"}}) {
    exec("INSERT INTO deal_contact_roles (deal_id, contact_id, role, created_at) VALUES (" + std::to_string(on) +
         ", " + std::to_string(c) + ", '" + role + "', 1)");
  }
  call({{"action", "merge"}, {"primary_contact_id", primary}, {"duplicate_contact_id", dup}});

  auto conn = tool.get_store().value()->conn();
  ASSERT_TRUE(conn.ok());
  // A statement that cannot be prepared gives -1, which matches none of the expected counts, so a
  // bad query cannot pass as "no rows".
  const auto count = [&](const std::string& sql) {
    auto st = conn->get().prepare(sql);
    EXPECT_TRUE(st.ok() && *st->step()) << sql;
    return st.ok() ? st->column_int64(0) : -1;
  };
  const struct {
    const char* table;
    const char* owner;  // the column, or subquery, naming whose row it is
  } tables[] = {
      {"touchpoints", "user_id"},
      {"contact_notes", "user_id"},
      {"todo_items", "user_id"},
      {"deal_contact_roles", "(SELECT user_id FROM deals WHERE deals.id = deal_id)"},
  };
  for (const auto& t : tables) {
    SCOPED_TRACE(t.table);
    const auto rows = [&](const std::string& contact_id, const std::string& who) {
      return count("SELECT COUNT(*) FROM " + std::string(t.table) + " WHERE contact_id = " + contact_id + " AND " +
                   t.owner + " = '" + who + "'");
    };
    // The user's single row in each table has moved from the duplicate to the keeper, and the
    // other user's is still on the duplicate. The keeper has one foreign row only in the roles
    // table: the participant role this test put there itself.
    EXPECT_EQ(rows(d, user), 0);
    EXPECT_EQ(rows(p, user), 1);
    EXPECT_EQ(rows(d, other), 1);
    EXPECT_EQ(rows(p, other), std::string_view(t.table) == "deal_contact_roles" ? 1 : 0);
  }
  // Counting alone would miss a changed role, so this checks that the duplicate is still the
  // primary contact on the other user's deal.
  EXPECT_EQ(count("SELECT COUNT(*) FROM deal_contact_roles WHERE deal_id = " + std::to_string(theirs) +
                  " AND contact_id = " + d + " AND role = 'primary'"),
            1);
  // Leaving the foreign rows behind does not stop the merge: the duplicate is still marked as
  // merged.
  EXPECT_EQ(call({{"action", "get"}, {"id", dup}})["contact"]["merged_into_id"], primary);
}

TEST_F(ContactsToolTest, TouchpointsMoveLastContactedAndCheckTheirLinks) {
  const std::int32_t c = contact("Toucher");
  const std::int64_t before = contacts::now_ts();
  // An empty summary is accepted as given, while an absent one is refused further down. Without a
  // kind or time the touchpoint becomes a "note" dated at its creation, and the contact's
  // last_contacted_at takes the same time.
  const json t = call({{"action", "log_touchpoint"}, {"contact_id", c}, {"summary", ""}})["touchpoint"];
  EXPECT_EQ(t["kind"], "note");
  EXPECT_EQ(t["summary"], "");
  EXPECT_GE(t["occurred_at"].get<std::int64_t>(), before);
  EXPECT_EQ(t["occurred_at"], t["created_at"]);
  EXPECT_EQ(call({{"action", "get"}, {"id", c}})["contact"]["last_contacted_at"], t["occurred_at"]);

  const std::int32_t item = todo_item("call back");
  const std::int32_t d = deal(user);
  // Dated 365 days back (31536000 seconds). The kind keeps its capitals, and last_contacted_at
  // follows the touchpoint just logged even though it is older, so it moves back by a year.
  const json old = call({{"action", "log_touchpoint"}, {"contact_id", c}, {"summary", "Met"}, {"kind", "MEETING"},
                         {"occurred_at", before - 31536000}, {"todo_id", item}, {"deal_id", d}, {"details", "long"}})
                       ["touchpoint"];
  EXPECT_EQ(old["kind"], "MEETING");
  EXPECT_EQ(old["source_todo_id"], item);
  EXPECT_EQ(old["deal_id"], d);
  EXPECT_EQ(old["user_id"], user);
  EXPECT_EQ(call({{"action", "get"}, {"id", c}})["contact"]["last_contacted_at"], before - 31536000);

  // Links must exist and be the user's; nothing is written otherwise.
  EXPECT_EQ(fails({{"action", "log_touchpoint"}, {"contact_id", c}, {"summary", "x"}, {"todo_id", 99999999}}),
            "Record not found");
  EXPECT_EQ(fails({{"action", "log_touchpoint"}, {"contact_id", c}, {"summary", "x"}, {"todo_id", todo_item("t", "o")}}),
            "Todo does not belong to user");
  EXPECT_EQ(fails({{"action", "log_touchpoint"}, {"contact_id", c}, {"summary", "x"}, {"deal_id", 99999999}}),
            "Record not found");
  EXPECT_EQ(fails({{"action", "log_touchpoint"}, {"contact_id", c}, {"summary", "x"}, {"deal_id", deal("o")}}),
            "Deal not found for user");
  EXPECT_EQ(fails({{"action", "log_touchpoint"}, {"contact_id", contact("Other", "o")}, {"summary", "x"}}),
            "Contact not found for user");
  EXPECT_EQ(refused({{"action", "log_touchpoint"}, {"contact_id", c}}), "Missing summary");
  EXPECT_EQ(refused({{"action", "log_touchpoint"}, {"summary", "x"}}), "Missing contact_id");
  const json timeline = call({{"action", "list_timeline"}, {"contact_id", c}})["timeline"];
  ASSERT_EQ(timeline.size(), 2u);  // none from the refused calls
  EXPECT_EQ(timeline[1]["todo_id"], item);
  // Unlike the summary actions, the timeline does not take "id" in place of contact_id. For
  // another user's contact it answers with an empty list, where get reports an error.
  EXPECT_EQ(refused({{"action", "list_timeline"}, {"id", c}}), "Missing contact_id");
  EXPECT_TRUE(call({{"action", "list_timeline"}, {"contact_id", c}}, "o")["timeline"].empty());
}

// A follow-up or touchpoint time is Unix seconds or an ISO 8601 time with its
// offset, in the call as the tool reads it and in the action itself; any
// other value is refused, as a module refuses, and nothing is written.
TEST_F(ContactsToolTest, TimesAreUnixSecondsOrIsoTimesAndAnyOtherIsRefused) {
  constexpr std::int64_t kAt = 1797695694;  // 2026-12-19T15:54:54Z
  // canonical_call lowercases the action and turns the time fields into seconds. Both times name
  // the same instant, as 16:54:54 at +01:00 is 15:54:54 UTC. The same text under deal_id stays as
  // it is, so the conversion goes by key and not by how the value looks.
  EXPECT_EQ(tool.canonical_call({{"action", "Log_Touchpoint"}, {"occurred_at", "2026-12-19T16:54:54+01:00"},
                                 {"followup_due_at", "2026-12-19T15:54:54Z"}, {"deal_id", "2026-12-19T15:54:54Z"}}),
            json({{"action", "log_touchpoint"}, {"occurred_at", kAt}, {"followup_due_at", kAt},
                  {"deal_id", "2026-12-19T15:54:54Z"}}));

  const std::int32_t c = contact("Timed");
  const struct {
    const char* key;
    json call;        // the action, without its time
    const char* read;  // where the stored time shows
  } actions[] = {
      {"followup_due_at", {{"action", "create"}, {"full_name", "Timed later"}}, "contact"},
      {"followup_due_at", {{"action", "update"}, {"id", c}}, "contact"},
      {"occurred_at", {{"action", "log_touchpoint"}, {"contact_id", c}, {"summary", "met"}}, "touchpoint"},
  };
  for (const auto& a : actions) {
    SCOPED_TRACE(a.call.dump());
    const std::string refusal = std::string(a.key) + " must be Unix seconds or an ISO 8601 time with its UTC offset";
    // Takes a snapshot of the user's contacts and this contact's timeline. Comparing it before and
    // after the refused calls covers the three actions with one check.
    const auto written = [&] {
      return json::array({call({{"action", "list"}})["contacts"],
                          call({{"action", "list_timeline"}, {"contact_id", c}})["timeline"]});
    };
    const json before = written();
    // A word, a time without an offset, a fractional number as text and a floating-point number.
    // 1.5e9 is a whole amount, but JSON holds it as a float, and only integers are taken as
    // seconds.
    for (const json& unreadable : {json("tomorrow"), json("2026-12-19T15:54:54"), json("1797695694.0"), json(1.5e9)}) {
      json args = a.call;
      args[a.key] = unreadable;
      EXPECT_EQ(test::refusal_text(run(args)), refusal) << unreadable;
    }
    EXPECT_EQ(written(), before);
    json args = a.call;
    // Outer spaces, a space in place of the T and a fraction are accepted. 10:54:54.5 at -05:00 is
    // 15:54:54.5 UTC, and the half second is dropped, which gives kAt.
    args[a.key] = " 2026-12-19 10:54:54.5-05:00 ";
    EXPECT_EQ(call(args)[a.read][a.key], kAt);
    args[a.key] = "1797695694";  // Unix seconds written as text
    EXPECT_EQ(call(args)[a.read][a.key], kAt);
  }
}

TEST_F(ContactsToolTest, TimelineTakesLimitFromEachSideAndSortsStably) {
  const std::int32_t c = contact("Busy");
  const auto todos = tool.get_todo_store().value();
  for (int i = 0; i < 5; ++i) {
    // Five touchpoints dated 100 to 104 and five linked items, so that both sides hold more than
    // the limit used below.
    call({{"action", "log_touchpoint"}, {"contact_id", c}, {"summary", "t" + std::to_string(i)}, {"occurred_at", 100 + i}});
    const std::int32_t item = todo_item("item " + std::to_string(i));
    ASSERT_TRUE(todos->set_links(item, c, std::nullopt).ok());
  }
  const json timeline = call({{"action", "list_timeline"}, {"contact_id", c}, {"limit", 2}})["timeline"];
  // The limit applies to each side before they are joined, so a limit of 2 gives two items and two
  // touchpoints. Of the touchpoints the newest two remain: t4 at 104 and t3 at 103.
  ASSERT_EQ(timeline.size(), 4u);
  // The items were changed now, long after the touchpoints' times.
  EXPECT_EQ(timeline[0]["source_type"], "todo");
  EXPECT_EQ(timeline[1]["source_type"], "todo");
  EXPECT_EQ(timeline[2]["summary"], "t4");
  EXPECT_EQ(timeline[3]["summary"], "t3");
  // Pins the sorted key order and that unset fields are present as null instead of being left out.
  EXPECT_EQ(timeline[3].dump().rfind("{\"at\":103,\"deal_id\":null,\"details\":null,\"id\":", 0), 0u);
}

TEST_F(ContactsToolTest, FollowupsAreDueAtNowAndScheduledBySla) {
  // Each due time is set relative to this one reading of the clock, which keeps the overdue
  // contacts overdue however slowly the test runs.
  const std::int64_t now = contacts::now_ts();
  const std::int32_t early = create({{"full_name", "Early"}, {"followup_due_at", now - 100}})["id"];
  const std::int32_t late = create({{"full_name", "Late"}, {"followup_due_at", now - 10}})["id"];
  create({{"full_name", "Future"}, {"followup_due_at", now + 3600}});
  // The most overdue of the four. Once merged it must drop out; otherwise the count would be 3 and
  // it would come first.
  const std::int32_t gone = create({{"full_name", "Gone"}, {"followup_due_at", now - 1000}})["id"];
  call({{"action", "merge"}, {"primary_contact_id", early}, {"duplicate_contact_id", gone}});

  const json due = call({{"action", "list_followups_due"}});
  EXPECT_EQ(due["count"], 2);
  EXPECT_EQ(due["contacts"][0]["id"], early);

  // The limit takes the longest overdue contact, and an SLA of -5 hours is raised to 1, so the new
  // due time is the event's own timestamp plus 3600 seconds.
  const json one = call({{"action", "schedule_followups"}, {"limit", 1}, {"sla_hours", -5}});
  ASSERT_EQ(one["count"], 1);
  const json event = one["events"][0];
  EXPECT_EQ(event["contact_id"], early);
  EXPECT_EQ(event["event_type"], "followup_scheduled");
  EXPECT_EQ(event["sla_hours"], 1);
  EXPECT_EQ(event["user_id"], user);
  const std::int64_t at = event["timestamp"];
  EXPECT_GE(at, now);
  EXPECT_EQ(event["scheduled_for"], at + 3600);
  EXPECT_EQ(one["scheduled"][0]["followup_due_at"], at + 3600);

  // "Early" is now due in an hour and no longer qualifies, which leaves "Late". With no SLA given
  // 48 hours apply: 48 * 3600 = 172800 seconds.
  const json rest = call({{"action", "schedule_followups"}});
  ASSERT_EQ(rest["count"], 1);
  EXPECT_EQ(rest["events"][0]["contact_id"], late);
  EXPECT_EQ(rest["events"][0]["sla_hours"], 48);
  EXPECT_EQ(rest["events"][0]["scheduled_for"], rest["events"][0]["timestamp"].get<std::int64_t>() + 172800);
  // With nothing due both lists are still present and empty, so a caller can read them without
  // checking for the keys.
  const json none = call({{"action", "schedule_followups"}, {"sla_hours", 2}});
  EXPECT_EQ(none, (json{{"count", 0}, {"events", json::array()}, {"scheduled", json::array()}, {"status", "ok"}}));
}

TEST_F(ContactsToolTest, LinkTodoChecksContactItemAndDeal) {
  const std::int32_t c = contact("Linked");
  const std::int32_t item = todo_item("prepare offer");
  const std::int32_t d = deal(user);
  json linked = call({{"action", "link_todo_to_contact"}, {"todo_id", item}, {"contact_id", c}, {"deal_id", d}})["item"];
  EXPECT_EQ(linked["contact_id"], c);
  EXPECT_EQ(linked["deal_id"], d);
  EXPECT_EQ(linked["requires_result"], true);
  // Linking again replaces the whole link: leaving out the deal clears the one set before.
  // requires_result, which the first link turned on, stays on.
  linked = call({{"action", "link_todo_to_contact"}, {"todo_id", item}, {"contact_id", c}})["item"];
  EXPECT_TRUE(linked["deal_id"].is_null());
  EXPECT_EQ(linked["requires_result"], true);

  const std::int32_t foreign = todo_item("not yours", "stranger");
  EXPECT_EQ(fails({{"action", "link_todo_to_contact"}, {"todo_id", foreign}, {"contact_id", c}}),
            "Todo does not belong to user");
  // Reads the item from the store directly, because the user may not see it through the tool, and
  // shows that the failed call left it unlinked.
  EXPECT_TRUE(tool.get_todo_store().value()->get_item(foreign)->contact_id == std::nullopt);
  EXPECT_EQ(fails({{"action", "link_todo_to_contact"}, {"todo_id", item}, {"contact_id", c}, {"deal_id", deal("stranger")}}),
            "Deal not found for user");
  EXPECT_EQ(fails({{"action", "link_todo_to_contact"}, {"todo_id", 99999999}, {"contact_id", c}}), "Record not found");
  EXPECT_EQ(refused({{"action", "link_todo_to_contact"}, {"todo_id", std::to_string(item)}, {"contact_id", "x"}}),
            "Missing todo_id");
  EXPECT_EQ(refused({{"action", "link_todo_to_contact"}, {"todo_id", item}}), "Missing contact_id");
  EXPECT_EQ(fails({{"action", "link_todo_to_contact"}, {"todo_id", item}, {"contact_id", contact("S", "stranger")}}),
            "Contact not found for user");
}

TEST_F(ContactsToolTest, ContactSummaryCountsItemsAndTouchpoints) {
  const std::int32_t c = contact("Summed");
  json s = call({{"action", "get_contact_summary"}, {"contact_id", c}})["summary"];
  // Comparing the whole object pins the set of keys as well as the values: a field added to the
  // summary must be added here too. Counts start at 0 and unset times are null.
  EXPECT_EQ(s, (json{{"company", nullptr},       {"completed_todos", 0},       {"contact_id", c},
                     {"followup_due_at", nullptr}, {"followup_state", "unset"},   {"is_decision_maker", false},
                     {"job_title", "Stakeholder"}, {"last_contacted_at", nullptr}, {"latest_todo_at", nullptr},
                     {"latest_touchpoint_at", nullptr}, {"name", "Summed"},   {"open_todos", 0},
                     {"touchpoint_count", 0}}));
  // Items are linked through the store to keep the set-up short. Two stay open and the third is
  // completed, which gives the 2 and 1 expected below.
  const auto todos = tool.get_todo_store().value();
  for (const char* title : {"one", "two"}) ASSERT_TRUE(todos->set_links(todo_item(title), c, std::nullopt).ok());
  const std::int32_t done = todo_item("three");
  ASSERT_TRUE(todos->set_links(done, c, std::nullopt).ok());
  ASSERT_TRUE(todos->set_completed(done, true).ok());
  call({{"action", "log_touchpoint"}, {"contact_id", c}, {"summary", "a"}, {"occurred_at", 50}});
  call({{"action", "log_touchpoint"}, {"contact_id", c}, {"summary", "b"}, {"occurred_at", 70}});
  call({{"action", "update"}, {"id", c}, {"followup_due_at", contacts::now_ts() + 3600}});

  s = call({{"action", "get_contact_summary"}, {"id", c}})["summary"];
  EXPECT_EQ(s["open_todos"], 2);
  EXPECT_EQ(s["completed_todos"], 1);
  EXPECT_EQ(s["touchpoint_count"], 2);
  EXPECT_EQ(s["latest_touchpoint_at"], 70);
  // The items were changed moments ago, so the check allows 60 seconds instead of naming an exact
  // time.
  EXPECT_GE(s["latest_todo_at"].get<std::int64_t>(), contacts::now_ts() - 60);
  EXPECT_EQ(s["followup_state"], "scheduled");
  // A follow-up due at this very second already counts as due, so the boundary belongs to "due"
  // and not to "scheduled".
  call({{"action", "update"}, {"id", c}, {"followup_due_at", contacts::now_ts()}});
  EXPECT_EQ(call({{"action", "get_contact_summary"}, {"id", c}})["summary"]["followup_state"], "due");

  // A null id is not the same as an absent one: the key is there, so the tool does not fall back
  // to the valid contact_id beside it.
  EXPECT_EQ(refused({{"action", "get_contact_summary"}, {"id", nullptr}, {"contact_id", c}}), "Missing id/contact_id");
  EXPECT_EQ(fails({{"action", "get_contact_summary"}, {"id", contact("S", "other")}}), "Contact not found for user");
}

TEST_F(ContactsToolTest, FinancialSummaryTotalsTheContactsLedgerRows) {
  const std::int32_t c = contact("Payer");
  const std::int32_t other = contact("Someone");
  const json empty = call({{"action", "get_contact_financial_summary"}, {"id", c}})["summary"];
  EXPECT_EQ(empty, (json{{"collected_minor", 0}, {"contact_id", c}, {"intent_count", 0}, {"intent_total_minor", 0},
                         {"last_settlement_at", nullptr}, {"open_intents", 0}, {"outstanding_minor", 0},
                         {"settlement_count", 0}}));

  // Every ledger row below names this one deal and item; only the contact, status, amounts and
  // times differ between rows.
  const std::string d = std::to_string(deal(user)), t = std::to_string(todo_item("invoice"));
  // The finance store's triggers ask every ledger row for its evidence and audit chain.
  exec("INSERT INTO evidence_records (user_id, entity_type, entity_id, captured_at, created_at) VALUES ('" + user +
       "', 'deal', " + d + ", 1, 1)");
  const std::string evidence = "(SELECT MAX(id) FROM evidence_records)";
  // Counts up so that each payment intent gets an origin_ref of its own: ref1, ref2 and so on.
  int ref = 0;
  auto intent = [&](std::int32_t who, const char* status, int amount) {
    exec("INSERT INTO payment_intents (user_id, contact_id, deal_id, todo_id, status, amount_minor, currency, "
         "origin_ref, evidence_id, audit_chain_id, created_at, updated_at) VALUES ('" + user + "', " +
         std::to_string(who) + ", " + d + ", " + t + ", '" + status + "', " + std::to_string(amount) + ", 'EUR', 'ref" +
         std::to_string(++ref) + "', " + evidence + ", 'chain', 1, 1)");
  };
  // A failed payment is settled on an intent of its own: a confirmed one cannot fail later.
  auto settle = [&](const char* status, int amount, const char* confirmed_at, int created_at) {
    // MIN and MAX look at the whole table, so this relies on the file holding no other test's
    // intents. Confirmed settlements attach to the newest intent, which by then is the other
    // contact's 777 one, yet they name contact c. The totals below therefore go by the
    // settlement's own contact_id and not by its intent's.
    const char* intent = std::string_view(status) == "failed" ? "MIN" : "MAX";
    exec("INSERT INTO settlement_events (user_id, intent_id, contact_id, deal_id, todo_id, confirmed_at, "
         "amount_minor, status, evidence_id, audit_chain_id, created_at) VALUES ('" + user + "', (SELECT " + intent +
         "(id) FROM payment_intents), " + std::to_string(c) + ", " + d + ", " + t + ", " +
         confirmed_at + ", " + std::to_string(amount) + ", '" + status + "', " + evidence + ", 'chain', " +
         std::to_string(created_at) + ")");
  };
  // A cancelled intent is not open, but its amount still counts in the total and in what is
  // outstanding.
  intent(c, "cancelled", 5000);
  json s = call({{"action", "get_contact_financial_summary"}, {"contact_id", c}})["summary"];
  EXPECT_EQ(s["intent_count"], 1);
  EXPECT_EQ(s["intent_total_minor"], 5000);
  EXPECT_EQ(s["open_intents"], 0);
  EXPECT_EQ(s["outstanding_minor"], 5000);

  intent(c, "approved", 1000);
  intent(other, "approved", 777);
  settle("confirmed", 4000, "NULL", 300);  // counted at its creation
  settle("confirmed", 500, "200", 900);
  settle("failed", 9999, "NULL", 950);
  s = call({{"action", "get_contact_financial_summary"}, {"id", c}})["summary"];
  // Intents: 5000 + 1000 = 6000, without the other contact's 777. Collected: 4000 + 500 = 4500,
  // which leaves 1500 outstanding. The failed settlement raises the count to 3 but adds no money.
  EXPECT_EQ(s["intent_count"], 2);
  EXPECT_EQ(s["open_intents"], 1);
  EXPECT_EQ(s["intent_total_minor"], 6000);
  EXPECT_EQ(s["collected_minor"], 4500);
  EXPECT_EQ(s["outstanding_minor"], 1500);
  EXPECT_EQ(s["settlement_count"], 3);
  // The candidates are 300, the creation time of the row without a confirmation time, and 200, the
  // other's confirmation time. Its creation at 900 and the failed row's 950 must not be used.
  EXPECT_EQ(s["last_settlement_at"], 300);

  // Collected is now 4500 + 9000 = 13500 against intents of 6000. The outstanding amount stops at
  // 0 instead of falling to -7500.
  settle("confirmed", 9000, "1000", 1000);
  EXPECT_EQ(call({{"action", "get_contact_financial_summary"}, {"id", c}})["summary"]["outstanding_minor"], 0);
  EXPECT_EQ(refused({{"action", "get_contact_financial_summary"}}), "Missing id/contact_id");
}

TEST_F(ContactsToolTest, StoresOpenOnTheResolvedPathAndRetryAfterAFailedOpen) {
  // Equality with the bare path also shows that the spaces SetUp put around it were removed.
  EXPECT_EQ(tool.get_store().value()->path(), db_path());
  EXPECT_EQ(tool.get_todo_store().value()->path(), db_path());

  // Only a finance file: the contacts and payments live there, the to-do
  // items in their own store's file (the default database here).
  ContactsTool finance_only;
  const std::string finance = todo_env().db_path("finance_only.db");
  ASSERT_TRUE(finance_only.configure({{"tools", {{"finance", {{"sqlite_path", finance}}}}}}).ok());
  EXPECT_EQ(finance_only.get_store().value()->path(), finance);
  EXPECT_EQ(finance_only.get_finance_store().value()->path(), finance);
  EXPECT_EQ(finance_only.get_todo_store().value()->path(), todo_env().db_path("quillmote-bot.db"));

  ContactsTool broken;
  // A regular file stands where the database's directory should be, so c.db cannot be opened
  // beneath it. The temporary stream below closes at once, leaving the file on disk.
  const auto blocker = todo_env().root.path() / "not-a-dir";
  { std::ofstream(blocker.string()) << "x"; }
  const std::string path = (blocker / "c.db").string();
  // Configure succeeds with this unusable path because the store is opened only when a call needs
  // it; the error surfaces in execute.
  ASSERT_TRUE(broken.configure({{"tools", {{"contacts", {{"sqlite_path", path}}}}}}).ok());
  EXPECT_FALSE(broken.execute({{"action", "list"}, {"user_id", "u"}}).ok());
  std::filesystem::remove(blocker);
  // The same tool object works once the obstacle is gone, so a failed open must not be remembered.
  // The directory does not exist now either, and SQLite does not make directories, so it has to be
  // created on the way to opening the file.
  EXPECT_TRUE(broken.execute({{"action", "list"}, {"user_id", "u"}}).ok());
}

// The files of one tool change together: a configure refused while a call
// reads them leaves every store's file as it was (none half-applied).
TEST(ToolFilesTest, ABusyConfigureChangesNoFile) {
  // The constructor's path is the fallback for a store whose file the configuration does not
  // settle.
  ToolFiles files("/d/daemon.db");
  ASSERT_TRUE(files.configure({{"tools", {{"contacts", {{"sqlite_path", "/c.db"}}}, {"todo", {{"sqlite_path", "/t.db"}}}}}},
                              "Contacts tool lock busy")
                  .ok());
  {
    // The reading handle lasts to the end of the block. Configure must give up at once with the
    // busy message: the handle is held by this same thread, so waiting for it would not end.
    const auto reading = files.reading();
    const auto refused = files.configure({{"tools", {{"todo", {{"sqlite_path", "/other.db"}}}}}}, "Contacts tool lock busy");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "runtime error: Contacts tool lock busy");
  }
  EXPECT_EQ(files.file(db::Store::Contacts), "/c.db");
  EXPECT_EQ(files.file(db::Store::Todo), "/t.db");
  // No finance file was configured, so this store keeps the constructor's path and does not follow
  // the contacts or to-do file.
  EXPECT_EQ(files.file(db::Store::Finance), "/d/daemon.db");
}

}  // namespace
}  // namespace qm::tools
