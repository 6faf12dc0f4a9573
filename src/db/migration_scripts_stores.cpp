// Memory, scheduling, plan, agent-job and budget tables of the migration set.
#include "db/migration_scripts.h"

namespace qm::db::scripts {

// Each of messages and memories has a full-text twin whose rowid is the row's own id, filled by
// the AFTER INSERT trigger, so a search hit leads straight back to its row. message_id and
// memory_id are UNINDEXED: stored but not searched. user_id is searchable text, so a MATCH without
// a column filter looks in it too. edges and memory_links name their ends by type and id with no
// foreign key, so deleting a row leaves its links behind; AUTOINCREMENT stops a later memory from
// taking over an old memory_id.
const std::string_view kCreateMemoryUp = R"SQL(
CREATE TABLE IF NOT EXISTS messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    timestamp BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_messages_user_time ON messages(user_id, timestamp);
CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(content, user_id, message_id UNINDEXED);
CREATE TRIGGER IF NOT EXISTS messages_ai AFTER INSERT ON messages BEGIN
    INSERT INTO messages_fts(rowid, content, user_id, message_id) VALUES (new.id, new.content, new.user_id, new.id);
END;
CREATE TRIGGER IF NOT EXISTS messages_ad AFTER DELETE ON messages BEGIN
    INSERT INTO messages_fts(messages_fts, rowid, content, user_id, message_id) VALUES ('delete', old.id, old.content, old.user_id, old.id);
END;
CREATE TRIGGER IF NOT EXISTS messages_au AFTER UPDATE ON messages BEGIN
    INSERT INTO messages_fts(messages_fts, rowid, content, user_id, message_id) VALUES ('delete', old.id, old.content, old.user_id, old.id);
    INSERT INTO messages_fts(rowid, content, user_id, message_id) VALUES (new.id, new.content, new.user_id, new.id);
END;
CREATE TABLE IF NOT EXISTS memories (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    summary TEXT NOT NULL,
    tags TEXT,
    salience REAL,
    created_at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_memories_user_time ON memories(user_id, created_at);
CREATE TABLE IF NOT EXISTS entities (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    name TEXT NOT NULL,
    entity_type TEXT NOT NULL,
    canonical_id TEXT,
    created_at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_entities_user_name ON entities(user_id, name);
CREATE TABLE IF NOT EXISTS events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    event_type TEXT NOT NULL,
    payload TEXT,
    occurred_at BIGINT,
    created_at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_events_user_time ON events(user_id, created_at);
CREATE TABLE IF NOT EXISTS facts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    subject TEXT NOT NULL,
    predicate TEXT NOT NULL,
    object TEXT NOT NULL,
    confidence REAL,
    source TEXT,
    created_at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_facts_user_subject ON facts(user_id, subject);
CREATE TABLE IF NOT EXISTS edges (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    src_node_type TEXT NOT NULL,
    src_node_id INTEGER NOT NULL,
    dst_node_type TEXT NOT NULL,
    dst_node_id INTEGER NOT NULL,
    edge_type TEXT NOT NULL,
    weight REAL,
    created_at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_edges_user_src ON edges(user_id, src_node_type, src_node_id, edge_type);
CREATE TABLE IF NOT EXISTS memory_links (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    memory_id INTEGER NOT NULL,
    node_type TEXT NOT NULL,
    node_id INTEGER NOT NULL,
    created_at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_memory_links_memory ON memory_links(memory_id, node_type);
CREATE VIRTUAL TABLE IF NOT EXISTS memories_fts USING fts5(summary, user_id, memory_id UNINDEXED);
CREATE TRIGGER IF NOT EXISTS memories_ai AFTER INSERT ON memories BEGIN
    INSERT INTO memories_fts(rowid, summary, user_id, memory_id) VALUES (new.id, new.summary, new.user_id, new.id);
END;
CREATE TRIGGER IF NOT EXISTS memories_ad AFTER DELETE ON memories BEGIN
    INSERT INTO memories_fts(memories_fts, rowid, summary, user_id, memory_id) VALUES ('delete', old.id, old.summary, old.user_id, old.id);
END;
CREATE TRIGGER IF NOT EXISTS memories_au AFTER UPDATE ON memories BEGIN
    INSERT INTO memories_fts(memories_fts, rowid, summary, user_id, memory_id) VALUES ('delete', old.id, old.summary, old.user_id, old.id);
    INSERT INTO memories_fts(rowid, summary, user_id, memory_id) VALUES (new.id, new.summary, new.user_id, new.id);
END;
)SQL";

// Only triggers and tables are named, because SQLite drops an index together with its table. The
// triggers go before the full-text table they write to, and IF EXISTS lets the script pass over
// anything already gone.
const std::string_view kCreateMemoryDown = R"SQL(
DROP TRIGGER IF EXISTS memories_au;
DROP TRIGGER IF EXISTS memories_ad;
DROP TRIGGER IF EXISTS memories_ai;
DROP TABLE IF EXISTS memories_fts;
DROP TABLE IF EXISTS memory_links;
DROP TABLE IF EXISTS edges;
DROP TABLE IF EXISTS facts;
DROP TABLE IF EXISTS events;
DROP TABLE IF EXISTS entities;
DROP TABLE IF EXISTS memories;
DROP TRIGGER IF EXISTS messages_au;
DROP TRIGGER IF EXISTS messages_ad;
DROP TRIGGER IF EXISTS messages_ai;
DROP TABLE IF EXISTS messages_fts;
DROP TABLE IF EXISTS messages;
)SQL";

// IF NOT EXISTS leaves an existing table exactly as it is, so a column added to this text would
// reach new databases only; older ones need a migration of their own. completed_at and fired_at
// are separate and may be NULL, so a reminder can be fired without being completed. The index
// leads with user_id, which suits one user's reminders by due time but not a search by due_at
// across users.
const std::string_view kCreateRemindersUp = R"SQL(
CREATE TABLE IF NOT EXISTS reminders (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    title TEXT NOT NULL,
    due_at BIGINT NOT NULL,
    created_at BIGINT NOT NULL,
    completed_at BIGINT,
    fired_at BIGINT
);
CREATE INDEX IF NOT EXISTS idx_reminders_user_due ON reminders(user_id, due_at);
)SQL";
// SQLite would drop the index with its table, and IF EXISTS would forgive the reverse order, so
// naming the index first is a matter of form.
const std::string_view kCreateRemindersDown =
    "DROP INDEX IF EXISTS idx_reminders_user_due;\nDROP TABLE IF EXISTS reminders;\n";

// This migration shares version 20260202 with the wake-up one, which stands later in
// migration_set(), so the runner skips this script; migration_up_script() still hands it out by
// its full name. status has no CHECK, so the table takes any text that is not NULL. INTEGER here
// and BIGINT in the reminders table have the same affinity in SQLite and store times alike.
const std::string_view kCreatePlansUp = R"SQL(
CREATE TABLE IF NOT EXISTS plans (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    title TEXT NOT NULL,
    goal TEXT NOT NULL,
    steps_json TEXT,
    status TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS plans_user_idx ON plans(user_id, created_at);
)SQL";
// plan_step_dependencies refers to plans by a bare plan_id without a foreign key, so dropping
// plans neither fails because of those rows nor removes them.
const std::string_view kCreatePlansDown = "DROP INDEX IF EXISTS plans_user_idx;\nDROP TABLE IF EXISTS plans;\n";

// The index puts enabled before next_run_at so that a search for due work is one short range: with
// enabled = 1 AND next_run_at <= 1000 it reads just the enabled rows up to 1000, in due order.
// next_run_at is required and has no default, so whoever inserts a row must work out its first
// run; last_run_at may stay NULL until there has been one. This is the last migration of version
// 20260202, hence the one the runner applies.
const std::string_view kCreateWakeupUp = R"SQL(
CREATE TABLE IF NOT EXISTS wakeup_tasks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    name TEXT NOT NULL,
    prompt TEXT NOT NULL,
    interval_minutes INTEGER NOT NULL,
    enabled BOOLEAN NOT NULL DEFAULT 1,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    last_run_at INTEGER,
    next_run_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS wakeup_tasks_due_idx ON wakeup_tasks(enabled, next_run_at);
)SQL";
// A rollback would have to take creator_json off first, because the ALTER in
// kRecordWorkCreatorsDown fails once this table is gone.
const std::string_view kCreateWakeupDown =
    "DROP INDEX IF EXISTS wakeup_tasks_due_idx;\nDROP TABLE IF EXISTS wakeup_tasks;\n";

// Unlike wakeup_tasks, interval_minutes may be NULL here, so a task can exist without a repeat
// interval. run_at and next_run_at are both required, and the index covers next_run_at only; a
// search for due tasks by run_at would not be served by it.
const std::string_view kCreateTasksUp = R"SQL(
CREATE TABLE IF NOT EXISTS scheduled_tasks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    name TEXT NOT NULL,
    prompt TEXT NOT NULL,
    run_at INTEGER NOT NULL,
    interval_minutes INTEGER,
    enabled BOOLEAN NOT NULL DEFAULT 1,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    last_run_at INTEGER,
    next_run_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS scheduled_tasks_due_idx ON scheduled_tasks(enabled, next_run_at);
)SQL";
// The same order holds here as for wakeup_tasks: the creator_json column comes off before the
// table goes.
const std::string_view kCreateTasksDown =
    "DROP INDEX IF EXISTS scheduled_tasks_due_idx;\nDROP TABLE IF EXISTS scheduled_tasks;\n";

// UNIQUE(user_id, origin_ref) allows one state per item and user. A second plain INSERT for user
// 'a' and item 'x' fails whatever its status, so a change of status has to update the row or use
// an upsert on those two columns; user 'b' can still have a row for 'x'. The index serves a user's
// items of one status ordered by updated_at.
const std::string_view kCreateInboxStatesUp = R"SQL(
CREATE TABLE IF NOT EXISTS inbox_item_states (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    origin_ref TEXT NOT NULL,
    status TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE(user_id, origin_ref)
);
CREATE INDEX IF NOT EXISTS inbox_item_states_user_status_idx ON inbox_item_states(user_id, status, updated_at);
)SQL";
// The UNIQUE constraint has an index of its own inside SQLite, which cannot be dropped by hand and
// goes with the table.
const std::string_view kCreateInboxStatesDown =
    "DROP INDEX IF EXISTS inbox_item_states_user_status_idx;\nDROP TABLE IF EXISTS inbox_item_states;\n";

// Each row says that one step waits for one other, so a step with three prerequisites takes three
// rows, and the UNIQUE constraint refuses the same pair twice within a plan. Step references are
// text that counts only together with plan_id: step '1' of plan 7 and step '1' of plan 8 are
// different steps. user_id is not part of the uniqueness.
const std::string_view kCreatePlanStepDepsUp = R"SQL(
CREATE TABLE IF NOT EXISTS plan_step_dependencies (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    plan_id INTEGER NOT NULL,
    user_id TEXT NOT NULL,
    step_ref TEXT NOT NULL,
    depends_on_ref TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE(plan_id, step_ref, depends_on_ref)
);
CREATE INDEX IF NOT EXISTS plan_step_dependencies_user_idx ON plan_step_dependencies(user_id, plan_id, step_ref, updated_at);
)SQL";
// No foreign key points to or from this table, so it can be dropped before or after plans.
const std::string_view kCreatePlanStepDepsDown =
    "DROP INDEX IF EXISTS plan_step_dependencies_user_idx;\nDROP TABLE IF EXISTS plan_step_dependencies;\n";

// seq starts at 1 and is unique per job, not per run: if a job's first run wrote 1 to 3, its
// second goes on from 4 or higher. run_id may be NULL for an event outside a run, and the partial
// index leaves such rows out. SQLite accepts foreign keys to tables that do not exist yet and
// looks for them when rows are written with enforcement on, so this may be created before
// agent_jobs and agent_job_runs.
const std::string_view kCreateAgentJobEventsUp = R"SQL(
CREATE TABLE IF NOT EXISTS agent_job_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id INTEGER NOT NULL,
    run_id INTEGER,
    seq INTEGER NOT NULL,
    level TEXT NOT NULL,
    message TEXT NOT NULL,
    event_json TEXT,
    created_at BIGINT NOT NULL,
    FOREIGN KEY(job_id) REFERENCES agent_jobs(id),
    FOREIGN KEY(run_id) REFERENCES agent_job_runs(id),
    CHECK (seq >= 1)
);
CREATE UNIQUE INDEX IF NOT EXISTS agent_job_events_job_seq_idx ON agent_job_events(job_id, seq);
CREATE INDEX IF NOT EXISTS agent_job_events_run_seq_idx ON agent_job_events(run_id, seq) WHERE run_id IS NOT NULL;
)SQL";
// With foreign keys enforced, SQLite refuses to drop a table whose rows others still refer to, so
// the events go first, then the runs, then the jobs.
const std::string_view kCreateAgentJobEventsDown =
    "DROP INDEX IF EXISTS agent_job_events_run_seq_idx;\nDROP INDEX IF EXISTS agent_job_events_job_seq_idx;\n"
    "DROP TABLE IF EXISTS agent_job_events;\n";

// A job has one row per attempt, numbered from 1, and the unique index refuses a second row with
// the same number, so two workers cannot both record attempt 2 of a job. A run has no 'queued'
// state, unlike a job: started_at is required, so the row stands for work that has begun.
const std::string_view kCreateAgentJobRunsUp = R"SQL(
CREATE TABLE IF NOT EXISTS agent_job_runs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id INTEGER NOT NULL,
    attempt INTEGER NOT NULL,
    status TEXT NOT NULL,
    started_at BIGINT NOT NULL,
    finished_at BIGINT,
    error_summary TEXT,
    result_json TEXT,
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL,
    FOREIGN KEY(job_id) REFERENCES agent_jobs(id),
    CHECK (attempt > 0),
    CHECK (status IN ('running', 'passed', 'failed', 'cancelled'))
);
CREATE UNIQUE INDEX IF NOT EXISTS agent_job_runs_job_attempt_idx ON agent_job_runs(job_id, attempt);
CREATE INDEX IF NOT EXISTS agent_job_runs_job_started_idx ON agent_job_runs(job_id, started_at DESC);
)SQL";
// This belongs after the drop of agent_job_events, whose run_id refers to these rows, and before
// that of agent_jobs.
const std::string_view kCreateAgentJobRunsDown =
    "DROP INDEX IF EXISTS agent_job_runs_job_started_idx;\nDROP INDEX IF EXISTS agent_job_runs_job_attempt_idx;\n"
    "DROP TABLE IF EXISTS agent_job_runs;\n";

// The partial unique index makes an idempotency key unique per user while leaving jobs without a
// key unlimited; an upsert aimed at it must repeat its WHERE clause. In the scheduling index
// priority only settles ties of scheduled_at: a job due at 50 with priority 900 comes before one
// due at 60 with priority 1. NULL sorts first in SQLite, but scheduled_at <= now does not match
// it, so unscheduled jobs need a condition of their own.
const std::string_view kCreateAgentJobsUp = R"SQL(
CREATE TABLE IF NOT EXISTS agent_jobs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    title TEXT NOT NULL,
    status TEXT NOT NULL,
    priority INTEGER NOT NULL DEFAULT 100,
    payload_json TEXT,
    idempotency_key TEXT,
    created_at BIGINT NOT NULL,
    scheduled_at BIGINT,
    started_at BIGINT,
    finished_at BIGINT,
    updated_at BIGINT NOT NULL,
    CHECK (status IN ('queued', 'running', 'passed', 'failed', 'cancelled')),
    CHECK (priority BETWEEN 0 AND 1000)
);
CREATE UNIQUE INDEX IF NOT EXISTS agent_jobs_user_idempotency_idx ON agent_jobs(user_id, idempotency_key) WHERE idempotency_key IS NOT NULL;
CREATE INDEX IF NOT EXISTS agent_jobs_status_created_idx ON agent_jobs(user_id, status, created_at DESC);
CREATE INDEX IF NOT EXISTS agent_jobs_scheduled_idx ON agent_jobs(status, scheduled_at, priority, created_at);
)SQL";
// agent_job_events and agent_job_runs both refer to agent_jobs, so this is the last of the three
// to be undone.
const std::string_view kCreateAgentJobsDown =
    "DROP INDEX IF EXISTS agent_jobs_scheduled_idx;\nDROP INDEX IF EXISTS agent_jobs_status_created_idx;\n"
    "DROP INDEX IF EXISTS agent_jobs_user_idempotency_idx;\nDROP TABLE IF EXISTS agent_jobs;\n";

// llm_usage_events has one row per request_id, with token and cost columns that may stay NULL
// while a figure is unknown. llm_budget_windows holds running totals, where the columns are NOT
// NULL DEFAULT 0 because NULL + 5 is NULL in SQL and would lose the sum. Its unique index allows
// one row per window kind, scope and start, so an upsert on those four columns can add to it.
// scope_id is required even for the 'global' scope: a unique index treats NULLs as different and
// would let duplicates in.
const std::string_view kCreateLlmBudgetingUp = R"SQL(
CREATE TABLE IF NOT EXISTS llm_usage_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    request_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    job_id TEXT,
    request_kind TEXT NOT NULL,
    lane TEXT NOT NULL,
    service_tier TEXT,
    provider TEXT NOT NULL,
    model TEXT NOT NULL,
    pricing_version TEXT,
    estimated_prompt_tokens INTEGER,
    reserved_completion_tokens INTEGER,
    actual_prompt_tokens INTEGER,
    actual_completion_tokens INTEGER,
    actual_total_tokens INTEGER,
    embedding_input_tokens INTEGER,
    estimated_input_cost_usd REAL,
    estimated_output_cost_usd REAL,
    estimated_total_cost_usd REAL,
    billed_input_cost_usd REAL,
    billed_output_cost_usd REAL,
    billed_total_cost_usd REAL,
    denied INTEGER NOT NULL DEFAULT 0,
    denial_reason TEXT,
    metadata_json TEXT,
    created_at BIGINT NOT NULL,
    CHECK (lane IN ('interactive', 'background', 'embedding')),
    CHECK (service_tier IS NULL OR service_tier IN ('standard', 'priority')),
    CHECK (denied IN (0, 1))
);
CREATE UNIQUE INDEX IF NOT EXISTS llm_usage_events_request_id_idx ON llm_usage_events(request_id);
CREATE INDEX IF NOT EXISTS llm_usage_events_created_at_idx ON llm_usage_events(created_at DESC);
CREATE INDEX IF NOT EXISTS llm_usage_events_user_created_idx ON llm_usage_events(user_id, created_at DESC);
CREATE INDEX IF NOT EXISTS llm_usage_events_model_created_idx ON llm_usage_events(model, created_at DESC);
CREATE INDEX IF NOT EXISTS llm_usage_events_lane_created_idx ON llm_usage_events(lane, created_at DESC);
CREATE INDEX IF NOT EXISTS llm_usage_events_denied_created_idx ON llm_usage_events(denied, created_at DESC);
CREATE TABLE IF NOT EXISTS llm_budget_windows (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    window_kind TEXT NOT NULL,
    scope_kind TEXT NOT NULL,
    scope_id TEXT NOT NULL,
    window_start BIGINT NOT NULL,
    requests_count INTEGER NOT NULL DEFAULT 0,
    denied_requests_count INTEGER NOT NULL DEFAULT 0,
    estimated_prompt_tokens INTEGER NOT NULL DEFAULT 0,
    reserved_completion_tokens INTEGER NOT NULL DEFAULT 0,
    actual_prompt_tokens INTEGER NOT NULL DEFAULT 0,
    actual_completion_tokens INTEGER NOT NULL DEFAULT 0,
    embedding_input_tokens INTEGER NOT NULL DEFAULT 0,
    estimated_total_cost_usd REAL NOT NULL DEFAULT 0,
    billed_total_cost_usd REAL NOT NULL DEFAULT 0,
    updated_at BIGINT NOT NULL,
    CHECK (window_kind IN ('minute', 'hour', 'day', 'month')),
    CHECK (scope_kind IN ('global', 'user', 'job', 'lane', 'model', 'service_tier'))
);
CREATE UNIQUE INDEX IF NOT EXISTS llm_budget_windows_scope_window_idx ON llm_budget_windows(window_kind, scope_kind, scope_id, window_start);
CREATE INDEX IF NOT EXISTS llm_budget_windows_updated_idx ON llm_budget_windows(updated_at DESC);
)SQL";
// The two tables do not refer to each other, so their order is free, and their indexes go with
// them.
const std::string_view kCreateLlmBudgetingDown =
    "DROP TABLE IF EXISTS llm_budget_windows;\nDROP TABLE IF EXISTS llm_usage_events;\n";

// Who created each job, task and wake-up: the authority of the creating turn
// and its injection findings (core/authority_grant.h), so later runs act for
// no more than their creator could.
const std::string_view kRecordWorkCreatorsUp =
    "ALTER TABLE agent_jobs ADD COLUMN creator_json TEXT;\n"
    "ALTER TABLE scheduled_tasks ADD COLUMN creator_json TEXT;\n"
    "ALTER TABLE wakeup_tasks ADD COLUMN creator_json TEXT;\n";
// DROP COLUMN has no IF EXISTS form, so each statement fails where the column or its table is
// missing. SQLite also refuses to drop an indexed column, so an index on creator_json would have
// to be dropped here first.
const std::string_view kRecordWorkCreatorsDown =
    "ALTER TABLE agent_jobs DROP COLUMN creator_json;\n"
    "ALTER TABLE scheduled_tasks DROP COLUMN creator_json;\n"
    "ALTER TABLE wakeup_tasks DROP COLUMN creator_json;\n";

}  // namespace qm::db::scripts
