// The unified search: one user's documents ranked for a query, with an
// exact total that is read off the term statistics or the posting lists
// where they give it, so the match itself only has to rank the page.
#include <algorithm>
#include <cmath>

#include "core/json_text.h"
#include "core/text.h"
#include "search/index_internal.h"

namespace qm::search {

namespace {

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!cur.empty()) out.push_back(std::exchange(cur, {}));
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::optional<std::string> json_text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
std::optional<std::int64_t> json_i64(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// The terms of a query that matches a document when any of them is in it
// (plain words, OR of words); false for anything else (phrases, AND, NOT).
bool collect_union_terms(const Xapian::Query& q, std::vector<std::string>& out) {
  if (q.empty()) return true;
  if (q.get_type() == Xapian::Query::LEAF_TERM) {
    out.push_back(*q.get_terms_begin());
    return true;
  }
  if (q.get_type() != Xapian::Query::OP_OR) return false;
  for (std::size_t i = 0; i < q.get_num_subqueries(); ++i)
    if (!collect_union_terms(q.get_subquery(i), out)) return false;
  return true;
}

// Past this many document ids a counting bitmap (one bit per id) is too big.
constexpr Xapian::docid kMaxBitmapDocid = Xapian::docid{1} << 27;

// The user's documents (of the asked kinds) as posting lists that never
// share a document, and how many documents they hold.
struct Scope {
  std::vector<std::string> terms;
  std::uint64_t docs = 0;
};

// From the term statistics; none when some of the user's documents carry no
// owner-and-kind term (written before there was one) and kinds are asked.
std::optional<Scope> user_scope(const Xapian::Database& db, const std::string& user,
                                const std::vector<std::string>& kinds) {
  const std::string user_term = exact_term("user_id", user);
  if (kinds.empty()) return Scope{{user_term}, db.get_termfreq(user_term)};
  std::uint64_t known = 0;
  for (std::string_view kind : kEntityTypes) known += db.get_termfreq(user_kind_term(user, kind));
  if (known != db.get_termfreq(user_term)) return std::nullopt;
  Scope scope;
  for (const auto& kind : kinds) {
    std::string term = user_kind_term(user, kind);
    if (std::find(scope.terms.begin(), scope.terms.end(), term) != scope.terms.end()) continue;
    scope.docs += db.get_termfreq(term);
    scope.terms.push_back(std::move(term));
  }
  return scope;
}

// How many documents of the scope hold any of the terms: the posting lists
// read once into a bitmap, without weighing or ranking anything. Worth it
// when the scope holds a good share of the terms' documents; none otherwise
// (the match, which skips through the scope, counts faster then).
std::optional<std::uint64_t> count_union(const Xapian::Database& db, const std::vector<std::string>& terms,
                                         const Scope& scope) {
  std::uint64_t postings = 0;
  for (const auto& t : terms) postings += db.get_termfreq(t);
  if (postings == 0 || scope.docs == 0) return 0;
  const Xapian::docid last = db.get_lastdocid();
  const bool whole_index = scope.docs == db.get_doccount();
  const std::uint64_t read = postings + (whole_index ? 0 : scope.docs);
  if (last > kMaxBitmapDocid || read > 8 * std::min(postings, scope.docs)) return std::nullopt;
  std::vector<std::uint64_t> bits(last / 64 + 1);
  for (const auto& t : terms)
    for (auto it = db.postlist_begin(t); it != db.postlist_end(t); ++it) {
      const Xapian::docid id = *it;
      bits[id >> 6] |= std::uint64_t{1} << (id & 63);
    }
  std::uint64_t n = 0;
  if (whole_index) {
    for (const std::uint64_t word : bits) n += static_cast<std::uint64_t>(__builtin_popcountll(word));
    return n;
  }
  for (const auto& t : scope.terms)
    for (auto it = db.postlist_begin(t); it != db.postlist_end(t); ++it) {
      const Xapian::docid id = *it;
      n += (bits[id >> 6] >> (id & 63)) & 1;
    }
  return n;
}

}  // namespace

bool is_query_error(const Error& error) {
  const std::string& m = error.message();
  return m == kNoUserQuery || m.rfind("search " + std::string(kQueryParseStep) + " failed: ", 0) == 0;
}

Result<UnifiedSearchResponse> IndexManager::unified_search(const UnifiedSearchQuery& q) const {
  const std::string text_query = trimmed(q.query);
  const std::uint64_t limit = q.limit == 0 ? 1 : std::min<std::uint64_t>(q.limit, 200);
  const std::string user = trimmed(q.user_id);
  if (user.empty()) return Error::runtime(std::string(kNoUserQuery));

  // A fresh match-all: copying the shared Query::MatchAll bumps a reference
  // count that is not atomic, and searches run on many threads at once.
  Xapian::Query text_clause{std::string()};
  // The text clause as a union of terms, when it is one.
  std::optional<std::vector<std::string>> union_terms;
  if (text_query.empty()) {
    union_terms.emplace();
  } else {
    Xapian::QueryParser parser;
    parser.add_prefix("", kTitlePrefix);
    parser.add_prefix("", kSubtitlePrefix);
    parser.add_prefix("", kBodyPrefix);
    parser.set_default_op(Xapian::Query::OP_OR);
    Xapian::Query parsed;
    try {
      parsed = parser.parse_query(text_query);
    } catch (const Xapian::Error& e) {
      return failed(kQueryParseStep, e.get_msg());
    }
    // The exact fields take each word whole, case included.
    std::vector<Xapian::Query> alternatives;
    if (!parsed.empty()) alternatives.push_back(parsed);
    std::vector<std::string> terms;
    const bool plain = collect_union_terms(parsed, terms);
    for (const auto& word : split_words(text_query))
      for (const char* field : {"tags", "entity_type", "status", "owner"}) {
        terms.push_back(exact_term(field, word));
        alternatives.emplace_back(terms.back());
      }
    if (plain) union_terms = std::move(terms);
    text_clause = Xapian::Query(Xapian::Query::OP_OR, alternatives.begin(), alternatives.end());
  }
  Xapian::Query filter(exact_term("user_id", user));
  std::vector<Xapian::Query> kind_clauses;
  std::vector<std::string> kinds;
  for (const auto& raw : q.entity_types) {
    std::string kind = trimmed(raw);
    if (kind.empty()) continue;
    kinds.push_back(text::ascii_lower(kind));
    kind_clauses.emplace_back(exact_term("entity_type", kinds.back()));
  }
  if (!kind_clauses.empty())
    filter = Xapian::Query(Xapian::Query::OP_AND, filter,
                           Xapian::Query(Xapian::Query::OP_OR, kind_clauses.begin(), kind_clauses.end()));
  const Xapian::Query query(Xapian::Query::OP_FILTER, text_clause, filter);

  // Every change made before this search is in what it reads.
  impl_->settle(user);
  return impl_->read("execution", [&](const Xapian::Database& db) -> Result<UnifiedSearchResponse> {
    // The exact total from the term statistics or the posting lists where
    // they give it, so the match only ranks the page; otherwise the match
    // counts every document it matches.
    std::optional<std::uint64_t> total;
    if (union_terms) {
      if (auto scope = user_scope(db, user, kinds)) {
        total = text_query.empty() ? std::optional<std::uint64_t>(scope->docs) : count_union(db, *union_terms, *scope);
      }
    }
    Xapian::Enquire enquire(db);
    enquire.set_query(query);
    const auto all = db.get_doccount();
    const Xapian::MSet mset =
        enquire.get_mset(static_cast<Xapian::doccount>(std::min<std::uint64_t>(q.offset, all + 1)),
                         static_cast<Xapian::doccount>(limit), total ? Xapian::doccount{0} : all);
    UnifiedSearchResponse out;
    out.total = total ? *total : mset.get_matches_estimated();
    for (auto it = mset.begin(); it != mset.end(); ++it) {
      nlohmann::json stored;
      try {
        stored = json_text::parse_or_discarded(it.get_document().get_data());
      } catch (const Xapian::DatabaseModifiedError&) {
        throw;
      } catch (const Xapian::Error& e) {
        if (unreadable(e)) throw;
        return failed("doc fetch", e.get_msg());
      }
      // Only this code writes the stored fields: text that is not their JSON
      // is a damaged index.
      if (!stored.is_object()) throw Xapian::DatabaseCorruptError("doc fetch: stored fields are not readable");
      UnifiedSearchHit hit;
      const double w = it.get_weight();
      if (std::isfinite(w)) hit.score = static_cast<float>(w);
      hit.doc_id = json_text(stored, "doc_id").value_or("");
      hit.user_id = json_text(stored, "user_id").value_or("");
      hit.entity_type = json_text(stored, "entity_type").value_or("");
      hit.title = json_text(stored, "title").value_or("");
      hit.subtitle = json_text(stored, "subtitle");
      hit.status = json_text(stored, "status");
      hit.owner = json_text(stored, "owner");
      hit.updated_at = json_i64(stored, "updated_at");
      hit.created_at = json_i64(stored, "created_at");
      hit.raw_id = json_i64(stored, "raw_id");
      ++out.facets[hit.entity_type];
      out.hits.push_back(std::move(hit));
    }
    return out;
  });
}

}  // namespace qm::search
