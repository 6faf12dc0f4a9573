/* The planning tool's module: canonical action words only. */
#include "qm_tool.h"

/* Both the title and the goal refusal end with this example, so it has to show both fields. Its
   steps are optional as far as the row below is concerned. */
#define EXAMPLE \
  "{\"action\":\"create\",\"user_id\":\"system\",\"title\":\"Weekly Review\",\"goal\":\"Close 3 deals by Q1 end\"," \
  "\"steps\":[\"Audit todos\",\"Review deals\"]}"

/* An update needs only the id here; list and clear name no argument. */
static const qm_action_row rows[] = {
    {"create",
     "kv.sqlite.planning.create",
     {{{"title"}, QM_NEED_STRING, "Missing 'title'. Example: " EXAMPLE},
      {{"goal"}, QM_NEED_STRING, "Missing 'goal'. Example: " EXAMPLE}}},
    {"list", "kv.sqlite.planning.list", {{{0}, 0, 0}}},
    {"get", "kv.sqlite.planning.get", {{{"id"}, QM_NEED_INTEGER, 0}}},
    {"update", "kv.sqlite.planning.update", {{{"id"}, QM_NEED_INTEGER, 0}}},
    {"delete", "kv.sqlite.planning.delete", {{{"id"}, QM_NEED_INTEGER, 0}}},
    {"clear", "kv.sqlite.planning.clear", {{{0}, 0, 0}}},
};

static const qm_tool tool = {1, QM_ROWS(rows)};
QM_TOOL_MODULE(tool)
