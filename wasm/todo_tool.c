/* The todo tool's module: action words compared exactly. */
#include "qm_tool.h"

static const qm_action_row rows[] = {
    {{"add", "new", "create"}, "create", "kv.sqlite.todo.create", {{{"title"}, QM_NEED_STRING, 0}}},
    {{"create_many", "create_list", "bulk_create", "create_items", "add_many"},
     "create_many",
     "kv.sqlite.todo.create_many",
     {{{"items"}, QM_NEED_NONEMPTY_ARRAY, 0}}},
    {{"list"}, "list", "kv.sqlite.todo.list", {{{0}, 0, 0}}},
    {{"complete"}, "complete", "kv.sqlite.todo.complete", {{{"id"}, QM_NEED_INTEGER, 0}}},
    {{"reopen"}, "reopen", "kv.sqlite.todo.reopen", {{{"id"}, QM_NEED_INTEGER, 0}}},
    {{"delete"}, "delete", "kv.sqlite.todo.delete", {{{"id"}, QM_NEED_INTEGER, 0}}},
    {{"clear", "clear_all", "delete_all", "remove_all", "clean", "wipe"}, "clear", "kv.sqlite.todo.clear", {{{0}, 0, 0}}},
    {{"reorder"}, "reorder", "kv.sqlite.todo.reorder", {{{"ordered_ids"}, QM_NEED_NONEMPTY_ARRAY, 0}}},
};

static const qm_tool tool = {1, 0, QM_ROWS(rows)};
QM_TOOL_MODULE(tool)
