/* The reminders tool's module: action words compared exactly. */
#include "qm_tool.h"

static const qm_action_row rows[] = {
    {{"add", "create", "create_reminder", "remind", "set", "schedule"},
     "create",
     "kv.sqlite.reminders.create",
     {{{"title"}, QM_NEED_STRING, 0}}},
    {{"list", "list_reminders", "show"}, "list", "kv.sqlite.reminders.list", {{{0}, 0, 0}}},
    {{"complete", "done", "finish"}, "complete", "kv.sqlite.reminders.complete", {{{"id"}, QM_NEED_INTEGER, 0}}},
    {{"delete", "remove", "erase"}, "delete", "kv.sqlite.reminders.delete", {{{"id"}, QM_NEED_INTEGER, 0}}},
    {{"snooze"},
     "snooze",
     "kv.sqlite.reminders.snooze",
     {{{"id"}, QM_NEED_INTEGER, 0},
      {{"due_at", "delay_seconds", "in_seconds"}, QM_NEED_INTEGER, "Missing due_at or delay_seconds"}}},
    {{"clear", "clear_all", "clear_reminders"}, "clear", "kv.sqlite.reminders.clear", {{{0}, 0, 0}}},
};

static const qm_tool tool = {1, 0, QM_ROWS(rows)};
QM_TOOL_MODULE(tool)
