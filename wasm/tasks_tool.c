/* The scheduled tasks tool's module: action words compared exactly. */
#include "qm_tool.h"

static const qm_action_row rows[] = {
    {{"schedule"},
     "schedule",
     "kv.sqlite.tasks.schedule",
     {{{"name"}, QM_NEED_STRING, 0}, {{"prompt"}, QM_NEED_STRING, 0}, {{"run_at"}, QM_NEED_INTEGER, 0}}},
    {{"list"}, "list", "kv.sqlite.tasks.list", {{{0}, 0, 0}}},
    {{"enable"}, "enable", "kv.sqlite.tasks.enable", {{{"id"}, QM_NEED_INTEGER, 0}}},
    {{"disable", "cancel"}, "disable", "kv.sqlite.tasks.disable", {{{"id"}, QM_NEED_INTEGER, 0}}},
    {{"delete"}, "delete", "kv.sqlite.tasks.delete", {{{"id"}, QM_NEED_INTEGER, 0}}},
    {{"clear", "clear_all", "delete_all", "remove_all", "clean", "wipe"}, "clear", "kv.sqlite.tasks.clear", {{{0}, 0, 0}}},
};

static const qm_tool tool = {1, 0, QM_ROWS(rows)};
QM_TOOL_MODULE(tool)
