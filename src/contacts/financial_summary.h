// A contact's financial summary, read from the finance ledger's tables on
// `finance_conn`. Totals are kept per currency: amounts of different
// currencies are never added into one figure. The top-level totals are those
// of the contact's one currency, and null when its records use several (see
// totals_by_currency). A total beyond the 64-bit range is refused rather
// than wrapped or clamped.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/connection.h"

namespace qm::contacts {

// One settlement as a contact's summary and a to-do item's detail show it.
struct SettlementTimelineItem {
  std::int32_t settlement_id = 0;
  std::int32_t intent_id = 0;
  std::optional<std::string> tx_signature;
  std::int64_t amount_minor = 0;
  std::string status;
  std::optional<std::int64_t> confirmed_at;
  std::int64_t created_at = 0;
  std::optional<std::int32_t> evidence_id;
};
template <class F>
void each_field(const SettlementTimelineItem& s, F&& f) {
  f("settlement_id", s.settlement_id);
  f("intent_id", s.intent_id);
  f("tx_signature", s.tx_signature);
  f("amount_minor", s.amount_minor);
  f("status", s.status);
  f("confirmed_at", s.confirmed_at);
  f("created_at", s.created_at);
  f("evidence_id", s.evidence_id);
}

// Settlement rows of any record that has the timeline's fields, greatest
// effective time (confirmed, else recorded) first; equal times keep their
// order; at most `keep` entries.
template <class S>
std::vector<SettlementTimelineItem> settlement_timeline(const std::vector<S>& settlements, std::size_t keep) {
  std::vector<SettlementTimelineItem> out;
  out.reserve(settlements.size());
  for (const S& s : settlements) {
    out.push_back(
        {s.id, s.intent_id, s.tx_signature, s.amount_minor, s.status, s.confirmed_at, s.created_at, s.evidence_id});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.confirmed_at.value_or(a.created_at) > b.confirmed_at.value_or(b.created_at);
  });
  if (out.size() > keep) out.resize(keep);
  return out;
}

struct CurrencyTotal {
  std::string currency;
  std::int64_t intent_total_minor = 0;
  std::int64_t collected_minor = 0;
  std::int64_t outstanding_minor = 0;
};
template <class F>
void each_field(const CurrencyTotal& t, F&& f) {
  f("currency", t.currency);
  f("intent_total_minor", t.intent_total_minor);
  f("collected_minor", t.collected_minor);
  f("outstanding_minor", t.outstanding_minor);
}

struct ContactFinancialSummary {
  std::int32_t contact_id = 0;
  std::uint64_t open_intents = 0;
  std::uint64_t intent_count = 0;
  std::uint64_t settlement_count = 0;
  // The one currency's totals (0 without any record); none over several.
  std::optional<std::int64_t> intent_total_minor;
  std::optional<std::int64_t> collected_minor;
  std::optional<std::int64_t> outstanding_minor;
  std::optional<std::int64_t> last_settlement_at;
  std::vector<SettlementTimelineItem> recent_settlements;
  std::vector<CurrencyTotal> totals_by_currency;  // by currency code
};
template <class F>
void each_field(const ContactFinancialSummary& s, F&& f) {
  f("contact_id", s.contact_id);
  f("open_intents", s.open_intents);
  f("intent_count", s.intent_count);
  f("settlement_count", s.settlement_count);
  f("intent_total_minor", s.intent_total_minor);
  f("collected_minor", s.collected_minor);
  f("outstanding_minor", s.outstanding_minor);
  f("last_settlement_at", s.last_settlement_at);
  f("recent_settlements", s.recent_settlements);
  f("totals_by_currency", s.totals_by_currency);
}

Result<ContactFinancialSummary> contact_financial_summary(db::Connection& finance_conn, std::string_view user_id,
                                                          std::int32_t contact_id);

}  // namespace qm::contacts
