/*
 * Builds one contact's summary from the user's payment intents and settlements. Both lists are
 * read first and filtered by contact here. Settlements are filtered before intents are counted,
 * because whether an intent is open depends on them. Sums gather per currency in one map, and the
 * first overflow abandons the whole summary.
 */
#include "contacts/financial_summary.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "contacts/statements.h"

namespace qm::contacts {

namespace {

constexpr std::int64_t kFinanceReadLimit = 5000;
constexpr std::size_t kRecentSettlements = 8;

struct CurrencyTotals {
  std::int64_t intent_total = 0;
  std::int64_t collected = 0;
};

Error out_of_range() { return Error::runtime("Financial summary total exceeds the 64-bit range"); }

Result<void> checked_add(std::int64_t& total, std::int64_t amount) {
  // On overflow the builtin still stores the wrapped sum in total, so the caller must drop it, as
  // QM_TRY does by returning.
  if (__builtin_add_overflow(total, amount, &total)) return out_of_range();
  return {};
}

// What is still to be collected, never below 0.
Result<std::int64_t> outstanding(const CurrencyTotals& t) {
  std::int64_t diff = 0;
  if (__builtin_sub_overflow(t.intent_total, t.collected, &diff)) return out_of_range();
  // With 1000 intended and 600 collected, 400 is left; with 1200 collected the answer is 0, not
  // -200.
  return diff > 0 ? diff : 0;
}

}  // namespace

Result<ContactFinancialSummary> contact_financial_summary(db::Connection& finance_conn, std::string_view user_id,
                                                          std::int32_t contact_id) {
  const auto intents = QM_TRY(sql::list_payment_intents(finance_conn, user_id, kFinanceReadLimit));
  auto settlements = QM_TRY(sql::list_settlements(finance_conn, user_id, kFinanceReadLimit));

  std::vector<sql::SettlementAmount> kept;
  std::unordered_set<std::int32_t> settled;
  for (auto& s : settlements) {
    if (s.contact_id != contact_id) continue;
    if (s.status == "confirmed") settled.insert(s.intent_id);
    // Settlements of every status are kept for the timeline and the count, though only confirmed
    // ones add to the collected sum. The move comes last because it empties the row's texts.
    kept.push_back(std::move(s));
  }

  std::map<std::string, CurrencyTotals> totals;
  std::uint64_t intent_count = 0, open_intents = 0;
  for (const auto& i : intents) {
    if (i.contact_id != contact_id) continue;
    ++intent_count;
    QM_TRY(checked_add(totals[i.currency].intent_total, i.amount_minor));
    // An intent whose own status still lags behind is not open once a confirmed settlement names
    // it.
    if (i.status != "confirmed" && i.status != "cancelled" && i.status != "failed" && !settled.contains(i.id)) {
      ++open_intents;
    }
  }
  std::optional<std::int64_t> last_settlement_at;
  for (const auto& s : kept) {
    if (s.status != "confirmed") continue;
    // A currency seen only in settlements gets its entry here, with an intent total of 0.
    QM_TRY(checked_add(totals[s.currency].collected, s.amount_minor));
    const std::int64_t at = s.confirmed_at.value_or(s.created_at);
    // The first confirmed settlement is compared with itself, so the result stays null only when
    // there is none.
    last_settlement_at = std::max(last_settlement_at.value_or(at), at);
  }

  ContactFinancialSummary summary;
  summary.recent_settlements = settlement_timeline(kept, kRecentSettlements);
  // The map is ordered by key, which gives the list its order by currency code.
  for (const auto& [currency, t] : totals) {
    const std::int64_t left = QM_TRY(outstanding(t));
    summary.totals_by_currency.push_back({currency, t.intent_total, t.collected, left});
  }
  // Without records these become 0; with two or more currencies they stay null.
  if (totals.size() <= 1) {
    const CurrencyTotal only = totals.empty() ? CurrencyTotal{} : summary.totals_by_currency[0];
    summary.intent_total_minor = only.intent_total_minor;
    summary.collected_minor = only.collected_minor;
    summary.outstanding_minor = only.outstanding_minor;
  }
  summary.contact_id = contact_id;
  summary.open_intents = open_intents;
  summary.intent_count = intent_count;
  summary.settlement_count = kept.size();
  summary.last_settlement_at = last_settlement_at;
  return summary;
}

}  // namespace qm::contacts
