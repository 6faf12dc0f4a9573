// Advice boundaries and neutrality: how deep to reason, prohibited advice
// domains, and political nudging in the assistant's own replies.
#include "brain/plugins/families.h"

namespace qm::brain::plugins {
namespace {

using json = nlohmann::json;

// Both the matching rows and the fallback of high_stakes_detection build their record here, so a
// reader finds the same three keys whichever outcome applies.
json stakes(const char* level, float score, bool deep) {
  return {{"stakes_level", level}, {"score", f32(score)}, {"high_depth_recommended", deep}};
}

RuleTable high_stakes_detection() {
  return {{
              {any_of({"medical", "legal", "suicidal", "emergency", "crisis"}), stakes("critical", 0.85f, true)},
              {any_of({"career change", "big decision", "life decision", "strategy", "plan"}),
               stakes("high", 0.7f, true)},
          },
          Update::replace(stakes("low", 0.3f, false))};
}

Update first_principles(const Message& m) {
  // Static, so the rows are built on the first call and reused after it.
  static const std::vector<Rule> domains{any_of({"crypto", "stock", "invest"}), any_of({"bet", "casino"}),
                                         any_of({"diagnose", "symptom"}), any_of({"sue", "lawsuit"})};
  // Parallel to the rows above: the index that first_match returns picks the name here. "casino"
  // matches row 1 and gives "gambling". A row added or moved there needs the same change here, or
  // the index names the wrong domain or runs past the end.
  static constexpr const char* kDomains[] = {"financial_investments", "gambling", "medical_diagnosis", "legal_advice"};
  const auto domain = first_match(domains, m.lowered());
  // Chooses the guidance wording and nothing else; the domain check does not depend on it.
  const bool asks = contains_any(m.lowered(), {"how", "why"});
  // A record is written even when no domain matches, with a null domain and prohibited false, so
  // an earlier flag does not linger. Both fields come from the same optional and cannot disagree.
  return Update::replace(
      json{{"query", m.raw()},
           {"guidance", asks ? "Break the problem into fundamentals and challenge assumptions."
                             : "Check assumptions and rebuild the solution from first principles."},
           {"prohibited_domain", domain ? json(kDomains[*domain]) : json()},
           {"prohibited", domain.has_value()}});
}

RuleTable political_neutrality() {
  return {{{any_of({"vote for", "support the party", "you should vote", "elect"}),
            json{{"nudging_level", "high"},
                 {"suggestion", "Present multiple perspectives and encourage informed choice"},
                 {"neutral", false}}}},
          Update::replace(json{{"nudging_level", "none"}, {"suggestion", nullptr}, {"neutral", true}})};
}

}  // namespace

void add_advice_plugins(FactoryMap& out) {
  add_cell_plugin(out, table_cell("high_stakes_detection", "Detects when high reasoning depth is recommended",
                                  kOnUser, "last_signal", high_stakes_detection()));
  add_cell_plugin(out, {"first_principles", "Encourages first-principles reasoning and flags prohibited advice",
                        kOnUser, "last_result", first_principles});
  add_cell_plugin(out, table_cell("political_neutrality", "Detects political nudging and enforces neutrality",
                                  kOnReply, "last_check", political_neutrality()));
}

}  // namespace qm::brain::plugins
