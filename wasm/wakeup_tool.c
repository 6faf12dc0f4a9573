/* The wake-up tool's module: canonical action words only. */
#include "qm_tool.h"

static const qm_action_row rows[] = {
    {"create",
     "kv.sqlite.wakeup.create",
     {{{"name"}, QM_NEED_STRING, 0}, {{"prompt"}, QM_NEED_STRING, 0}, {{"interval_minutes"}, QM_NEED_INTEGER, 0}}},
    {"list", "kv.sqlite.wakeup.list", {{{0}, 0, 0}}},
    {"enable", "kv.sqlite.wakeup.enable", {{{"id"}, QM_NEED_INTEGER, 0}}},
    {"disable", "kv.sqlite.wakeup.disable", {{{"id"}, QM_NEED_INTEGER, 0}}},
    {"delete", "kv.sqlite.wakeup.delete", {{{"id"}, QM_NEED_INTEGER, 0}}},
};

/* The leading 1 is needs_user: a call without a string user_id is refused before its action word
   is looked at, so even list has to carry one. */
static const qm_tool tool = {1, QM_ROWS(rows)};
QM_TOOL_MODULE(tool)
