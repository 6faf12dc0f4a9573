// The one record every store item becomes before it enters the search index,
// and the shapes of a unified search and its answer.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::search {

// The record kinds the stores' documents carry.
inline constexpr std::array<std::string_view, 6> kEntityTypes = {"contact", "deal", "todo", "task", "reminder", "plan"};

struct SearchDocument {
  std::string doc_id;       // kind:user:id, the key of every replacement
  std::string user_id;
  std::string entity_type;  // contact, deal, todo, task, reminder, plan
  std::string title;
  std::optional<std::string> subtitle;
  std::optional<std::string> body;
  std::vector<std::string> tags;
  std::optional<std::string> status;
  std::optional<std::string> owner;
  std::optional<std::string> priority;
  std::int64_t updated_at = 0;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> due_at;
  std::optional<std::string> origin_ref;  // kind:id, unique within one database
  std::int64_t raw_id = 0;
  bool operator==(const SearchDocument&) const = default;
};

struct UnifiedSearchQuery {
  std::string user_id;
  std::string query;
  std::vector<std::string> entity_types;
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;
};

struct UnifiedSearchHit {
  std::optional<float> score;  // none when not finite
  std::string doc_id;
  std::string user_id;
  std::string entity_type;
  std::string title;
  std::optional<std::string> subtitle;
  std::optional<std::string> status;
  std::optional<std::string> owner;
  std::optional<std::int64_t> updated_at;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> raw_id;
};

struct UnifiedSearchResponse {
  std::uint64_t total = 0;
  std::vector<UnifiedSearchHit> hits;
  std::map<std::string, std::uint64_t> facets;
};

struct SearchStats {
  std::string index_path;
  std::uint64_t num_docs = 0;
};

// The JSON members of the answers, in order (core/record_fields.h).
template <class F>
void each_field(const UnifiedSearchHit& h, F&& f) {
  f("score", h.score);
  f("doc_id", h.doc_id);
  f("user_id", h.user_id);
  f("entity_type", h.entity_type);
  f("title", h.title);
  f("subtitle", h.subtitle);
  f("status", h.status);
  f("owner", h.owner);
  f("updated_at", h.updated_at);
  f("created_at", h.created_at);
  f("raw_id", h.raw_id);
}

// `facets`: the page's hits counted by entity type.
template <class F>
void each_field(const UnifiedSearchResponse& r, F&& f) {
  f("total", r.total);
  f("hits", r.hits);
  f("facets", r.facets);
}

template <class F>
void each_field(const SearchStats& s, F&& f) {
  f("index_path", s.index_path);
  f("num_docs", s.num_docs);
}

}  // namespace qm::search
