// One record each about the latest message: its life domain, the teaching
// strategy that suits it, its relational context, a recall marker, and a
// paragraph-broken copy of the latest reply (the reply itself is untouched).
#include <string>

#include "brain/plugins/families.h"

namespace qm::brain::plugins {
namespace {

using json = nlohmann::json;

// Gives the rules and the fallback one shape and the same fixed confidence, so 0.55 says nothing
// about how well a message matched.
json tag(const char* domain) { return {{"domain", domain}, {"confidence", f32(0.55f)}}; }
json insight(const char* text) { return {{"insight", text}, {"confidence", f32(0.6f)}}; }

RuleTable domain_knowledge() {
  return {{{any_of({"finance", "budget"}), tag("financial")},
           {any_of({"career", "job"}), tag("career")},
           {any_of({"health", "sleep"}), tag("wellness")}},
          Update::replace(tag("general"))};
}

// Only "confused" or "not sure" can set understood to false. The fallback sets it back to true
// with the next message that matches neither rule.
RuleTable meta_learning() {
  return {{{any_of({"example"}), json{{"strategy", "example_driven"}, {"understood", true}}},
           {any_of({"confused", "not sure"}), json{{"strategy", "theory_first"}, {"understood", false}}}},
          Update::replace(json{{"strategy", "incremental"}, {"understood", true}})};
}

RuleTable relational_insight() {
  return {{{any_of({"argument", "fight"}), insight("Tension detected; suggest calm framing")},
           {any_of({"family", "partner"}), insight("Relationship context detected")}},
          Update::replace(insight("General relational context"))};
}

// Unlike the other tables here it falls back to keep, so a recall marker outlasts later messages
// without recall words. The count of 2 is a constant, not a tally.
RuleTable zep_context_enricher() {
  return {{{any_of({"remember", "context", "earlier", "last time"}),
            json{{"note", "Injected relevant past context"}, {"injected_count", 2}}}},
          Update::keep()};
}

// Copies the reply byte by byte and turns each period followed by a space into a paragraph break:
// "One. Two." becomes "One.", a blank line, "Two.". "3.5" stays whole, but an abbreviation such as
// "e.g. this" is broken too. Bytes of multi-byte UTF-8 characters never equal a period or space,
// so they are copied intact.
Update response_formatter(const Message& m) {
  std::string formatted;
  const std::string_view raw = m.raw();
  // A starting size only: each break turns two bytes into three, so the string may still grow.
  formatted.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // The bound is checked before the next byte is read, so a final period is copied as it is.
    if (raw[i] == '.' && i + 1 < raw.size() && raw[i + 1] == ' ') {
      formatted += ".\n\n";
      // Skips the space that the break replaces; otherwise the new paragraph would begin with it.
      ++i;
    } else {
      formatted += raw[i];
    }
  }
  return Update::replace(json{{"formatted", std::move(formatted)}, {"applied", true}});
}

}  // namespace

void add_signal_plugins(FactoryMap& out) {
  add_cell_plugin(out, table_cell("domain_knowledge", "Tags the domain for lightweight routing", kOnUser, "last_tag",
                                  domain_knowledge()));
  add_cell_plugin(out, table_cell("meta_learning", "Tracks which teaching strategies work", kOnUser, "last_profile",
                                  meta_learning()));
  add_cell_plugin(out, table_cell("relational_insight", "Extracts lightweight relational insights", kOnUser,
                                  "last_insight", relational_insight()));
  add_cell_plugin(out, table_cell("zep_context_enricher", "Adds lightweight semantic memory enrichment", kOnUser,
                                  "last_enrichment", zep_context_enricher()));
  add_cell_plugin(out, {"response_formatter", "Applies lightweight formatting to assistant responses", kOnReply,
                        "last_result", response_formatter});
}

}  // namespace qm::brain::plugins
