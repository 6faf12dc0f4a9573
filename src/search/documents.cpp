#include "search/documents.h"


namespace qm::search {

namespace {
SearchDocument base(std::string_view kind, const std::string& user_id, std::int32_t id, const std::string& title,
                    std::int64_t created_at, std::int64_t updated_at) {
  SearchDocument d;
  d.doc_id = std::string(kind) + ":" + user_id + ":" + std::to_string(id);
  d.user_id = user_id;
  d.entity_type = std::string(kind);
  d.title = title;
  d.created_at = created_at;
  d.updated_at = updated_at;
  d.origin_ref = std::string(kind) + ":" + std::to_string(id);
  d.raw_id = id;
  return d;
}
}  // namespace

SearchDocument contact_to_search_document(const contacts::Contact& c) {
  SearchDocument d = base("contact", c.user_id, c.id, c.full_name, c.created_at, c.updated_at);
  d.subtitle = c.company;
  std::string body;
  bool any = false;
  // Absent parts leave no stray space: phone "555" and notes "vip" alone give "555 vip". With no
  // part present the body stays unset.
  for (const auto* part : {&c.email, &c.phone, &c.job_title, &c.notes}) {
    if (!*part) continue;
    if (any) body.push_back(' ');
    body += **part;
    any = true;
  }
  if (any) d.body = std::move(body);
  if (c.company) d.tags.push_back(*c.company);
  if (c.is_decision_maker.value_or(false)) d.tags.emplace_back("decision_maker");
  d.due_at = c.followup_due_at;
  return d;
}

SearchDocument deal_to_search_document(const dealflow::Deal& deal) {
  SearchDocument d = base("deal", deal.user_id, deal.id, deal.title, deal.created_at, deal.updated_at);
  d.subtitle = deal.account_name;
  std::string facts;
  if (deal.story_points) facts += "Story points: " + std::to_string(*deal.story_points);
  if (deal.t_shirt_size) {
    if (!facts.empty()) facts.push_back('\n');
    facts += "T-shirt size: " + *deal.t_shirt_size;
  }
  // Facts follow the notes after a blank line: notes "Call" with 5 story points give "Call", an
  // empty line, then "Story points: 5".
  if (deal.notes && !facts.empty()) {
    d.body = *deal.notes + "\n\n" + facts;
  } else if (deal.notes) {
    d.body = *deal.notes;
  } else if (!facts.empty()) {
    d.body = std::move(facts);
  }
  d.tags.push_back(deal.stage);
  if (deal.t_shirt_size) d.tags.push_back(*deal.t_shirt_size);
  // The prefix keeps a point count apart from stage and size tags: 5 points become "sp:5".
  if (deal.story_points) d.tags.push_back("sp:" + std::to_string(*deal.story_points));
  d.status = deal.stage;
  d.owner = deal.owner;
  d.priority = deal.risk_level;
  d.due_at = deal.expected_close_at;
  return d;
}

SearchDocument todo_to_search_document(const todo::TodoItem& t) {
  SearchDocument d = base("todo", t.user_id, t.id, t.title, t.created_at, t.updated_at);
  if (t.notes && t.dod) {
    d.body = *t.notes + "\n\nDefinition of done:\n" + *t.dod;
  } else if (t.notes) {
    d.body = *t.notes;
  } else if (t.dod) {
    d.body = "Definition of done:\n" + *t.dod;
  }
  // Dependency references serve as the tags; blank ones are dropped when the index builds its
  // document.
  d.tags = t.dependency_refs;
  d.status = t.completed_at ? "completed" : "open";
  d.priority = t.t_shirt_size;
  return d;
}

SearchDocument task_to_search_document(const tasks::ScheduledTask& t) {
  SearchDocument d = base("task", t.user_id, t.id, t.name, t.created_at, t.updated_at);
  d.body = t.prompt;
  d.status = t.enabled ? "enabled" : "disabled";
  // Set whether or not the task is enabled, so a disabled task can still show a due time.
  d.due_at = t.next_run_at;
  return d;
}

SearchDocument reminder_to_search_document(std::string_view user_id, const reminders::ReminderItem& r) {
  // The creation time also fills updated_at, so completing a reminder changes its status but not
  // that time.
  SearchDocument d = base("reminder", std::string(user_id), r.id, r.title, r.created_at, r.created_at);
  d.status = r.completed_at ? "completed" : "open";
  d.due_at = r.due_at;
  return d;
}

// Steps are indexed as JSON text, key names included; bytes that are not valid UTF-8 are replaced,
// where a strict dump would throw.
SearchDocument plan_to_search_document(const planning::PlanItem& p) {
  SearchDocument d = base("plan", p.user_id, p.id, p.title, p.created_at, p.updated_at);
  d.subtitle = p.goal;
  // nlohmann::json keeps object keys sorted, so dump() gives the compact,
  // key-ordered text.
  if (p.steps) d.body = p.steps->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  d.status = p.status;
  return d;
}

}  // namespace qm::search
