/* The GitHub connector tool's module: the input goes on unchanged. */
#include "qm_tool.h"

static const qm_action_row rows[] = {
    {"list_tools", "github.list_tools", {{{0}, 0, 0}}},
    {"call_tool", "github.call_tool", {{{"tool"}, QM_NEED_STRING, 0}}},
};

static const qm_tool tool = {0, QM_ROWS(rows)};
QM_TOOL_MODULE(tool)
