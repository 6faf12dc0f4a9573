// Finance and capacity tables of the migration set.
#include "db/migration_scripts.h"

namespace qm::db::scripts {

const std::string_view kFinanceCoreUp = R"SQL(
CREATE TABLE IF NOT EXISTS treasury_wallets (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    label TEXT NOT NULL,
    purpose TEXT NOT NULL,
    policy_ref TEXT,
    address TEXT NOT NULL,
    active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS treasury_wallets_user_purpose_idx ON treasury_wallets (user_id, purpose, active);
CREATE UNIQUE INDEX IF NOT EXISTS treasury_wallets_address_idx ON treasury_wallets (address);
CREATE TABLE IF NOT EXISTS payment_intents (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    contact_id INTEGER NOT NULL REFERENCES contacts(id),
    deal_id INTEGER NOT NULL REFERENCES deals(id),
    todo_id INTEGER NOT NULL REFERENCES todo_items(id),
    status TEXT NOT NULL CHECK (status IN ('draft', 'approval_required', 'approved', 'submitted', 'confirmed', 'failed', 'cancelled')),
    amount_minor BIGINT NOT NULL CHECK (amount_minor >= 0),
    currency TEXT NOT NULL,
    due_at BIGINT,
    origin_ref TEXT NOT NULL,
    policy_ref TEXT,
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS payment_intents_origin_ref_idx ON payment_intents (user_id, origin_ref);
CREATE INDEX IF NOT EXISTS payment_intents_status_due_idx ON payment_intents (user_id, status, due_at);
CREATE INDEX IF NOT EXISTS payment_intents_crm_link_idx ON payment_intents (deal_id, contact_id, todo_id, updated_at DESC);
CREATE TABLE IF NOT EXISTS settlement_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    intent_id INTEGER NOT NULL REFERENCES payment_intents(id),
    contact_id INTEGER NOT NULL REFERENCES contacts(id),
    deal_id INTEGER NOT NULL REFERENCES deals(id),
    todo_id INTEGER NOT NULL REFERENCES todo_items(id),
    tx_signature TEXT,
    slot BIGINT,
    confirmed_at BIGINT,
    amount_minor BIGINT NOT NULL CHECK (amount_minor >= 0),
    fee_amount_minor BIGINT CHECK (fee_amount_minor IS NULL OR fee_amount_minor >= 0),
    status TEXT NOT NULL CHECK (status IN ('submitted', 'confirmed', 'failed', 'cancelled')),
    raw_payload TEXT,
    created_at BIGINT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS settlement_events_intent_tx_unique ON settlement_events (intent_id, tx_signature) WHERE tx_signature IS NOT NULL;
CREATE INDEX IF NOT EXISTS settlement_events_origin_idx ON settlement_events (deal_id, contact_id, todo_id, created_at DESC);
CREATE TABLE IF NOT EXISTS ledger_projection_entries (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    entry_group_id TEXT NOT NULL,
    event_id INTEGER NOT NULL REFERENCES settlement_events(id),
    account_code TEXT NOT NULL,
    debit_minor BIGINT NOT NULL DEFAULT 0 CHECK (debit_minor >= 0),
    credit_minor BIGINT NOT NULL DEFAULT 0 CHECK (credit_minor >= 0),
    posted_at BIGINT NOT NULL,
    created_at BIGINT NOT NULL,
    CHECK (debit_minor = 0 OR credit_minor = 0)
);
CREATE INDEX IF NOT EXISTS ledger_projection_entries_group_idx ON ledger_projection_entries (user_id, entry_group_id, posted_at);
CREATE INDEX IF NOT EXISTS ledger_projection_entries_event_idx ON ledger_projection_entries (event_id);
CREATE TABLE IF NOT EXISTS capacity_policies (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    max_utilization_bps INTEGER NOT NULL DEFAULT 8500 CHECK (max_utilization_bps BETWEEN 1 AND 10000),
    min_runway_days INTEGER NOT NULL DEFAULT 30,
    max_risk_score INTEGER NOT NULL DEFAULT 70,
    max_counterparty_concentration_bps INTEGER NOT NULL DEFAULT 3500 CHECK (max_counterparty_concentration_bps BETWEEN 1 AND 10000),
    max_focus_cycles_day INTEGER NOT NULL DEFAULT 12,
    burnout_risk_threshold_bps INTEGER NOT NULL DEFAULT 7000 CHECK (burnout_risk_threshold_bps BETWEEN 1 AND 10000),
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS capacity_policies_user_idx ON capacity_policies (user_id);
CREATE TABLE IF NOT EXISTS capacity_snapshots (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    owner_id TEXT NOT NULL,
    window_start BIGINT NOT NULL,
    window_end BIGINT NOT NULL,
    available_hours REAL NOT NULL CHECK (available_hours >= 0),
    committed_hours REAL NOT NULL CHECK (committed_hours >= 0),
    utilization_bps INTEGER NOT NULL CHECK (utilization_bps BETWEEN 0 AND 10000),
    burnout_risk_score_bps INTEGER,
    created_at BIGINT NOT NULL,
    CHECK (window_end > window_start)
);
CREATE INDEX IF NOT EXISTS capacity_snapshots_owner_window_idx ON capacity_snapshots (user_id, owner_id, window_start, window_end);
CREATE TABLE IF NOT EXISTS deal_capacity_evaluations (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    deal_id INTEGER NOT NULL REFERENCES deals(id),
    execution_pass INTEGER NOT NULL CHECK (execution_pass IN (0, 1)),
    cash_pass INTEGER NOT NULL CHECK (cash_pass IN (0, 1)),
    risk_pass INTEGER NOT NULL CHECK (risk_pass IN (0, 1)),
    sustainability_pass INTEGER NOT NULL CHECK (sustainability_pass IN (0, 1)),
    blocker_codes TEXT,
    recommended_action TEXT NOT NULL CHECK (recommended_action IN ('admit', 'admit_with_conditions', 'block')),
    earliest_feasible_start_at BIGINT,
    evaluated_at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS deal_capacity_evaluations_deal_idx ON deal_capacity_evaluations (deal_id, evaluated_at DESC);
CREATE TABLE IF NOT EXISTS working_profiles (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    owner_id TEXT NOT NULL,
    timezone TEXT NOT NULL,
    weekly_hours_target REAL NOT NULL CHECK (weekly_hours_target >= 0),
    workday_template TEXT,
    focus_time_policy TEXT,
    low_confidence INTEGER NOT NULL DEFAULT 0 CHECK (low_confidence IN (0, 1)),
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS working_profiles_owner_idx ON working_profiles (user_id, owner_id);
CREATE TABLE IF NOT EXISTS availability_blocks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    owner_id TEXT NOT NULL,
    start_at BIGINT NOT NULL,
    end_at BIGINT NOT NULL,
    kind TEXT NOT NULL,
    source TEXT,
    locked INTEGER NOT NULL DEFAULT 0 CHECK (locked IN (0, 1)),
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL,
    CHECK (end_at > start_at)
);
CREATE INDEX IF NOT EXISTS availability_blocks_owner_window_idx ON availability_blocks (user_id, owner_id, start_at, end_at);
CREATE TABLE IF NOT EXISTS time_off_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    owner_id TEXT NOT NULL,
    start_at BIGINT NOT NULL,
    end_at BIGINT NOT NULL,
    reason TEXT,
    approved_by TEXT,
    created_at BIGINT NOT NULL,
    CHECK (end_at > start_at)
);
CREATE INDEX IF NOT EXISTS time_off_events_owner_window_idx ON time_off_events (user_id, owner_id, start_at, end_at);
CREATE TABLE IF NOT EXISTS capacity_overrides (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    owner_id TEXT NOT NULL,
    window_start BIGINT NOT NULL,
    window_end BIGINT NOT NULL,
    hours_override REAL NOT NULL,
    reason TEXT,
    expires_at BIGINT,
    created_at BIGINT NOT NULL,
    CHECK (window_end > window_start)
);
CREATE INDEX IF NOT EXISTS capacity_overrides_owner_window_idx ON capacity_overrides (user_id, owner_id, window_start, window_end);
CREATE TABLE IF NOT EXISTS recovery_policies (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    owner_id TEXT NOT NULL,
    focus_minutes INTEGER NOT NULL DEFAULT 25 CHECK (focus_minutes > 0),
    short_break_minutes INTEGER NOT NULL DEFAULT 5 CHECK (short_break_minutes > 0),
    cycles_before_long_break INTEGER NOT NULL DEFAULT 4 CHECK (cycles_before_long_break > 0),
    long_break_minutes INTEGER NOT NULL DEFAULT 20 CHECK (long_break_minutes > 0),
    max_focus_cycles_day INTEGER NOT NULL DEFAULT 12 CHECK (max_focus_cycles_day > 0),
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS recovery_policies_owner_idx ON recovery_policies (user_id, owner_id);
CREATE TABLE IF NOT EXISTS focus_cycles (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    owner_id TEXT NOT NULL,
    start_at BIGINT NOT NULL,
    end_at BIGINT NOT NULL,
    cycle_type TEXT NOT NULL CHECK (cycle_type IN ('focus', 'short_break', 'long_break')),
    source TEXT,
    completed INTEGER NOT NULL DEFAULT 0 CHECK (completed IN (0, 1)),
    created_at BIGINT NOT NULL,
    CHECK (end_at > start_at)
);
CREATE INDEX IF NOT EXISTS focus_cycles_owner_window_idx ON focus_cycles (user_id, owner_id, start_at, end_at);
)SQL";

// Tables go in the reverse order of their creation. That matters for the chain
// ledger_projection_entries, settlement_events, payment_intents: with foreign keys enforced,
// SQLite deletes a table's rows before dropping it and fails if another table still refers to
// them. For the same reason external_settlement_exceptions, which a later script creates with a
// reference to payment_intents, has to be dropped before this runs. An index would disappear with
// its table anyway, and IF EXISTS lets the script finish on a database that holds only part of the
// set. All finance and capacity rows are lost.
const std::string_view kFinanceCoreDown = R"SQL(
DROP INDEX IF EXISTS focus_cycles_owner_window_idx;
DROP TABLE IF EXISTS focus_cycles;
DROP INDEX IF EXISTS recovery_policies_owner_idx;
DROP TABLE IF EXISTS recovery_policies;
DROP INDEX IF EXISTS capacity_overrides_owner_window_idx;
DROP TABLE IF EXISTS capacity_overrides;
DROP INDEX IF EXISTS time_off_events_owner_window_idx;
DROP TABLE IF EXISTS time_off_events;
DROP INDEX IF EXISTS availability_blocks_owner_window_idx;
DROP TABLE IF EXISTS availability_blocks;
DROP INDEX IF EXISTS working_profiles_owner_idx;
DROP TABLE IF EXISTS working_profiles;
DROP INDEX IF EXISTS deal_capacity_evaluations_deal_idx;
DROP TABLE IF EXISTS deal_capacity_evaluations;
DROP INDEX IF EXISTS capacity_snapshots_owner_window_idx;
DROP TABLE IF EXISTS capacity_snapshots;
DROP INDEX IF EXISTS capacity_policies_user_idx;
DROP TABLE IF EXISTS capacity_policies;
DROP INDEX IF EXISTS ledger_projection_entries_event_idx;
DROP INDEX IF EXISTS ledger_projection_entries_group_idx;
DROP TABLE IF EXISTS ledger_projection_entries;
DROP INDEX IF EXISTS settlement_events_origin_idx;
DROP INDEX IF EXISTS settlement_events_intent_tx_unique;
DROP TABLE IF EXISTS settlement_events;
DROP INDEX IF EXISTS payment_intents_crm_link_idx;
DROP INDEX IF EXISTS payment_intents_status_due_idx;
DROP INDEX IF EXISTS payment_intents_origin_ref_idx;
DROP TABLE IF EXISTS payment_intents;
DROP INDEX IF EXISTS treasury_wallets_address_idx;
DROP INDEX IF EXISTS treasury_wallets_user_purpose_idx;
DROP TABLE IF EXISTS treasury_wallets;
)SQL";

// Needs working_profiles from kFinanceCoreUp. Existing profiles read NULL, which keeps "no
// override" apart from an override of 0. No CHECK limits the value, so its range is up to the
// writer. The statement works once per table: SQLite refuses to add a column that is already
// there.
const std::string_view kCapacityCommitmentOverrideUp =
    "ALTER TABLE working_profiles ADD COLUMN committed_story_points_override INTEGER;\n";
// The text contains no statement at all, not even the SELECT 1 found in other down scripts. The
// stored overrides survive it and go only when kFinanceCoreDown drops working_profiles.
const std::string_view kCapacityCommitmentOverrideDown = "-- the column stays\n-- nothing to undo\n";

// Runs after kFinanceCoreUp, whose two tables it extends, and before kRequestedStatusUp, which
// copies evidence_id and audit_chain_id by name. Rows already present get NULL in both; the
// triggers of kFinanceIntegrityTriggersUp later refuse any update of such a row that does not fill
// them in. evidence_id is a real foreign key, while audit_chain_id is plain text that nothing
// checks against audit_events. entity_type and entity_id together point at rows of different
// tables, so they cannot be a foreign key either. The CREATE statements tolerate a second run, the
// ALTER statements do not.
const std::string_view kFinanceEvidenceAuditUp = R"SQL(
CREATE TABLE IF NOT EXISTS evidence_records (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    entity_type TEXT NOT NULL,
    entity_id INTEGER NOT NULL,
    artifact_refs TEXT,
    attestation TEXT,
    captured_by TEXT,
    captured_at BIGINT NOT NULL,
    created_at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS evidence_records_entity_idx ON evidence_records (user_id, entity_type, entity_id, captured_at DESC);
CREATE TABLE IF NOT EXISTS audit_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    audit_chain_id TEXT NOT NULL,
    entity_type TEXT NOT NULL,
    entity_id INTEGER NOT NULL,
    action TEXT NOT NULL,
    actor TEXT,
    reason TEXT,
    before_json TEXT,
    after_json TEXT,
    created_at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS audit_events_chain_created_idx ON audit_events (user_id, audit_chain_id, created_at DESC);
CREATE INDEX IF NOT EXISTS audit_events_entity_idx ON audit_events (user_id, entity_type, entity_id, created_at DESC);
ALTER TABLE payment_intents ADD COLUMN evidence_id INTEGER REFERENCES evidence_records(id);
ALTER TABLE payment_intents ADD COLUMN audit_chain_id TEXT;
ALTER TABLE settlement_events ADD COLUMN evidence_id INTEGER REFERENCES evidence_records(id);
ALTER TABLE settlement_events ADD COLUMN audit_chain_id TEXT;
CREATE INDEX IF NOT EXISTS payment_intents_evidence_idx ON payment_intents (evidence_id);
CREATE INDEX IF NOT EXISTS payment_intents_audit_chain_idx ON payment_intents (user_id, audit_chain_id);
CREATE INDEX IF NOT EXISTS settlement_events_evidence_idx ON settlement_events (evidence_id);
CREATE INDEX IF NOT EXISTS settlement_events_audit_chain_idx ON settlement_events (user_id, audit_chain_id);
)SQL";
// The indexes on evidence_id and audit_chain_id are removed from both finance tables, but the
// columns themselves stay. All evidence and audit rows are deleted. The append-only triggers do
// not prevent this: dropping a table fires no DELETE triggers in SQLite, and the triggers on
// audit_events disappear with it.
const std::string_view kFinanceEvidenceAuditDown = R"SQL(
DROP INDEX IF EXISTS settlement_events_audit_chain_idx;
DROP INDEX IF EXISTS settlement_events_evidence_idx;
DROP INDEX IF EXISTS payment_intents_audit_chain_idx;
DROP INDEX IF EXISTS payment_intents_evidence_idx;
DROP INDEX IF EXISTS audit_events_entity_idx;
DROP INDEX IF EXISTS audit_events_chain_created_idx;
DROP TABLE IF EXISTS audit_events;
DROP INDEX IF EXISTS evidence_records_entity_idx;
DROP TABLE IF EXISTS evidence_records;
)SQL";

// RAISE(ABORT) undoes the statement that tried the change and returns the message as its error;
// earlier statements of the same transaction stay, and the caller decides whether to roll back.
// SQLite runs triggers once per row, so an UPDATE or DELETE that matches no row succeeds quietly.
// Inserts are not restricted, which means a mistaken audit row can only be answered by a further
// row, and a migration that wants to rewrite audit_events has to drop these triggers first and
// create them again afterwards.
const std::string_view kAuditEventsAppendOnlyUp = R"SQL(
CREATE TRIGGER IF NOT EXISTS audit_events_prevent_update
BEFORE UPDATE ON audit_events
BEGIN
    SELECT RAISE(ABORT, 'audit_events is append-only');
END;
CREATE TRIGGER IF NOT EXISTS audit_events_prevent_delete
BEFORE DELETE ON audit_events
BEGIN
    SELECT RAISE(ABORT, 'audit_events is append-only');
END;
)SQL";
// Rows are left as they are, but from here on they can be changed and deleted like any others. Run
// it before a script that has to update audit_events in place.
const std::string_view kAuditEventsAppendOnlyDown =
    "DROP TRIGGER IF EXISTS audit_events_prevent_delete;\nDROP TRIGGER IF EXISTS audit_events_prevent_update;\n";

// Rebuilds both tables into their final shapes. Each new table is built
// under a temporary name and renamed into place, so the references of other
// tables keep naming the live table. The finance store runs it inside a
// transaction with foreign-key enforcement switched off around it, and checks
// the keys before committing. Ids and the AUTOINCREMENT counters are kept.
const std::string_view kRequestedStatusUp = R"SQL(
DROP INDEX IF EXISTS payment_intents_origin_ref_idx;
DROP INDEX IF EXISTS payment_intents_status_due_idx;
DROP INDEX IF EXISTS payment_intents_crm_link_idx;
DROP INDEX IF EXISTS payment_intents_evidence_idx;
DROP INDEX IF EXISTS payment_intents_audit_chain_idx;
DROP INDEX IF EXISTS settlement_events_intent_tx_unique;
DROP INDEX IF EXISTS settlement_events_origin_idx;
DROP INDEX IF EXISTS settlement_events_evidence_idx;
DROP INDEX IF EXISTS settlement_events_audit_chain_idx;
CREATE TABLE payment_intents_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    contact_id INTEGER NOT NULL REFERENCES contacts(id),
    deal_id INTEGER NOT NULL REFERENCES deals(id),
    todo_id INTEGER NOT NULL REFERENCES todo_items(id),
    status TEXT NOT NULL CHECK (status IN ('draft', 'approval_required', 'approved', 'requested', 'submitted', 'confirmed', 'failed', 'cancelled')),
    amount_minor BIGINT NOT NULL CHECK (amount_minor >= 0),
    currency TEXT NOT NULL,
    due_at BIGINT,
    origin_ref TEXT NOT NULL,
    policy_ref TEXT,
    evidence_id INTEGER REFERENCES evidence_records(id),
    audit_chain_id TEXT,
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
);
INSERT INTO payment_intents_new (id, user_id, contact_id, deal_id, todo_id, status, amount_minor, currency, due_at, origin_ref, policy_ref, evidence_id, audit_chain_id, created_at, updated_at)
SELECT id, user_id, contact_id, deal_id, todo_id, status, amount_minor, currency, due_at, origin_ref, policy_ref, evidence_id, audit_chain_id, created_at, updated_at
FROM payment_intents;
UPDATE sqlite_sequence SET seq = (SELECT MAX(seq) FROM sqlite_sequence WHERE name = 'payment_intents')
WHERE name = 'payment_intents_new' AND seq < (SELECT MAX(seq) FROM sqlite_sequence WHERE name = 'payment_intents');
INSERT INTO sqlite_sequence (name, seq) SELECT 'payment_intents_new', MAX(seq) FROM sqlite_sequence WHERE name = 'payment_intents'
HAVING MAX(seq) IS NOT NULL AND NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'payment_intents_new');
DROP TABLE payment_intents;
ALTER TABLE payment_intents_new RENAME TO payment_intents;
CREATE TABLE settlement_events_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    intent_id INTEGER NOT NULL REFERENCES payment_intents(id),
    contact_id INTEGER NOT NULL REFERENCES contacts(id),
    deal_id INTEGER NOT NULL REFERENCES deals(id),
    todo_id INTEGER NOT NULL REFERENCES todo_items(id),
    tx_signature TEXT,
    slot BIGINT,
    confirmed_at BIGINT,
    amount_minor BIGINT NOT NULL CHECK (amount_minor >= 0),
    fee_amount_minor BIGINT CHECK (fee_amount_minor IS NULL OR fee_amount_minor >= 0),
    status TEXT NOT NULL CHECK (status IN ('submitted', 'confirmed', 'failed', 'cancelled')),
    raw_payload TEXT,
    evidence_id INTEGER REFERENCES evidence_records(id),
    audit_chain_id TEXT,
    created_at BIGINT NOT NULL
);
INSERT INTO settlement_events_new (id, user_id, intent_id, contact_id, deal_id, todo_id, tx_signature, slot, confirmed_at, amount_minor, fee_amount_minor, status, raw_payload, evidence_id, audit_chain_id, created_at)
SELECT id, user_id, intent_id, contact_id, deal_id, todo_id, tx_signature, slot, confirmed_at, amount_minor, fee_amount_minor, status, raw_payload, evidence_id, audit_chain_id, created_at
FROM settlement_events;
UPDATE sqlite_sequence SET seq = (SELECT MAX(seq) FROM sqlite_sequence WHERE name = 'settlement_events')
WHERE name = 'settlement_events_new' AND seq < (SELECT MAX(seq) FROM sqlite_sequence WHERE name = 'settlement_events');
INSERT INTO sqlite_sequence (name, seq) SELECT 'settlement_events_new', MAX(seq) FROM sqlite_sequence WHERE name = 'settlement_events'
HAVING MAX(seq) IS NOT NULL AND NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'settlement_events_new');
DROP TABLE settlement_events;
ALTER TABLE settlement_events_new RENAME TO settlement_events;
CREATE UNIQUE INDEX payment_intents_origin_ref_idx ON payment_intents (user_id, origin_ref);
CREATE INDEX payment_intents_status_due_idx ON payment_intents (user_id, status, due_at);
CREATE INDEX payment_intents_crm_link_idx ON payment_intents (deal_id, contact_id, todo_id, updated_at DESC);
CREATE INDEX payment_intents_evidence_idx ON payment_intents (evidence_id);
CREATE INDEX payment_intents_audit_chain_idx ON payment_intents (user_id, audit_chain_id);
CREATE UNIQUE INDEX settlement_events_intent_tx_unique ON settlement_events (intent_id, tx_signature) WHERE tx_signature IS NOT NULL;
CREATE INDEX settlement_events_origin_idx ON settlement_events (deal_id, contact_id, todo_id, created_at DESC);
CREATE INDEX settlement_events_evidence_idx ON settlement_events (evidence_id);
CREATE INDEX settlement_events_audit_chain_idx ON settlement_events (user_id, audit_chain_id);
)SQL";
// The way back: intents without "requested" (those rows become "submitted").
const std::string_view kRequestedStatusDown = R"SQL(
DROP INDEX IF EXISTS payment_intents_origin_ref_idx;
DROP INDEX IF EXISTS payment_intents_status_due_idx;
DROP INDEX IF EXISTS payment_intents_crm_link_idx;
DROP INDEX IF EXISTS payment_intents_evidence_idx;
DROP INDEX IF EXISTS payment_intents_audit_chain_idx;
DROP INDEX IF EXISTS payment_intents_audit_chain_required_idx;
CREATE TABLE payment_intents_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    contact_id INTEGER NOT NULL REFERENCES contacts(id),
    deal_id INTEGER NOT NULL REFERENCES deals(id),
    todo_id INTEGER NOT NULL REFERENCES todo_items(id),
    status TEXT NOT NULL CHECK (status IN ('draft', 'approval_required', 'approved', 'submitted', 'confirmed', 'failed', 'cancelled')),
    amount_minor BIGINT NOT NULL CHECK (amount_minor >= 0),
    currency TEXT NOT NULL,
    due_at BIGINT,
    origin_ref TEXT NOT NULL,
    policy_ref TEXT,
    evidence_id INTEGER REFERENCES evidence_records(id),
    audit_chain_id TEXT,
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
);
INSERT INTO payment_intents_new (id, user_id, contact_id, deal_id, todo_id, status, amount_minor, currency, due_at, origin_ref, policy_ref, evidence_id, audit_chain_id, created_at, updated_at)
SELECT id, user_id, contact_id, deal_id, todo_id, CASE status WHEN 'requested' THEN 'submitted' ELSE status END, amount_minor, currency, due_at, origin_ref, policy_ref, evidence_id, audit_chain_id, created_at, updated_at
FROM payment_intents;
UPDATE sqlite_sequence SET seq = (SELECT MAX(seq) FROM sqlite_sequence WHERE name = 'payment_intents')
WHERE name = 'payment_intents_new' AND seq < (SELECT MAX(seq) FROM sqlite_sequence WHERE name = 'payment_intents');
INSERT INTO sqlite_sequence (name, seq) SELECT 'payment_intents_new', MAX(seq) FROM sqlite_sequence WHERE name = 'payment_intents'
HAVING MAX(seq) IS NOT NULL AND NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'payment_intents_new');
DROP TABLE payment_intents;
ALTER TABLE payment_intents_new RENAME TO payment_intents;
CREATE UNIQUE INDEX payment_intents_origin_ref_idx ON payment_intents (user_id, origin_ref);
CREATE INDEX payment_intents_status_due_idx ON payment_intents (user_id, status, due_at);
CREATE INDEX payment_intents_crm_link_idx ON payment_intents (deal_id, contact_id, todo_id, updated_at DESC);
CREATE INDEX payment_intents_evidence_idx ON payment_intents (evidence_id);
CREATE INDEX payment_intents_audit_chain_idx ON payment_intents (user_id, audit_chain_id);
)SQL";

// Holds payments that could not be tied to an intent, so most columns may be NULL; only the user,
// the reason code, the status and the times are required. A signature may occur once in the whole
// table, not once per user, while rows without one are exempt from that rule. request_ref is
// indexed but may repeat. suggested_intent_id has no ON DELETE action: with foreign keys enforced,
// an intent cannot be deleted while an exception still suggests it. The CHECK limits the status to
// four words but no trigger restricts the moves between them, so 'ignored' can go back to
// 'unmatched'.
const std::string_view kExternalSettlementExceptionsUp = R"SQL(
CREATE TABLE IF NOT EXISTS external_settlement_exceptions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    request_ref TEXT,
    tx_signature TEXT,
    amount_minor BIGINT,
    reason_code TEXT NOT NULL,
    raw_payload TEXT,
    status TEXT NOT NULL DEFAULT 'unmatched' CHECK (status IN ('unmatched', 'partial_match', 'matched', 'ignored')),
    suggested_intent_id INTEGER REFERENCES payment_intents(id),
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS external_settlement_exceptions_user_status_idx ON external_settlement_exceptions (user_id, status, created_at DESC);
CREATE INDEX IF NOT EXISTS external_settlement_exceptions_request_ref_idx ON external_settlement_exceptions (request_ref);
CREATE UNIQUE INDEX IF NOT EXISTS external_settlement_exceptions_tx_sig_idx ON external_settlement_exceptions (tx_signature) WHERE tx_signature IS NOT NULL;
)SQL";
// Has to run before payment_intents is dropped, because suggested_intent_id refers to it and would
// block the drop while foreign keys are enforced. The recorded exceptions are lost; intents and
// settlements are not touched.
const std::string_view kExternalSettlementExceptionsDown = R"SQL(
DROP INDEX IF EXISTS external_settlement_exceptions_tx_sig_idx;
DROP INDEX IF EXISTS external_settlement_exceptions_request_ref_idx;
DROP INDEX IF EXISTS external_settlement_exceptions_user_status_idx;
DROP TABLE IF EXISTS external_settlement_exceptions;
)SQL";

// Every intent and settlement carries its evidence and audit chain, and
// statuses move only along the two state machines, whoever writes.
const std::string_view kFinanceIntegrityTriggersUp = R"SQL(
CREATE TRIGGER IF NOT EXISTS payment_intents_required_refs_insert
BEFORE INSERT ON payment_intents
FOR EACH ROW
BEGIN
    SELECT RAISE(ABORT, 'payment_intents.evidence_id is required') WHERE NEW.evidence_id IS NULL;
    SELECT RAISE(ABORT, 'payment_intents.audit_chain_id is required')
    WHERE NEW.audit_chain_id IS NULL OR length(trim(NEW.audit_chain_id, ' ')) = 0;
END;
CREATE TRIGGER IF NOT EXISTS payment_intents_required_refs_update
BEFORE UPDATE ON payment_intents
FOR EACH ROW
BEGIN
    SELECT RAISE(ABORT, 'payment_intents.evidence_id is required') WHERE NEW.evidence_id IS NULL;
    SELECT RAISE(ABORT, 'payment_intents.audit_chain_id is required')
    WHERE NEW.audit_chain_id IS NULL OR length(trim(NEW.audit_chain_id, ' ')) = 0;
END;
CREATE TRIGGER IF NOT EXISTS settlement_events_required_refs_insert
BEFORE INSERT ON settlement_events
FOR EACH ROW
BEGIN
    SELECT RAISE(ABORT, 'settlement_events.evidence_id is required') WHERE NEW.evidence_id IS NULL;
    SELECT RAISE(ABORT, 'settlement_events.audit_chain_id is required')
    WHERE NEW.audit_chain_id IS NULL OR length(trim(NEW.audit_chain_id, ' ')) = 0;
END;
CREATE TRIGGER IF NOT EXISTS settlement_events_required_refs_update
BEFORE UPDATE ON settlement_events
FOR EACH ROW
BEGIN
    SELECT RAISE(ABORT, 'settlement_events.evidence_id is required') WHERE NEW.evidence_id IS NULL;
    SELECT RAISE(ABORT, 'settlement_events.audit_chain_id is required')
    WHERE NEW.audit_chain_id IS NULL OR length(trim(NEW.audit_chain_id, ' ')) = 0;
END;
CREATE TRIGGER IF NOT EXISTS payment_intents_status_fsm_update
BEFORE UPDATE OF status ON payment_intents
FOR EACH ROW
WHEN NEW.status IS NOT OLD.status
BEGIN
    SELECT RAISE(ABORT, 'invalid payment intent status transition')
    WHERE OLD.status || '>' || NEW.status NOT IN (
        'draft>approval_required', 'draft>approved', 'draft>requested', 'draft>submitted', 'draft>failed', 'draft>cancelled',
        'approval_required>approved', 'approval_required>failed', 'approval_required>cancelled',
        'approved>requested', 'approved>submitted', 'approved>failed', 'approved>cancelled',
        'requested>submitted', 'requested>confirmed', 'requested>failed', 'requested>cancelled',
        'submitted>requested', 'submitted>confirmed', 'submitted>failed', 'submitted>cancelled',
        'failed>approved', 'failed>submitted', 'failed>cancelled',
        'cancelled>draft')
       OR NEW.status IS NULL;
END;
CREATE TRIGGER IF NOT EXISTS settlement_events_status_fsm_insert
BEFORE INSERT ON settlement_events
FOR EACH ROW
BEGIN
    SELECT RAISE(ABORT, 'invalid settlement status')
    WHERE NEW.status IS NULL OR NEW.status NOT IN ('submitted', 'confirmed', 'failed', 'cancelled');
    SELECT RAISE(ABORT, 'invalid settlement status transition')
    FROM (SELECT COALESCE((SELECT status FROM settlement_events WHERE intent_id = NEW.intent_id ORDER BY id DESC LIMIT 1), '') AS latest)
    WHERE NOT (latest = '' OR latest = NEW.status
               OR (latest = 'submitted' AND NEW.status IN ('confirmed', 'failed', 'cancelled'))
               OR (latest = 'failed' AND NEW.status IN ('submitted', 'cancelled')));
END;
CREATE TRIGGER IF NOT EXISTS settlement_events_status_fsm_update
BEFORE UPDATE OF status ON settlement_events
FOR EACH ROW
WHEN NEW.status IS NOT OLD.status
BEGIN
    SELECT RAISE(ABORT, 'invalid settlement status transition')
    WHERE OLD.status || '>' || NEW.status NOT IN (
        'submitted>confirmed', 'submitted>failed', 'submitted>cancelled', 'failed>submitted', 'failed>cancelled')
       OR NEW.status IS NULL;
END;
CREATE INDEX IF NOT EXISTS payment_intents_audit_chain_required_idx ON payment_intents (user_id, audit_chain_id);
CREATE INDEX IF NOT EXISTS settlement_events_audit_chain_required_idx ON settlement_events (user_id, audit_chain_id);
)SQL";
// Afterwards only the column rules hold. An intent can move from 'confirmed' to 'draft', which the
// trigger refused, because the CHECK on status tests the word and not the move; evidence_id and
// audit_chain_id may be NULL again. The two indexes dropped here cover the same columns as
// payment_intents_audit_chain_idx and settlement_events_audit_chain_idx, which stay, so lookups by
// audit chain keep an index. kRequestedStatusDown would remove the payment_intents triggers along
// with the old table but not those on settlement_events, so it does not replace this script.
const std::string_view kFinanceIntegrityTriggersDown = R"SQL(
DROP INDEX IF EXISTS settlement_events_audit_chain_required_idx;
DROP INDEX IF EXISTS payment_intents_audit_chain_required_idx;
DROP TRIGGER IF EXISTS settlement_events_status_fsm_update;
DROP TRIGGER IF EXISTS settlement_events_status_fsm_insert;
DROP TRIGGER IF EXISTS payment_intents_status_fsm_update;
DROP TRIGGER IF EXISTS settlement_events_required_refs_update;
DROP TRIGGER IF EXISTS settlement_events_required_refs_insert;
DROP TRIGGER IF EXISTS payment_intents_required_refs_update;
DROP TRIGGER IF EXISTS payment_intents_required_refs_insert;
)SQL";

const std::string_view kFixLedgerProjectionFkUp = R"SQL(
PRAGMA foreign_keys=OFF;
DROP INDEX IF EXISTS ledger_projection_entries_group_idx;
DROP INDEX IF EXISTS ledger_projection_entries_event_idx;
ALTER TABLE ledger_projection_entries RENAME TO ledger_projection_entries_old;
CREATE TABLE ledger_projection_entries (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    entry_group_id TEXT NOT NULL,
    event_id INTEGER NOT NULL REFERENCES settlement_events(id),
    account_code TEXT NOT NULL,
    debit_minor BIGINT NOT NULL DEFAULT 0 CHECK (debit_minor >= 0),
    credit_minor BIGINT NOT NULL DEFAULT 0 CHECK (credit_minor >= 0),
    posted_at BIGINT NOT NULL,
    created_at BIGINT NOT NULL,
    CHECK (debit_minor = 0 OR credit_minor = 0)
);
INSERT INTO ledger_projection_entries (id, user_id, entry_group_id, event_id, account_code, debit_minor, credit_minor, posted_at, created_at)
SELECT id, user_id, entry_group_id, event_id, account_code, debit_minor, credit_minor, posted_at, created_at
FROM ledger_projection_entries_old;
DROP TABLE ledger_projection_entries_old;
CREATE INDEX IF NOT EXISTS ledger_projection_entries_group_idx ON ledger_projection_entries (user_id, entry_group_id, posted_at);
CREATE INDEX IF NOT EXISTS ledger_projection_entries_event_idx ON ledger_projection_entries (event_id);
PRAGMA foreign_keys=ON;
)SQL";
// Contains no statement, so it changes nothing. Undoing further is still possible: the table and
// both indexes have the names kFinanceCoreDown drops.
const std::string_view kFixLedgerProjectionFkDown =
    "-- Repairs an invalid foreign-key reference introduced by the table-rebuild sequencing.\n"
    "-- The corrected shape is kept.\n";

// A group is checked whenever it holds an even number of rows, so the two
// rows of an entry can be written one after the other. One row per account
// and settlement: a settlement is posted once.
const std::string_view kLedgerBalanceTriggerUp = R"SQL(
CREATE TRIGGER IF NOT EXISTS ledger_projection_group_balance_after_insert
AFTER INSERT ON ledger_projection_entries
FOR EACH ROW
WHEN (SELECT COUNT(*) FROM ledger_projection_entries WHERE user_id = NEW.user_id AND entry_group_id = NEW.entry_group_id) % 2 = 0
BEGIN
    SELECT RAISE(ABORT, 'ledger_projection_entries group must balance (sum debits = sum credits)')
    WHERE (SELECT COALESCE(SUM(debit_minor), 0) FROM ledger_projection_entries WHERE user_id = NEW.user_id AND entry_group_id = NEW.entry_group_id)
       <> (SELECT COALESCE(SUM(credit_minor), 0) FROM ledger_projection_entries WHERE user_id = NEW.user_id AND entry_group_id = NEW.entry_group_id);
END;
CREATE TRIGGER IF NOT EXISTS ledger_projection_group_balance_after_update
AFTER UPDATE OF debit_minor, credit_minor, entry_group_id, user_id ON ledger_projection_entries
FOR EACH ROW
WHEN (SELECT COUNT(*) FROM ledger_projection_entries WHERE user_id = NEW.user_id AND entry_group_id = NEW.entry_group_id) % 2 = 0
BEGIN
    SELECT RAISE(ABORT, 'ledger_projection_entries group must balance (sum debits = sum credits)')
    WHERE (SELECT COALESCE(SUM(debit_minor), 0) FROM ledger_projection_entries WHERE user_id = NEW.user_id AND entry_group_id = NEW.entry_group_id)
       <> (SELECT COALESCE(SUM(credit_minor), 0) FROM ledger_projection_entries WHERE user_id = NEW.user_id AND entry_group_id = NEW.entry_group_id);
END;
CREATE TRIGGER IF NOT EXISTS ledger_projection_group_balance_after_delete
AFTER DELETE ON ledger_projection_entries
FOR EACH ROW
WHEN (SELECT COUNT(*) FROM ledger_projection_entries WHERE user_id = OLD.user_id AND entry_group_id = OLD.entry_group_id) > 0
 AND (SELECT COUNT(*) FROM ledger_projection_entries WHERE user_id = OLD.user_id AND entry_group_id = OLD.entry_group_id) % 2 = 0
BEGIN
    SELECT RAISE(ABORT, 'ledger_projection_entries group must balance (sum debits = sum credits)')
    WHERE (SELECT COALESCE(SUM(debit_minor), 0) FROM ledger_projection_entries WHERE user_id = OLD.user_id AND entry_group_id = OLD.entry_group_id)
       <> (SELECT COALESCE(SUM(credit_minor), 0) FROM ledger_projection_entries WHERE user_id = OLD.user_id AND entry_group_id = OLD.entry_group_id);
END;
CREATE UNIQUE INDEX IF NOT EXISTS ledger_projection_entries_event_account_idx ON ledger_projection_entries (event_id, account_code);
)SQL";
// Takes away the check across rows; the table's own CHECKs still allow each row one side only.
// With the triggers, a debit of 500 goes in alone because one row is an odd count, and a credit of
// 400 after it makes two rows, 500 against 400, and is aborted. Without them both stay. The unique
// index on (event_id, account_code) goes too, so the same settlement could be posted to an account
// twice. Rows are not changed, but unbalanced groups written meanwhile are not found by running
// the up script again, since a trigger looks only at later writes.
const std::string_view kLedgerBalanceTriggerDown = R"SQL(
DROP INDEX IF EXISTS ledger_projection_entries_event_account_idx;
DROP TRIGGER IF EXISTS ledger_projection_group_balance_after_delete;
DROP TRIGGER IF EXISTS ledger_projection_group_balance_after_update;
DROP TRIGGER IF EXISTS ledger_projection_group_balance_after_insert;
)SQL";

// line_hash, computed by the writer, is what recognises a line: the same hash fails for the same
// user on a second import and is accepted for another user. The hash therefore has to come out the
// same each time a line is read. amount_minor may be negative, unlike in payment_intents, and
// tx_signature may repeat. When a matched intent or settlement is deleted with foreign keys
// enforced, SET NULL clears the reference but leaves the status, so a line can say 'matched' with
// both ids NULL. Readers should not take the status as proof that an id is present.
const std::string_view kCreateStatementLinesUp = R"SQL(
CREATE TABLE IF NOT EXISTS statement_lines (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    source_format TEXT NOT NULL,
    source_ref TEXT,
    line_ref TEXT,
    posted_at BIGINT,
    description TEXT,
    amount_minor BIGINT NOT NULL,
    currency TEXT NOT NULL,
    tx_signature TEXT,
    status TEXT NOT NULL DEFAULT 'unmatched' CHECK (status IN ('matched', 'partial_match', 'unmatched', 'ignored')),
    matched_intent_id INTEGER REFERENCES payment_intents(id) ON DELETE SET NULL,
    matched_settlement_id INTEGER REFERENCES settlement_events(id) ON DELETE SET NULL,
    raw_payload TEXT,
    line_hash TEXT NOT NULL,
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_statement_lines_user_hash ON statement_lines (user_id, line_hash);
CREATE INDEX IF NOT EXISTS idx_statement_lines_user_status_created ON statement_lines (user_id, status, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_statement_lines_user_tx_signature ON statement_lines (user_id, tx_signature);
CREATE INDEX IF NOT EXISTS idx_statement_lines_user_posted_at ON statement_lines (user_id, posted_at);
)SQL";
// No table refers to statement_lines, so the drop cannot be blocked by a foreign key. It belongs
// before the drop of payment_intents and settlement_events, which this table refers to. The
// imported lines and their matches are lost, and with the hashes gone a new import accepts every
// line again.
const std::string_view kCreateStatementLinesDown = R"SQL(
DROP INDEX IF EXISTS idx_statement_lines_user_posted_at;
DROP INDEX IF EXISTS idx_statement_lines_user_tx_signature;
DROP INDEX IF EXISTS idx_statement_lines_user_status_created;
DROP INDEX IF EXISTS idx_statement_lines_user_hash;
DROP TABLE IF EXISTS statement_lines;
)SQL";

}  // namespace qm::db::scripts
