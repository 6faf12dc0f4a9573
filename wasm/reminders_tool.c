/* The reminders tool's module: canonical action words only. */
#include "qm_tool.h"

/* The refusal naming the first due key given that is no integer. */
#define DUE_GIVEN \
  {"due_at" QM_TIME_REFUSAL, "delay_seconds" QM_SECONDS_REFUSAL, "in_seconds" QM_SECONDS_REFUSAL}

static const qm_action_row rows[] = {
    /* Any one of the due keys an integer, or none of them given. */
    {"create",
     "kv.sqlite.reminders.create",
     {{{"title"}, QM_NEED_STRING, 0},
      {{"due_at", "delay_seconds", "in_seconds"}, QM_NEED_INTEGER_IF_GIVEN, 0, DUE_GIVEN}}},
    {"list", "kv.sqlite.reminders.list", {{{0}, 0, 0}}},
    {"complete", "kv.sqlite.reminders.complete", {{{"id"}, QM_NEED_INTEGER, 0}}},
    {"delete", "kv.sqlite.reminders.delete", {{{"id"}, QM_NEED_INTEGER, 0}}},
    {"snooze",
     "kv.sqlite.reminders.snooze",
     {{{"id"}, QM_NEED_INTEGER, 0},
      {{"due_at", "delay_seconds", "in_seconds"}, QM_NEED_INTEGER, "Missing due_at or delay_seconds", DUE_GIVEN}}},
    {"clear", "kv.sqlite.reminders.clear", {{{0}, 0, 0}}},
};

static const qm_tool tool = {1, QM_ROWS(rows)};
QM_TOOL_MODULE(tool)
