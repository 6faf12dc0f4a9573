/* The scheduled tasks tool's module: canonical action words only. */
#include "qm_tool.h"

/* Needs are checked left to right, so a schedule call lacking both name and run_at is refused for
   name. Only run_at has a text of its own for a value of the wrong kind. */
static const qm_action_row rows[] = {
    {"schedule",
     "kv.sqlite.tasks.schedule",
     {{{"name"}, QM_NEED_STRING, 0}, {{"prompt"}, QM_NEED_STRING, 0}, {{"run_at"}, QM_NEED_INTEGER, 0, {"run_at" QM_TIME_REFUSAL}}}},
    {"list", "kv.sqlite.tasks.list", {{{0}, 0, 0}}},
    {"enable", "kv.sqlite.tasks.enable", {{{"id"}, QM_NEED_INTEGER, 0}}},
    {"disable", "kv.sqlite.tasks.disable", {{{"id"}, QM_NEED_INTEGER, 0}}},
    {"delete", "kv.sqlite.tasks.delete", {{{"id"}, QM_NEED_INTEGER, 0}}},
    {"clear", "kv.sqlite.tasks.clear", {{{0}, 0, 0}}},
};

static const qm_tool tool = {1, QM_ROWS(rows)};
QM_TOOL_MODULE(tool)
