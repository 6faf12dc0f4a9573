/* The deal flow tool's module: canonical action words only. */
#include "qm_tool.h"

/* The text is pasted onto the refusal for a missing title by literal concatenation, so it must
   remain a literal with its inner quotes escaped. */
#define EXAMPLE \
  "{\"action\":\"create\",\"user_id\":\"system\",\"title\":\"Acme Corp Platform License\"," \
  "\"account_name\":\"Acme Corp\",\"stage\":\"qualified\",\"value_cents\":15000000}"

static const qm_action_row rows[] = {
    {"create",
     "kv.sqlite.dealflow.create",
     {{{"title"}, QM_NEED_STRING, "Missing 'title'. Example: " EXAMPLE}, QM_NEED_TIME("expected_close_at")}},
    {"update", "kv.sqlite.dealflow.update", {{{"id"}, QM_NEED_INTEGER, 0}, QM_NEED_TIME("expected_close_at")}},
    {"list", "kv.sqlite.dealflow.list", {{{0}, 0, 0}}},
    {"get", "kv.sqlite.dealflow.get", {{{"id"}, QM_NEED_INTEGER, 0}}},
    /* The host requires the stage: refused here, a call without one is skipped, not failed. */
    {"move_stage", "kv.sqlite.dealflow.move_stage", {{{"id"}, QM_NEED_INTEGER, 0}, {{"stage"}, QM_NEED_STRING, 0}}},
    {"clone", "kv.sqlite.dealflow.clone", {{{"id"}, QM_NEED_INTEGER, 0}}},
    {"attach_contact",
     "kv.sqlite.dealflow.attach_contact",
     {{{"deal_id"}, QM_NEED_INTEGER, 0}, {{"contact_id"}, QM_NEED_INTEGER, 0}}},
    {"add_note", "kv.sqlite.dealflow.add_note", {{{"deal_id"}, QM_NEED_INTEGER, 0}, {{"body"}, QM_NEED_STRING, 0}}},
    {"list_notes", "kv.sqlite.dealflow.list_notes", {{{"deal_id"}, QM_NEED_INTEGER, 0}}},
    {"get_deal_health", "kv.sqlite.dealflow.get_health", {{{"id"}, QM_NEED_INTEGER, 0}}},
    {"link_todo_to_deal",
     "kv.sqlite.dealflow.link_todo",
     {{{"todo_id"}, QM_NEED_INTEGER, 0}, {{"deal_id"}, QM_NEED_INTEGER, 0}}},
    {"detect_stale", "kv.sqlite.dealflow.detect_stale", {{{0}, 0, 0}}},
};

static const qm_tool tool = {1, QM_ROWS(rows)};
QM_TOOL_MODULE(tool)
