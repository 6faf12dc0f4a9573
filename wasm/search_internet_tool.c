/* The internet search tool's module: no action word; the input goes on unchanged. */
#include "qm_tool.h"

static const qm_action_row rows[] = {
    {0, "search.internet", {{{"query"}, QM_NEED_STRING, 0}}},
};

static const qm_tool tool = {0, QM_ROWS(rows)};
QM_TOOL_MODULE(tool)
