// To-do, contact and deal tables of the migration set.
#include "db/migration_scripts.h"

namespace qm::db::scripts {

// Byte for byte the base table text of the to-do bootstrap.
const std::string_view kCreateTodosUp =
    "CREATE TABLE IF NOT EXISTS todo_items (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    user_id TEXT NOT NULL,\n"
    "    title TEXT NOT NULL,\n"
    "    notes TEXT,\n"
    "    position INTEGER NOT NULL,\n"
    "    created_at INTEGER NOT NULL,\n"
    "    updated_at INTEGER NOT NULL,\n"
    "    completed_at INTEGER\n"
    ");\n"
    "\n"
    "CREATE INDEX IF NOT EXISTS todo_items_user_idx ON todo_items (user_id, position);\n";
const std::string_view kCreateTodosDown =
    "DROP INDEX IF EXISTS todo_items_user_idx;\nDROP TABLE IF EXISTS todo_items;\n";

// Existing rows read NULL here. SQLite has no IF NOT EXISTS for ADD COLUMN, so the script stops
// with a duplicate column error on a table that already has the column, including one the down
// script has been run on.
const std::string_view kAddTodoDependencyRefsUp = "ALTER TABLE todo_items ADD COLUMN dependency_refs TEXT;\n";
const std::string_view kAddTodoDependencyRefsDown = "-- the column stays\nSELECT 1;\n";

// The base table is repeated so that the ALTER statements have something to change in a database
// where no to-do table was made yet; where one exists, the CREATE is skipped. The five columns are
// nullable, so older items simply have no estimate.
const std::string_view kAddTodoEstimatesUp =
    "CREATE TABLE IF NOT EXISTS todo_items (\n"
    "\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "\tuser_id TEXT NOT NULL,\n"
    "\ttitle TEXT NOT NULL,\n"
    "\tnotes TEXT,\n"
    "\tposition INTEGER NOT NULL,\n"
    "\tcreated_at INTEGER NOT NULL,\n"
    "\tupdated_at INTEGER NOT NULL,\n"
    "\tcompleted_at INTEGER\n"
    ");\n"
    "ALTER TABLE todo_items ADD COLUMN t_shirt_size TEXT;\n"
    "ALTER TABLE todo_items ADD COLUMN story_points INTEGER;\n"
    "ALTER TABLE todo_items ADD COLUMN estimate_optimistic_minutes INTEGER;\n"
    "ALTER TABLE todo_items ADD COLUMN estimate_likely_minutes INTEGER;\n"
    "ALTER TABLE todo_items ADD COLUMN estimate_pessimistic_minutes INTEGER;\n";
const std::string_view kAddTodoEstimatesDown = "-- the columns stay\nSELECT 1;\n";

// Both columns are plain integers without REFERENCES, so SQLite does not check that the contact or
// deal exists and deleting one leaves the number here. The indexes must follow the ALTER
// statements because they name the new columns.
const std::string_view kAddTodoCrmLinksUp =
    "ALTER TABLE todo_items ADD COLUMN contact_id INTEGER;\n"
    "ALTER TABLE todo_items ADD COLUMN deal_id INTEGER;\n"
    "CREATE INDEX IF NOT EXISTS todo_items_contact_idx ON todo_items (contact_id, updated_at DESC);\n"
    "CREATE INDEX IF NOT EXISTS todo_items_deal_idx ON todo_items (deal_id, updated_at DESC);\n";
const std::string_view kAddTodoCrmLinksDown = "-- the columns stay\nSELECT 1;\n";

const std::string_view kCreateTodoResultsUp = R"SQL(
CREATE TABLE IF NOT EXISTS todo_results (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    todo_id INTEGER NOT NULL,
    user_id TEXT NOT NULL,
    modality TEXT NOT NULL,
    summary TEXT NOT NULL,
    details TEXT,
    occurred_at BIGINT NOT NULL,
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL,
    FOREIGN KEY(todo_id) REFERENCES todo_items(id)
);
CREATE INDEX IF NOT EXISTS todo_results_todo_idx ON todo_results (todo_id, occurred_at DESC);
CREATE INDEX IF NOT EXISTS todo_results_user_idx ON todo_results (user_id, occurred_at DESC);
)SQL";
const std::string_view kCreateTodoResultsDown =
    "DROP INDEX IF EXISTS todo_results_user_idx;\nDROP INDEX IF EXISTS todo_results_todo_idx;\n"
    "DROP TABLE IF EXISTS todo_results;\n";

// There is no statement in this text, so whoever runs it must accept a script that consists of
// comments alone.
const std::string_view kAddTodoDodUp =
    "-- The definition-of-done column is added by the to-do table bootstrap.\n"
    "-- Nothing to do here.\n";
const std::string_view kAddTodoDodDown = "-- nothing to undo\nSELECT 1;\n";

const std::string_view kAddTodoDueAtUp = "ALTER TABLE todo_items\n    ADD COLUMN due_at BIGINT;\n";
const std::string_view kAddTodoDueAtDown = "-- the column stays\nSELECT 1;\n";

// kContactFormatValidationUp repeats this table text and skips it when the table exists, so the
// columns of the two must stay the same. merged_into_id has no REFERENCES clause and is not
// checked by the database. contacts_followup_idx orders due times across all users; the index per
// user comes with kCrmListIndexesUp.
const std::string_view kCreateContactsUp = R"SQL(
CREATE TABLE IF NOT EXISTS contacts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    full_name TEXT NOT NULL,
    email TEXT,
    phone TEXT,
    company TEXT,
    notes TEXT,
    merged_into_id INTEGER,
    last_contacted_at INTEGER,
    followup_due_at INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS contacts_user_idx ON contacts (user_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS contacts_merged_idx ON contacts (merged_into_id);
CREATE INDEX IF NOT EXISTS contacts_followup_idx ON contacts (followup_due_at);
)SQL";
// Triggers on contacts vanish with the table. contact_notes and the finance tables refer to it and
// have to go first when foreign keys are enforced.
const std::string_view kCreateContactsDown =
    "DROP INDEX IF EXISTS contacts_followup_idx;\nDROP INDEX IF EXISTS contacts_merged_idx;\n"
    "DROP INDEX IF EXISTS contacts_user_idx;\nDROP TABLE IF EXISTS contacts;\n";

// The tables are linked by bare ids, without REFERENCES, so deleting a deal leaves its roles and
// touchpoints in place. UNIQUE(deal_id, contact_id, role) still lets one contact hold several
// roles in a deal; kDedupeDealContactRolesUp later narrows that to one with an index of its own,
// because SQLite cannot drop a table's UNIQUE clause without a rebuild.
const std::string_view kCreateDealflowUp = R"SQL(
CREATE TABLE IF NOT EXISTS deals (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    title TEXT NOT NULL,
    account_name TEXT,
    stage TEXT NOT NULL,
    value_cents BIGINT,
    confidence_bps INTEGER,
    expected_close_at INTEGER,
    risk_level TEXT,
    notes TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    closed_won_at INTEGER,
    closed_lost_at INTEGER
);
CREATE INDEX IF NOT EXISTS deals_user_stage_idx ON deals (user_id, stage, updated_at DESC);
CREATE INDEX IF NOT EXISTS deals_expected_close_idx ON deals (expected_close_at);
CREATE TABLE IF NOT EXISTS deal_contact_roles (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    deal_id INTEGER NOT NULL,
    contact_id INTEGER NOT NULL,
    role TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    UNIQUE(deal_id, contact_id, role)
);
CREATE INDEX IF NOT EXISTS deal_contact_roles_deal_idx ON deal_contact_roles (deal_id);
CREATE INDEX IF NOT EXISTS deal_contact_roles_contact_idx ON deal_contact_roles (contact_id);
CREATE TABLE IF NOT EXISTS touchpoints (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    contact_id INTEGER NOT NULL,
    deal_id INTEGER,
    source_todo_id INTEGER,
    kind TEXT NOT NULL,
    summary TEXT NOT NULL,
    details TEXT,
    occurred_at INTEGER NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS touchpoints_contact_idx ON touchpoints (contact_id, occurred_at DESC);
CREATE INDEX IF NOT EXISTS touchpoints_deal_idx ON touchpoints (deal_id, occurred_at DESC);
)SQL";
// The order among these three tables is free, as none refers to another by foreign key.
// payment_intents, settlement_events and deal_capacity_evaluations do refer to deals, so they must
// be gone before this runs with enforcement on.
const std::string_view kCreateDealflowDown = R"SQL(
DROP INDEX IF EXISTS touchpoints_deal_idx;
DROP INDEX IF EXISTS touchpoints_contact_idx;
DROP TABLE IF EXISTS touchpoints;
DROP INDEX IF EXISTS deal_contact_roles_contact_idx;
DROP INDEX IF EXISTS deal_contact_roles_deal_idx;
DROP TABLE IF EXISTS deal_contact_roles;
DROP INDEX IF EXISTS deals_expected_close_idx;
DROP INDEX IF EXISTS deals_user_stage_idx;
DROP TABLE IF EXISTS deals;
)SQL";

const std::string_view kAddDealOwnerUp =
    "ALTER TABLE deals ADD COLUMN owner TEXT;\n"
    "CREATE INDEX IF NOT EXISTS deals_owner_idx ON deals (user_id, owner, updated_at DESC);\n";
// deals_owner_idx stays along with the column.
const std::string_view kAddDealOwnerDown = "-- the column stays\nSELECT 1;\n";

const std::string_view kCreateDealNotesUp = R"SQL(
CREATE TABLE IF NOT EXISTS deal_notes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    deal_id INTEGER NOT NULL,
    user_id TEXT NOT NULL,
    body TEXT NOT NULL,
    author TEXT,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS deal_notes_deal_created_idx ON deal_notes (deal_id, created_at DESC);
CREATE INDEX IF NOT EXISTS deal_notes_user_created_idx ON deal_notes (user_id, created_at DESC);
)SQL";
// Table, indexes and rows all remain, and since every statement of the up script says IF NOT
// EXISTS, it can be run again over them.
const std::string_view kCreateDealNotesDown = "-- notes are kept\nSELECT 1;\n";

const std::string_view kContactFormatValidationUp = R"SQL(
CREATE TABLE IF NOT EXISTS contacts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    full_name TEXT NOT NULL,
    email TEXT,
    phone TEXT,
    company TEXT,
    notes TEXT,
    merged_into_id INTEGER,
    last_contacted_at INTEGER,
    followup_due_at INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS contacts_validate_insert
BEFORE INSERT ON contacts
FOR EACH ROW
BEGIN
    SELECT RAISE(ABORT, 'Invalid contact email. Use format user@example.com')
    WHERE NEW.email IS NOT NULL
      AND NOT (LENGTH(TRIM(NEW.email)) >= 6
               AND INSTR(TRIM(NEW.email), ' ') = 0
               AND LOWER(TRIM(NEW.email)) LIKE '%_@_%._%');
    SELECT RAISE(ABORT, 'Invalid contact phone. Use E.164 with explicit country code, e.g. +15550102000')
    WHERE NEW.phone IS NOT NULL
      AND NOT (NEW.phone GLOB '+[1-9][0-9]*'
               AND LENGTH(NEW.phone) BETWEEN 9 AND 16);
END;
CREATE TRIGGER IF NOT EXISTS contacts_validate_update
BEFORE UPDATE ON contacts
FOR EACH ROW
BEGIN
    SELECT RAISE(ABORT, 'Invalid contact email. Use format user@example.com')
    WHERE NEW.email IS NOT NULL
      AND NOT (LENGTH(TRIM(NEW.email)) >= 6
               AND INSTR(TRIM(NEW.email), ' ') = 0
               AND LOWER(TRIM(NEW.email)) LIKE '%_@_%._%');
    SELECT RAISE(ABORT, 'Invalid contact phone. Use E.164 with explicit country code, e.g. +15550102000')
    WHERE NEW.phone IS NOT NULL
      AND NOT (NEW.phone GLOB '+[1-9][0-9]*'
               AND LENGTH(NEW.phone) BETWEEN 9 AND 16);
END;
)SQL";
const std::string_view kContactFormatValidationDown =
    "DROP TRIGGER IF EXISTS contacts_validate_update;\nDROP TRIGGER IF EXISTS contacts_validate_insert;\n";

// is_decision_maker has no default and no CHECK, so readers must expect NULL for contacts nobody
// has classified, besides the values written.
const std::string_view kContactProfileFieldsUp =
    "ALTER TABLE contacts ADD COLUMN job_title TEXT;\n"
    "ALTER TABLE contacts ADD COLUMN is_decision_maker INTEGER;\n"
    "CREATE INDEX IF NOT EXISTS contacts_company_idx ON contacts (user_id, company, updated_at DESC);\n"
    "CREATE INDEX IF NOT EXISTS contacts_decision_maker_idx ON contacts (user_id, is_decision_maker, updated_at DESC);\n";
// Columns and both indexes stay, with the values in them.
const std::string_view kContactProfileFieldsDown = "SELECT 1;\n";

// The highest id, the row added last, survives whatever its role: of rows 3 and 7 for the same
// deal and contact, 7 stays. The DELETE must come first, because a unique index cannot be built
// over duplicates. From then on a contact has one role per deal, and a second insert fails.
const std::string_view kDedupeDealContactRolesUp = R"SQL(
DELETE FROM deal_contact_roles
WHERE id NOT IN (
    SELECT MAX(id) FROM deal_contact_roles GROUP BY deal_id, contact_id
);
CREATE UNIQUE INDEX IF NOT EXISTS deal_contact_roles_deal_contact_unique ON deal_contact_roles (deal_id, contact_id);
)SQL";
const std::string_view kDedupeDealContactRolesDown = "-- duplicates are not restored\nSELECT 1;\n";

// Unlike deal_notes, this table has a foreign key: with enforcement on, a contact that has notes
// cannot be deleted before them.
const std::string_view kCreateContactNotesUp = R"SQL(
CREATE TABLE IF NOT EXISTS contact_notes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    contact_id INTEGER NOT NULL,
    user_id TEXT NOT NULL,
    body TEXT NOT NULL,
    author TEXT,
    created_at BIGINT NOT NULL,
    FOREIGN KEY(contact_id) REFERENCES contacts(id)
);
CREATE INDEX IF NOT EXISTS contact_notes_contact_idx ON contact_notes (contact_id, created_at DESC);
CREATE INDEX IF NOT EXISTS contact_notes_user_idx ON contact_notes (user_id, created_at DESC);
)SQL";
// The notes are lost here, whereas kCreateDealNotesDown keeps its own.
const std::string_view kCreateContactNotesDown =
    "DROP INDEX IF EXISTS contact_notes_user_idx;\nDROP INDEX IF EXISTS contact_notes_contact_idx;\n"
    "DROP TABLE IF EXISTS contact_notes;\n";

const std::string_view kDealStoryPointsUp =
    "ALTER TABLE deals ADD COLUMN t_shirt_size TEXT;\n"
    "ALTER TABLE deals ADD COLUMN story_points INTEGER;\n";
const std::string_view kDealStoryPointsDown = "-- the columns stay\n-- nothing to undo\nSELECT 1;\n";

// The roles are normalised first, so that ' Primary ' counts as 'primary' in the steps after it.
// In each deal the primary row with the highest id stays; the others are deleted, not given
// another role, so those contacts lose their link to the deal. The partial index then allows one
// primary per deal and leaves other roles unlimited. It ignores case but not spaces, so writers
// have to trim the role themselves.
const std::string_view kSinglePrimaryDealContactUp = R"SQL(
UPDATE deal_contact_roles SET role = lower(trim(role));
DELETE FROM deal_contact_roles
WHERE lower(role) = 'primary'
  AND id NOT IN (
    SELECT MAX(id) FROM deal_contact_roles WHERE lower(role) = 'primary' GROUP BY deal_id
  );
CREATE UNIQUE INDEX IF NOT EXISTS deal_contact_roles_single_primary_per_deal
ON deal_contact_roles (deal_id) WHERE lower(role) = 'primary';
)SQL";
// Only the limit is lifted: the deleted rows and the former spelling of the roles are not
// restored.
const std::string_view kSinglePrimaryDealContactDown =
    "DROP INDEX IF EXISTS deal_contact_roles_single_primary_per_deal;\n";

// The indexes the contact and deal lists read in their own order (newest
// change first, the id breaking ties), so a page stops after its rows
// instead of sorting all of the user's records; the due follow-ups of one
// user in due order; and the same-name and same-title lookups every create
// makes, which otherwise walk all of the user's records.
const std::string_view kCrmListIndexesUp =
    "CREATE INDEX IF NOT EXISTS contacts_user_recent_idx ON contacts (user_id, updated_at DESC, id DESC);\n"
    "CREATE INDEX IF NOT EXISTS contacts_user_followup_idx ON contacts (user_id, followup_due_at);\n"
    "CREATE INDEX IF NOT EXISTS contacts_user_name_idx ON contacts (user_id, full_name);\n"
    "CREATE INDEX IF NOT EXISTS deals_user_recent_idx ON deals (user_id, updated_at DESC, id DESC);\n"
    "CREATE INDEX IF NOT EXISTS deals_user_stage_recent_idx ON deals (user_id, stage, updated_at DESC, id DESC);\n"
    "CREATE INDEX IF NOT EXISTS deals_user_title_idx ON deals (user_id, title);\n";
// The older indexes on contacts and deals are untouched, so the lists give the same rows as before
// and may only need more sorting.
const std::string_view kCrmListIndexesDown =
    "DROP INDEX IF EXISTS deals_user_title_idx;\nDROP INDEX IF EXISTS deals_user_stage_recent_idx;\n"
    "DROP INDEX IF EXISTS deals_user_recent_idx;\nDROP INDEX IF EXISTS contacts_user_name_idx;\n"
    "DROP INDEX IF EXISTS contacts_user_followup_idx;\nDROP INDEX IF EXISTS contacts_user_recent_idx;\n";

}  // namespace qm::db::scripts
