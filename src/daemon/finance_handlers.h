// The finance routes under /crm/finance/: payment intents and their
// decisions, submission and request-to-pay, settlements (status, inbound
// watching, external reconciliation, listing), statement import and
// reconciliation, settlement exceptions, evidence and the audit trail.
// Each request opens its own finance store on the configured path. The
// daemon's policy layer refuses every one of these paths before it reaches
// a handler; add_finance_routes registers the handlers behind it.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "daemon/app_state.h"
#include "daemon/http/router.h"
#include "finance/records.h"
#include "finance/store.h"

namespace qm::daemon {

// Publishes one stored settlement on the UI event channel as
// "finance_settlement_timeline"; `trigger` names the route that stored it.
void emit_finance_settlement_timeline_event(const AppState& state, std::string_view user_id,
                                            const finance::PaymentIntent& intent,
                                            const finance::SettlementEvent& settlement, std::string_view trigger);

// Closes the deal as won once every intent of it is covered by counted
// settlements, no settlement of it failed and no required to-do is open;
// otherwise announces "deal_close_blocked" with the blocker codes. true when
// the deal was closed.
Result<bool> try_auto_close_deal_after_finance_confirmation(const AppState& state, std::string_view user_id,
                                                            std::int32_t deal_id);

// The twenty finance routes, without the policy layer.
void add_finance_routes(http::Router& router, const AppState& state);

}  // namespace qm::daemon
