// What each record contributes to its search document.
#include "search/documents.h"

#include <gtest/gtest.h>

namespace qm::search {
namespace {

// One contact is converted twice, so the second half shows which fields follow the record when
// company appears and the phone, the notes and the flag go away.
TEST(ContactDocument, BodyTagsAndSubtitle) {
  contacts::Contact c;
  c.id = 5;
  c.user_id = "u";
  c.full_name = "Ada";
  c.phone = "+15550100";
  c.notes = "met at the fair";
  c.is_decision_maker = true;
  c.followup_due_at = 77;
  c.created_at = 1;
  c.updated_at = 2;
  auto d = contact_to_search_document(c);
  EXPECT_EQ(d.doc_id, "contact:u:5");
  EXPECT_EQ(d.origin_ref, "contact:5");
  EXPECT_EQ(d.entity_type, "contact");
  EXPECT_EQ(d.title, "Ada");
  EXPECT_EQ(d.body, "+15550100 met at the fair");
  EXPECT_FALSE(d.subtitle.has_value());
  EXPECT_EQ(d.tags, std::vector<std::string>{"decision_maker"});
  EXPECT_EQ(d.due_at, 77);
  // Each of the three is an optional, so the || asks whether one holds a value at all, whatever
  // that value is.
  EXPECT_FALSE(d.status || d.owner || d.priority);

  c.company = "Acme";
  c.phone.reset();
  c.notes.reset();
  c.is_decision_maker = false;
  d = contact_to_search_document(c);
  EXPECT_EQ(d.subtitle, "Acme");
  // The company doubles as a tag, and clearing the flag removes "decision_maker" rather than
  // leaving an old tag behind.
  EXPECT_EQ(d.tags, std::vector<std::string>{"Acme"});
  EXPECT_FALSE(d.body.has_value());
}

TEST(DealDocument, BodyRuleAndTags) {
  dealflow::Deal base;
  base.id = 3;
  base.user_id = "u";
  base.title = "Renewal";
  base.stage = "qualified";
  // The first three fields go into the deal, the last two are expected back. Notes come first,
  // then a blank line, then the size lines; a missing part leaves neither a label nor a stray
  // newline.
  struct Case {
    std::optional<std::string> notes;
    std::optional<std::int32_t> points;
    std::optional<std::string> size;
    std::optional<std::string> body;
    std::vector<std::string> tags;
  } cases[] = {
      {"Call back", 8, "M", "Call back\n\nStory points: 8\nT-shirt size: M", {"qualified", "M", "sp:8"}},
      {std::nullopt, 5, std::nullopt, "Story points: 5", {"qualified", "sp:5"}},
      {"Notes only", std::nullopt, std::nullopt, "Notes only", {"qualified"}},
      {std::nullopt, std::nullopt, "L", "T-shirt size: L", {"qualified", "L"}},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, {"qualified"}},
  };
  for (const auto& tc : cases) {
    // A fresh copy for each case keeps notes or points of an earlier row from leaking into the
    // next.
    auto deal = base;
    deal.notes = tc.notes;
    deal.story_points = tc.points;
    deal.t_shirt_size = tc.size;
    deal.owner = "mira";
    deal.risk_level = "high";
    deal.expected_close_at = 9;
    const auto d = deal_to_search_document(deal);
    EXPECT_EQ(d.body, tc.body);
    EXPECT_EQ(d.tags, tc.tags);
    EXPECT_EQ(d.status, "qualified");
    EXPECT_EQ(d.owner, "mira");
    // Priority is filled from risk_level, not from the points or the size.
    EXPECT_EQ(d.priority, "high");
    EXPECT_EQ(d.due_at, 9);
    EXPECT_EQ(d.doc_id, "deal:u:3");
  }
}

TEST(TodoDocument, BodyStatusTagsAndNoDueTime) {
  todo::TodoItem t;
  t.id = 4;
  t.user_id = "u";
  t.title = "Ship";
  t.dod = "tests pass";
  t.dependency_refs = {"todo:1", ""};
  t.due_at = 50;
  t.t_shirt_size = "S";
  auto d = todo_to_search_document(t);
  EXPECT_EQ(d.body, "Definition of done:\ntests pass");
  EXPECT_EQ(d.status, "open");
  // Dependency refs become tags unfiltered and in order, the blank one included.
  EXPECT_EQ(d.tags, (std::vector<std::string>{"todo:1", ""}));
  EXPECT_EQ(d.priority, "S");
  // The item has due_at 50, yet the document must not carry it, unlike tasks and reminders.
  EXPECT_FALSE(d.due_at.has_value());
  t.notes = "n";
  // Status follows from whether completed_at is set: "open" before, "completed" after.
  t.completed_at = 60;
  d = todo_to_search_document(t);
  EXPECT_EQ(d.body, "n\n\nDefinition of done:\ntests pass");
  EXPECT_EQ(d.status, "completed");
}

TEST(TaskReminderPlanDocuments, FieldsOfTheSmallerKinds) {
  tasks::ScheduledTask task;
  task.id = 1;
  task.user_id = "u";
  task.name = "Digest";
  task.prompt = "summarise";
  task.enabled = false;
  task.next_run_at = 99;
  auto d = task_to_search_document(task);
  EXPECT_EQ(d.status, "disabled");
  EXPECT_EQ(d.body, "summarise");
  EXPECT_EQ(d.due_at, 99);
  EXPECT_EQ(d.title, "Digest");

  reminders::ReminderItem r;
  r.id = 2;
  r.title = "Dentist";
  r.due_at = 10;
  r.created_at = 3;
  // The owner is passed beside the item, and both doc_id and user_id are built from that argument.
  d = reminder_to_search_document("owner", r);
  EXPECT_EQ(d.doc_id, "reminder:owner:2");
  EXPECT_EQ(d.user_id, "owner");
  // With just created_at set to 3, the document takes it as its update time too.
  EXPECT_EQ(d.updated_at, 3);
  EXPECT_EQ(d.status, "open");
  EXPECT_EQ(d.due_at, 10);

  planning::PlanItem p;
  p.id = 6;
  p.user_id = "u";
  p.title = "Launch";
  p.goal = "";
  p.status = "draft";
  p.steps = nlohmann::json::parse(R"([{"title":"a","id":1},{"title":"b"}])");
  d = plan_to_search_document(p);
  EXPECT_EQ(d.subtitle, std::optional<std::string>(""));
  // Steps are indexed as compact JSON text. nlohmann::json sorts object keys, so "id" comes before
  // "title" although the input had them the other way round.
  EXPECT_EQ(d.body, R"([{"id":1,"title":"a"},{"title":"b"}])");
  EXPECT_EQ(d.status, "draft");
  EXPECT_FALSE(d.due_at.has_value());
  p.steps.reset();
  EXPECT_FALSE(plan_to_search_document(p).body.has_value());
}

}  // namespace
}  // namespace qm::search
