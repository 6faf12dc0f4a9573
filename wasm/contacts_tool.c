/* The contacts tool's module: canonical action words only. */
#include "qm_tool.h"

/* This has to stay a macro for a string literal: the row below joins it to its own text by literal
   concatenation, which a variable could not do. */
#define EXAMPLE \
  "{\"action\":\"create\",\"user_id\":\"system\",\"full_name\":\"Jane Doe\",\"email\":\"jane@example.com\"," \
  "\"company\":\"Acme Corp\",\"job_title\":\"VP Engineering\",\"is_decision_maker\":true}"

/* Each row ties an action word to a host operation and the arguments it needs. The two names may
   differ: link_todo_to_contact runs contacts.link_todo. Rows with {0} name no argument, and the id
   key varies, being contact_id where another record is involved. */
static const qm_action_row rows[] = {
    {"create",
     "kv.sqlite.contacts.create",
     {{{"full_name"}, QM_NEED_STRING, "Missing 'full_name'. Example: " EXAMPLE}, QM_NEED_TIME("followup_due_at")}},
    {"update", "kv.sqlite.contacts.update", {{{"id"}, QM_NEED_INTEGER, 0}, QM_NEED_TIME("followup_due_at")}},
    {"list", "kv.sqlite.contacts.list", {{{0}, 0, 0}}},
    {"get", "kv.sqlite.contacts.get", {{{"id"}, QM_NEED_INTEGER, 0}}},
    {"merge",
     "kv.sqlite.contacts.merge",
     {{{"primary_contact_id"}, QM_NEED_INTEGER, 0}, {{"duplicate_contact_id"}, QM_NEED_INTEGER, 0}}},
    {"log_touchpoint",
     "kv.sqlite.contacts.log_touchpoint",
     {{{"contact_id"}, QM_NEED_INTEGER, 0}, {{"summary"}, QM_NEED_STRING, 0}, QM_NEED_TIME("occurred_at")}},
    {"list_timeline", "kv.sqlite.contacts.list_timeline", {{{"contact_id"}, QM_NEED_INTEGER, 0}}},
    {"link_todo_to_contact",
     "kv.sqlite.contacts.link_todo",
     {{{"todo_id"}, QM_NEED_INTEGER, 0}, {{"contact_id"}, QM_NEED_INTEGER, 0}}},
    {"list_followups_due", "kv.sqlite.contacts.list_followups_due", {{{0}, 0, 0}}},
    {"schedule_followups", "kv.sqlite.contacts.schedule_followups", {{{0}, 0, 0}}},
};

static const qm_tool tool = {1, QM_ROWS(rows)};
QM_TOOL_MODULE(tool)
