/* The todo tool's module: canonical action words only. */
#include "qm_tool.h"

/* A {0} key list ends the needs at once, so list and clear check nothing beyond user_id and the
   action word. An empty items array is refused as "Missing items", just like an absent one. */
static const qm_action_row rows[] = {
    {"create", "kv.sqlite.todo.create", {{{"title"}, QM_NEED_STRING, 0}}},
    {"create_many", "kv.sqlite.todo.create_many", {{{"items"}, QM_NEED_NONEMPTY_ARRAY, 0}}},
    {"list", "kv.sqlite.todo.list", {{{0}, 0, 0}}},
    {"complete", "kv.sqlite.todo.complete", {{{"id"}, QM_NEED_INTEGER, 0}}},
    {"reopen", "kv.sqlite.todo.reopen", {{{"id"}, QM_NEED_INTEGER, 0}}},
    {"delete", "kv.sqlite.todo.delete", {{{"id"}, QM_NEED_INTEGER, 0}}},
    {"clear", "kv.sqlite.todo.clear", {{{0}, 0, 0}}},
    {"reorder", "kv.sqlite.todo.reorder", {{{"ordered_ids"}, QM_NEED_NONEMPTY_ARRAY, 0}}},
};

static const qm_tool tool = {1, QM_ROWS(rows)};
QM_TOOL_MODULE(tool)
