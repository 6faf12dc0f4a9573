/* The wake-up tool's module: action words compared exactly. */
#include "qm_tool.h"

static const qm_action_row rows[] = {
    {{"create"},
     "create",
     "kv.sqlite.wakeup.create",
     {{{"name"}, QM_NEED_STRING, 0}, {{"prompt"}, QM_NEED_STRING, 0}, {{"interval_minutes"}, QM_NEED_INTEGER, 0}}},
    {{"list"}, "list", "kv.sqlite.wakeup.list", {{{0}, 0, 0}}},
    {{"enable"}, "enable", "kv.sqlite.wakeup.enable", {{{"id"}, QM_NEED_INTEGER, 0}}},
    {{"disable"}, "disable", "kv.sqlite.wakeup.disable", {{{"id"}, QM_NEED_INTEGER, 0}}},
    {{"delete"}, "delete", "kv.sqlite.wakeup.delete", {{{"id"}, QM_NEED_INTEGER, 0}}},
};

static const qm_tool tool = {1, 0, QM_ROWS(rows)};
QM_TOOL_MODULE(tool)
