/* The agent jobs tool's module: canonical action words only. */
#include "qm_tool.h"

static const qm_action_row rows[] = {
    {"create",
     "kv.sqlite.agent_jobs.create",
     {{{"title"}, QM_NEED_STRING, 0}, {{"payload_text"}, QM_NEED_NONBLANK_STRING, 0}, QM_NEED_TIME("scheduled_at")}},
    {"list", "kv.sqlite.agent_jobs.list", {{{0}, 0, 0}}},
    {"cancel", "kv.sqlite.agent_jobs.cancel", {{{"job_id"}, QM_NEED_INTEGER, 0}}},
};

static const qm_tool tool = {1, QM_ROWS(rows)};
QM_TOOL_MODULE(tool)
