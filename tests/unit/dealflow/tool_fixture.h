// A dealflow tool on the shared test database, with stand-ins for the
// finance and capacity stores, and helpers to call it.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dealflow_env.h"
#include "support/tool_refusal.h"
#include "todo/store.h"
#include "tools/dealflow_tool.h"

namespace qm::test {

// The fixture runs a real dealflow tool against a shared database file while in-memory fakes
// answer for finance and capacity. The tool gets two factories that return the fixture's own
// fakes, so a test sets their answers before a call and afterwards reads what they recorded. Calls
// go through run(), which supplies the test's user, and its wrappers, which expect either success
// or an error. Deals and to-do items share one file, so helpers can link one to the other.
struct FakeFinance : tools::DealFinance {
  std::vector<Intent> intents;
  std::vector<Settlement> settlements;
  std::vector<NewIntent> created;
  std::vector<std::pair<std::int32_t, std::string>> status_changes;

  Result<std::vector<Intent>> list_payment_intents(const std::string&, std::int64_t) override { return intents; }
  Result<std::vector<Settlement>> list_deal_settlements(const std::string&, std::int32_t, std::int64_t) override {
    return settlements;
  }
  Result<Evidence> create_evidence_record(const std::string& user, std::string_view type, std::int32_t entity,
                                          const std::string& ref, std::string_view attestation,
                                          std::string_view author) override {
    // Every argument is echoed in the JSON, so a test can check what the tool passed on; 71 is
    // merely a fixed id.
    return Evidence{71, {{"id", 71}, {"user_id", user}, {"entity_type", type}, {"entity_id", entity},
                         {"artifact_refs", ref}, {"attestation", attestation}, {"captured_by", author}}};
  }
  Result<Intent> create_payment_intent(const NewIntent& in) override {
    created.push_back(in);
    // The request is recorded first, so the first intent gets id 501, the second 502.
    return Intent{500 + static_cast<std::int32_t>(created.size()), in.deal_id, "draft", in.amount_minor, {}};
  }
  Result<Intent> update_payment_intent_status(std::int32_t id, std::string_view status) override {
    status_changes.emplace_back(id, std::string(status));
    // Only the id and status mean anything in this answer; the deal id and amount are plain zeros.
    return Intent{id, 0, std::string(status), 0, {{"id", id}, {"status", status}}};
  }
};

struct FakeCapacity : tools::DealCapacity {
  // Setting codes turns the decision from "admit" to "block", and the same codes are handed back
  // in the evaluation.
  std::optional<std::string> codes;
  std::vector<Request> requests;
  Result<Evaluation> evaluate_deal_capacity(const Request& r) override {
    requests.push_back(r);
    return Evaluation{{{"evaluation", {{"deal_id", r.deal_id}}}}, {{"deal_id", r.deal_id}}, codes,
                      codes ? "block" : "admit"};
  }
};

class DealflowToolTest : public ::testing::Test {
 protected:
  DealflowToolTest() {
    finance = std::make_shared<FakeFinance>();
    capacity = std::make_shared<FakeCapacity>();
    // Both factories ignore their argument and read the fixture's member when called, so the tool
    // and the test hold the same object.
    tool = std::make_unique<tools::DealflowTool>(
        [this](const std::string&) -> Result<std::shared_ptr<tools::DealFinance>> { return std::shared_ptr<tools::DealFinance>(finance); },
        [this](const db::StoreFiles&) -> Result<std::shared_ptr<tools::DealCapacity>> { return std::shared_ptr<tools::DealCapacity>(capacity); });
    EXPECT_TRUE(tool->configure(config()).ok());
  }
  // Deals and to-do items in one file, as the to-do links need.
  static nlohmann::json config() {
    // The same path goes to both tools. Tests using this file are kept apart by their user, not by
    // the database.
    const nlohmann::json at = {{"sqlite_path", dealflow_env().db_path("shared.db")}};
    return {{"tools", {{"dealflow", at}, {"todo", at}}}};
  }

  Result<nlohmann::json> run(nlohmann::json args) const {
    // A user_id already in the arguments wins, so a test can also act as somebody else.
    if (!args.contains("user_id")) args["user_id"] = user;
    return tool->execute(std::move(args));
  }
  nlohmann::json ok_run(nlohmann::json args) const {
    auto r = run(args);
    if (!r.ok()) {
      // The failure is recorded with the arguments that caused it, and a null JSON value is
      // returned so the caller can continue.
      ADD_FAILURE() << args.dump() << ": " << r.error().display();
      return {};
    }
    EXPECT_EQ((*r)["status"], "ok");
    return *r;
  }
  std::string error_of(nlohmann::json args) const {
    auto r = run(std::move(args));
    // An unexpected success gives "<ok>", so a comparison with the expected message fails legibly.
    return r.ok() ? "<ok>" : r.error().message();
  }
  // Refused unrun, as a module refuses (invalid_args).
  std::string refused(nlohmann::json args) const { return refusal_text(run(std::move(args))); }
  // A deal of the test's user; its id.
  std::int32_t deal(const std::string& title, const std::string& stage = "lead") const {
    // The deal is made through the tool's own create action, so a repeated title for this user
    // finds the earlier open deal.
    return ok_run({{"action", "create"}, {"title", title}, {"stage", stage}})["deal"]["id"].get<std::int32_t>();
  }
  // This is the tool's own to-do store, so items made here are the ones its actions see.
  const todo::TodoStore& todos() const { return *tool->get_todo_store().value(); }
  std::int32_t todo(const std::string& title, std::int32_t deal_id, bool done = false) const {
    auto item = todos().create_item_with_links(user, title, std::nullopt, std::nullopt, std::nullopt, deal_id, std::nullopt);
    EXPECT_TRUE(item.ok());
    // Items are created open; completion is a second step.
    if (done) EXPECT_TRUE(todos().set_completed(item->id, true).ok());
    return item->id;
  }

  std::string user = test_user();
  std::shared_ptr<FakeFinance> finance;
  std::shared_ptr<FakeCapacity> capacity;
  // Declared last, the tool is destroyed first, while the fakes its factories reach through the
  // fixture still exist.
  std::unique_ptr<tools::DealflowTool> tool;
};

}  // namespace qm::test
