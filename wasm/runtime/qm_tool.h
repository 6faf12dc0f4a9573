/* What every tool module does: check the call's arguments against the tool's
   action table and answer one capability request, or an invalid_args refusal.
   A tool module is its table plus one line that exports execute. Action words
   are compared exactly: the host hands every call over with its action word
   already in its canonical spelling, so the module reads no aliases and no
   letter case of its own. */
#ifndef QM_TOOL_H
#define QM_TOOL_H

#include "qm_rt.h"

typedef enum {
  QM_NEED_STRING,
  QM_NEED_INTEGER,
  QM_NEED_NONEMPTY_ARRAY,
  QM_NEED_NONBLANK_STRING,
  QM_NEED_INTEGER_IF_GIVEN /* an integer, or none of the keys given (absent or null) */
} qm_need_kind;

typedef struct {
  const char* keys[4]; /* any one of them, of the kind, satisfies the need */
  qm_need_kind kind;
  const char* message; /* 0: "Missing " followed by keys[0] */
  /* When unmet with a key given (not absent, not null): the refusal naming
     the first such key, by its position in keys; 0: message. */
  const char* given[4];
} qm_need;

typedef struct {
  const char* action; /* the one action word that selects the row; 0: no action check */
  const char* capability;
  qm_need needs[3]; /* checked in order */
} qm_action_row;

typedef struct {
  int needs_user; /* user_id must be a string */
  const qm_action_row* rows;
  qm_u32 row_count;
} qm_tool;

#define QM_ROWS(rows) (rows), (qm_u32)(sizeof(rows) / sizeof((rows)[0]))

/* A time the tool takes as Unix seconds. The host has already turned an ISO
   8601 time with its offset into its seconds, so any other value given would
   reach the tool as no time at all (and the record another date): refused. */
#define QM_TIME_REFUSAL " must be Unix seconds or an ISO 8601 time with its UTC offset"
#define QM_NEED_TIME(key) {{key}, QM_NEED_INTEGER_IF_GIVEN, key QM_TIME_REFUSAL, {0}}
/* A count of seconds the tool adds to the current time. */
#define QM_SECONDS_REFUSAL " must be a whole number of seconds"

qm_i64 qm_tool_execute(const qm_tool* tool, const char* input, qm_i32 len);

/* Defines the module's execute export over its table. */
#define QM_TOOL_MODULE(tool) \
  QM_EXPORT("execute") qm_i64 execute(const char* input, qm_i32 len) { return qm_tool_execute(&(tool), input, len); }

#endif
