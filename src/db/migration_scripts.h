// The SQL texts of the shared migration set, by store. Internal to qm_db:
// users reach them through migration_set() / migration_up_script().
#pragma once
#include <string_view>

namespace qm::db::scripts {

// Memory, scheduling, plans, agent jobs, language-model budgets.
extern const std::string_view kCreateMemoryUp, kCreateMemoryDown;
// These constants are declared extern because a const at namespace scope is otherwise private to
// its source file. A file that defines one must include this header, or its definition stays local
// and the users of the name fail to link. The views are built from literals at compile time, so
// other static initialisers can read them whatever the order of start-up.
extern const std::string_view kCreateRemindersUp, kCreateRemindersDown;
extern const std::string_view kCreatePlansUp, kCreatePlansDown;
extern const std::string_view kCreateWakeupUp, kCreateWakeupDown;
extern const std::string_view kCreateTasksUp, kCreateTasksDown;
extern const std::string_view kCreateInboxStatesUp, kCreateInboxStatesDown;
extern const std::string_view kCreatePlanStepDepsUp, kCreatePlanStepDepsDown;
extern const std::string_view kCreateAgentJobEventsUp, kCreateAgentJobEventsDown;
extern const std::string_view kCreateAgentJobRunsUp, kCreateAgentJobRunsDown;
extern const std::string_view kCreateAgentJobsUp, kCreateAgentJobsDown;
extern const std::string_view kCreateLlmBudgetingUp, kCreateLlmBudgetingDown;
extern const std::string_view kRecordWorkCreatorsUp, kRecordWorkCreatorsDown;

// To-do items.
extern const std::string_view kCreateTodosUp, kCreateTodosDown;
extern const std::string_view kAddTodoDependencyRefsUp, kAddTodoDependencyRefsDown;
extern const std::string_view kAddTodoEstimatesUp, kAddTodoEstimatesDown;
extern const std::string_view kAddTodoCrmLinksUp, kAddTodoCrmLinksDown;
extern const std::string_view kCreateTodoResultsUp, kCreateTodoResultsDown;
// The up text holds SQL comments only, so running it changes no table.
extern const std::string_view kAddTodoDodUp, kAddTodoDodDown;
extern const std::string_view kAddTodoDueAtUp, kAddTodoDueAtDown;

// Contacts and deals.
extern const std::string_view kCreateContactsUp, kCreateContactsDown;
extern const std::string_view kCreateDealflowUp, kCreateDealflowDown;
extern const std::string_view kAddDealOwnerUp, kAddDealOwnerDown;
extern const std::string_view kCreateDealNotesUp, kCreateDealNotesDown;
extern const std::string_view kContactFormatValidationUp, kContactFormatValidationDown;
extern const std::string_view kContactProfileFieldsUp, kContactProfileFieldsDown;
// Deletes rows for good: one role per contact and deal survives, and the down script cannot bring
// the others back.
extern const std::string_view kDedupeDealContactRolesUp, kDedupeDealContactRolesDown;
extern const std::string_view kCreateContactNotesUp, kCreateContactNotesDown;
extern const std::string_view kDealStoryPointsUp, kDealStoryPointsDown;
// Has to run after kDedupeDealContactRolesUp, since rewriting the roles to lower case could
// otherwise make two rows of one contact equal and break the table's UNIQUE rule.
extern const std::string_view kSinglePrimaryDealContactUp, kSinglePrimaryDealContactDown;
extern const std::string_view kCrmListIndexesUp, kCrmListIndexesDown;

// Finance and capacity.
extern const std::string_view kFinanceCoreUp, kFinanceCoreDown;
extern const std::string_view kCapacityCommitmentOverrideUp, kCapacityCommitmentOverrideDown;
extern const std::string_view kFinanceEvidenceAuditUp, kFinanceEvidenceAuditDown;
extern const std::string_view kAuditEventsAppendOnlyUp, kAuditEventsAppendOnlyDown;
// Both directions rebuild tables that others refer to, so they need foreign-key enforcement off
// around them.
extern const std::string_view kRequestedStatusUp, kRequestedStatusDown;
extern const std::string_view kExternalSettlementExceptionsUp, kExternalSettlementExceptionsDown;
extern const std::string_view kFinanceIntegrityTriggersUp, kFinanceIntegrityTriggersDown;
// Has to run before kLedgerBalanceTriggerUp: the rebuild drops the old ledger table, and triggers
// attached to it would go with it.
extern const std::string_view kFixLedgerProjectionFkUp, kFixLedgerProjectionFkDown;
extern const std::string_view kLedgerBalanceTriggerUp, kLedgerBalanceTriggerDown;
extern const std::string_view kCreateStatementLinesUp, kCreateStatementLinesDown;

}  // namespace qm::db::scripts
