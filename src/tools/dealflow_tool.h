// The agent's "dealflow" tool: deals as records (create, read, update, stage
// moves, clones, notes, contact roles, to-do links, billing terms) and the
// analyses over one deal (health, next steps, close readiness, settlement
// status, payment-intent proposals, capacity admission). The deal and to-do
// stores open on the first call that needs them, at one database path.
// Payments and capacity live in stores of their own, reached through the two
// narrow interfaces below; without them a deal has no payments and capacity
// actions are refused.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dealflow/store.h"
#include "interfaces/tool.h"
#include "todo/store.h"
#include "tools/lazy_store.h"
#include "tools/todo_tool.h"

namespace qm::tools {

// The payment side of a deal. Records travel in their JSON form.
class DealFinance {
 public:
  struct Intent {
    std::int32_t id = 0;
    std::int32_t deal_id = 0;
    std::string status;
    std::int64_t amount_minor = 0;
    nlohmann::json record;
  };
  struct Settlement {
    std::int32_t id = 0;
    std::int32_t intent_id = 0;
    std::string status;
    std::int64_t amount_minor = 0;
    std::optional<std::int64_t> confirmed_at;
    std::int64_t created_at = 0;
  };
  struct NewIntent {
    std::string user_id;
    std::int32_t contact_id = 0;
    std::int32_t deal_id = 0;
    std::int32_t todo_id = 0;
    std::int64_t amount_minor = 0;
    std::string currency;
    std::optional<std::int64_t> due_at;
    std::string origin_ref;
    std::optional<std::string> policy_ref;
    std::int32_t evidence_id = 0;
  };
  struct Evidence {
    std::int32_t id = 0;
    nlohmann::json record;
  };

  virtual ~DealFinance() = default;
  // The user's intents, most recently updated first.
  virtual Result<std::vector<Intent>> list_payment_intents(const std::string& user_id, std::int64_t limit) = 0;
  // The user's settlement events of one deal, newest first.
  virtual Result<std::vector<Settlement>> list_deal_settlements(const std::string& user_id, std::int32_t deal_id,
                                                                std::int64_t limit) = 0;
  virtual Result<Evidence> create_evidence_record(const std::string& user_id, std::string_view entity_type,
                                                  std::int32_t entity_id, const std::string& artifact_ref,
                                                  std::string_view attestation, std::string_view author) = 0;
  virtual Result<Intent> create_payment_intent(const NewIntent& intent) = 0;
  virtual Result<Intent> update_payment_intent_status(std::int32_t intent_id, std::string_view status) = 0;
};

// Admission of a deal against its owner's capacity.
class DealCapacity {
 public:
  struct Request {
    std::string user_id;
    std::int32_t deal_id = 0;
    std::string owner_id;
    std::int64_t window_start = 0;
    std::int64_t window_end = 0;
    std::optional<std::int32_t> committed_story_points_override;
    std::optional<double> required_story_points_new_job;
    std::int64_t required_upfront_cost_minor = 0;
    std::int64_t current_cash_minor = 0;
  };
  struct Evaluation {
    nlohmann::json result;      // the whole evaluation result
    nlohmann::json evaluation;  // the stored evaluation record
    std::optional<std::string> blocker_codes;
    std::string recommended_action;
  };
  virtual ~DealCapacity() = default;
  virtual Result<Evaluation> evaluate_deal_capacity(const Request& request) = 0;
};

// The finance store at its file; the capacity store at its file, reading the
// other stores at theirs. Empty: not part of the program.
using DealFinanceOpener = std::function<Result<std::shared_ptr<DealFinance>>(const std::string& finance_file)>;
using DealCapacityOpener = std::function<Result<std::shared_ptr<DealCapacity>>(const db::StoreFiles& files)>;

class DealflowTool final : public interfaces::Tool {
 public:
  // Stores without a file of their own live in `daemon_db` (empty: the default database).
  explicit DealflowTool(DealFinanceOpener finance = {}, DealCapacityOpener capacity = {}, std::string daemon_db = {});

  std::string_view name() const override { return "dealflow"; }
  std::string_view description() const override;
  nlohmann::json parameters() const override;
  // Every action that writes, bulk creation included, needs trusted authority.
  interfaces::ToolMetadata metadata(const nlohmann::json& arguments) const override;
  // The action word in its normal form with its alias mapped, as
  // the tool's module has always read it; the times it takes as Unix seconds
  // (expected_close_at, due_at, window_start, window_end) written as ISO 8601
  // times with their offsets as their seconds.
  nlohmann::json canonical_call(nlohmann::json arguments) const override;
  // The deal store's file: tools.dealflow.sqlite_path, else that of todo,
  // else that of finance; the to-do, finance and capacity stores at theirs.
  Result<void> configure(const nlohmann::json& document) const override;
  // A call refused for its arguments, its action word or the tool's own rule
  // is answered invalid_args (tools/refusal.h), as a module answers it;
  // another user's record and store failures are errors.
  Result<nlohmann::json> execute(nlohmann::json arguments) const override;

  Result<std::shared_ptr<const qm::dealflow::DealflowStore>> get_store() const { return store_.get(); }
  Result<std::shared_ptr<const qm::todo::TodoStore>> get_todo_store() const { return todo_store_.get(); }
  // The deal store's file.
  std::string db_path() const;

  // One call's arguments, user and deal store (tools/dealflow_call.h).
  struct Call;

 private:
  Result<nlohmann::json> dispatch(Call& call) const;
  // Record actions.
  Result<nlohmann::json> get(Call& call) const;
  Result<nlohmann::json> update(Call& call) const;
  Result<nlohmann::json> create(Call& call) const;
  Result<nlohmann::json> attach_contact(Call& call) const;
  Result<nlohmann::json> link_todo(Call& call) const;
  // Analyses.
  Result<nlohmann::json> health(Call& call) const;
  Result<nlohmann::json> execution_plan(Call& call) const;
  Result<nlohmann::json> close_readiness(Call& call, bool close) const;
  Result<nlohmann::json> settlement_status(Call& call) const;
  Result<nlohmann::json> payment_intent(Call& call) const;
  Result<nlohmann::json> capacity(Call& call, std::string_view action) const;

  Result<std::shared_ptr<DealFinance>> finance() const;

  mutable ToolFiles files_;
  mutable LazyStore<qm::dealflow::DealflowStore> store_{files_, db::Store::Deals};
  mutable LazyStore<qm::todo::TodoStore> todo_store_{files_, db::Store::Todo};
  DealFinanceOpener finance_;
  DealCapacityOpener capacity_;
};

namespace dealflow {

// Default win confidence in basis points for the stage word as given.
std::int32_t confidence_default_for_stage(const std::optional<std::string>& stage);
// Seconds from now of the default expected close, by the trimmed, ASCII-lower-cased stage word.
std::int64_t expected_close_offset_for_stage(std::string_view stage_key);
std::string risk_default_for_stage(std::string_view stage_key);
// expected_close_at, expected_close_in_days, expected_close_date, expected; the
// first that yields (each time key also reads an ISO 8601 time with its
// offset). A time given that none of them yields is refused, with the words
// of unreadable_time, rather than left for the stage's default to replace.
Result<std::optional<std::int64_t>> parse_expected_close_at(const nlohmann::json& args, std::int64_t now);
// Amounts at or above the threshold always need approval; below it a policy word may ask for it.
bool policy_requires_approval(const std::optional<std::string>& policy_ref, std::int64_t amount_minor);

inline constexpr std::int64_t kApprovalThresholdMinor = 100000;

// Reads a user's deals (id and owner) for the to-do tool's owner-scoped capacity.
DealLister deal_owner_lister();

}  // namespace dealflow
}  // namespace qm::tools
