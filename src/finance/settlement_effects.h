// What follows a stored settlement beyond the finance store: its timeline
// event for the client, and the automatic close of the deal once its payments
// are confirmed. Each store opens in its file of `files`.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/ui_event.h"
#include "db/store_files.h"
#include "finance/records.h"

namespace qm::finance {

// Where a stored settlement's effects land: the other stores' files and the
// event channel.
struct SettlementEffects {
  db::StoreFiles files;
  UiEventSender events;
};

// Publishes one stored settlement as "finance_settlement_timeline"; `trigger`
// names the route that stored it.
void emit_finance_settlement_timeline_event(const UiEventSender& events, std::string_view user_id,
                                            const finance::PaymentIntent& intent,
                                            const finance::SettlementEvent& settlement, std::string_view trigger);

// Closes the deal as won once every intent of it is covered by counted
// settlements, no settlement of it failed and no required to-do is open;
// otherwise announces "deal_close_blocked" with the blocker codes. The
// confirmation re-evaluates the deal's capacity first. true when the deal was
// closed.
Result<bool> try_auto_close_deal_after_finance_confirmation(const db::StoreFiles& files, const UiEventSender& events,
                                                            std::string_view user_id, std::int32_t deal_id);

// The timeline event, then for a confirmed settlement the automatic close,
// whose failure is only logged as `close_warning`.
void follow_stored_settlement(const SettlementEffects& effects, const std::string& user_id,
                              const PaymentIntent& intent, const SettlementEvent& settlement,
                              std::string_view trigger, std::string_view close_warning);

}  // namespace qm::finance
