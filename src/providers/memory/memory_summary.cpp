// Summaries of a user's latest messages into memories with entities, facts,
// links and graph edges.
#include <algorithm>

#include "core/text.h"
#include "providers/memory/memory_internal.h"
#include "providers/memory/memory_text.h"

namespace qm::providers::memory {
namespace {

// Goes to both the budget reservation and the model call, so what is reserved for is what is sent.
constexpr std::string_view kSummarySystemPrompt = "You are a memory summarizer. Return JSON only.";

// Keys in ascending order at every level.
nlohmann::json summary_schema() {
  nlohmann::json schema;  // nlohmann::json keeps its keys sorted
  schema["type"] = "object";
  // Only the summary is required: tags, entities and facts may be missing from a reply, and
  // summarize_with_threshold and write_memory skip whichever is.
  schema["required"] = {"summary"};
  auto& props = schema["properties"];
  props["summary"] = {{"type", "string"}};
  props["tags"] = {{"type", "array"}, {"items", {{"type", "string"}}}};
  props["entities"] = {{"type", "array"},
                       {"items",
                        {{"type", "object"},
                         {"properties", {{"name", {{"type", "string"}}}, {"type", {{"type", "string"}}}}},
                         {"required", {"name", "type"}}}}};
  props["facts"] = {{"type", "array"},
                    {"items",
                     {{"type", "object"},
                      {"properties",
                       {{"subject", {{"type", "string"}}},
                        {"predicate", {{"type", "string"}}},
                        {"object", {{"type", "string"}}},
                        {"confidence", {{"type", "number"}}}}},
                      {"required", {"subject", "predicate", "object"}}}}};
  return schema;
}

// One message as read for the transcript. Rows arrive newest first and are put into time order
// before use.
struct MessageRow {
  std::string role;
  std::string content;
  std::int64_t timestamp;
};

// Looks a key up in a reply of unknown shape: null when v is no object or lacks the key. The
// pointer leads into v and lives no longer than it does. A value of the wrong type is still
// returned, so callers check the type themselves.
const nlohmann::json* member(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Treats a value of another type as missing: a name given as the number 5 yields nullopt, and its
// entity is then skipped.
std::optional<std::string> string_member(const nlohmann::json& v, const char* key) {
  const auto* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// Runs the insert, then asks SQLite for the connection's last rowid. Both steps must use the same
// connection, with no other insert between them, or the id would belong to another row.
Result<std::int64_t> insert_and_read_id(db::Connection& c, db::Statement& st) {
  if (auto ran = st.run(); !ran) return Error::runtime_from(ran.error());
  auto id = QM_TRY(c.prepare_cached("SELECT last_insert_rowid() as id"));
  auto row = id->step();
  if (!row) return Error::runtime_from(row.error());
  if (!*row) return Error::runtime("last_insert_rowid returned no row");
  const std::int64_t value = id->column_int64(0);
  // The cached statement outlives this call, so it is not left standing on its row.
  id->reset();
  return value;
}

// Gives the caller a statement of its own, unlike the cached one above, and turns a failed prepare
// into a runtime error.
Result<db::Statement> prepare(db::Connection& c, std::string_view sql) {
  auto st = c.prepare(sql);
  if (!st) return Error::runtime_from(st.error());
  return std::move(st).value();
}

// Writes the memory and, for each accepted entity and fact, its row, its link
// and its edge, inside the caller's transaction.
Result<void> write_memory(db::Connection& c, std::string_view user_id, const std::string& summary,
                          const std::optional<std::string>& tags, const nlohmann::json& reply, std::int64_t now) {
  // Without tags the column is left out and takes the table's default. Parameter ?3 is then the
  // creation time instead of the tags, so the binds below must branch the same way.
  auto mem = QM_TRY(prepare(c, tags ? "INSERT INTO memories (user_id, summary, tags, created_at) VALUES (?1, ?2, ?3, ?4)"
                                    : "INSERT INTO memories (user_id, summary, created_at) VALUES (?1, ?2, ?3)"));
  mem.bind(1, user_id).bind(2, summary);
  if (tags) {
    mem.bind(3, *tags).bind(4, now);
  } else {
    mem.bind(3, now);
  }
  // The memory goes in first because each link and edge below refers to its id.
  const std::int64_t memory_id = QM_TRY(insert_and_read_id(c, mem));

  // Ties one node to the new memory twice: a row in memory_links and a row in edges. The memory is
  // the edge's source and the node its target for both edge types, MENTIONED_IN included.
  auto link_and_edge = [&](std::string_view node_type, std::int64_t node_id, std::string_view edge) -> Result<void> {
    auto link = QM_TRY(prepare(
        c, "INSERT INTO memory_links (memory_id, node_type, node_id, created_at) VALUES (?1, ?2, ?3, ?4)"));
    link.bind(1, memory_id).bind(2, node_type).bind(3, node_id).bind(4, now);
    if (auto ran = link.run(); !ran) return Error::runtime_from(ran.error());
    auto e = QM_TRY(prepare(c,
                            "INSERT INTO edges (user_id, src_node_type, src_node_id, dst_node_type, dst_node_id, "
                            "edge_type, created_at) VALUES (?1, 'memory', ?2, ?3, ?4, ?5, ?6)"));
    e.bind(1, user_id).bind(2, memory_id).bind(3, node_type).bind(4, node_id).bind(5, edge).bind(6, now);
    if (auto ran = e.run(); !ran) return Error::runtime_from(ran.error());
    return {};
  };

  // An entity needs a string name; without a string type it is stored as "unknown". Existing
  // entities are not looked up, so each accepted one is a new insert.
  if (const auto* entities = member(reply, "entities"); entities && entities->is_array()) {
    for (const auto& entity : *entities) {
      const auto name = string_member(entity, "name");
      if (!name) continue;
      auto st = QM_TRY(
          prepare(c, "INSERT INTO entities (user_id, name, entity_type, created_at) VALUES (?1, ?2, ?3, ?4)"));
      st.bind(1, user_id).bind(2, *name).bind(3, string_member(entity, "type").value_or("unknown")).bind(4, now);
      const std::int64_t id = QM_TRY(insert_and_read_id(c, st));
      QM_TRY(link_and_edge("entity", id, "MENTIONED_IN"));
    }
  }
  if (const auto* facts = member(reply, "facts"); facts && facts->is_array()) {
    for (const auto& fact : *facts) {
      const auto subject = string_member(fact, "subject");
      const auto predicate = string_member(fact, "predicate");
      const auto object = string_member(fact, "object");
      // A fact missing any of its three strings is skipped, while the rest of the reply is still
      // written.
      if (!subject || !predicate || !object) continue;
      std::optional<double> confidence;
      // Any JSON number is taken as it is, so an integer 1 is stored as 1.0. Anything else counts
      // as no confidence given, and the column is left out as for tags.
      if (const auto* c_ = member(fact, "confidence"); c_ && c_->is_number()) confidence = c_->get<double>();
      auto st = QM_TRY(prepare(
          c, confidence ? "INSERT INTO facts (user_id, subject, predicate, object, confidence, created_at) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
                        : "INSERT INTO facts (user_id, subject, predicate, object, created_at) VALUES (?1, ?2, ?3, ?4, ?5)"));
      st.bind(1, user_id).bind(2, *subject).bind(3, *predicate).bind(4, *object);
      if (confidence) {
        st.bind(5, *confidence).bind(6, now);
      } else {
        st.bind(5, now);
      }
      const std::int64_t id = QM_TRY(insert_and_read_id(c, st));
      QM_TRY(link_and_edge("fact", id, "CONTAINS"));
    }
  }
  return {};
}

}  // namespace

// Reads the latest messages, has the model summarize them and stores the result as one memory. The
// threshold is both trigger and window: with 20, a user with 19 messages since the history reset
// gets nothing, and one with 50 has the latest 20 summarized. Without a summary model it succeeds
// and does nothing.
Result<void> SqliteMemoryProvider::summarize_with_threshold(std::string_view user_id, std::size_t threshold) const {
  if (!config_.summary_model) return {};
  const std::int64_t reset = QM_TRY(get_history_reset_ts(user_id));

  // The connection and both statements are local to this block, so they are let go before the slow
  // model call.
  std::vector<MessageRow> rows;
  {
    auto c = QM_TRY(conn());
    // Counts no further than the threshold: only the comparison is used, and
    // every assistant message asks again, so a full count would grow with
    // the user's whole history.
    auto count = c->prepare(
        "SELECT COUNT(*) as count FROM (SELECT 1 FROM messages WHERE user_id = ?1 AND timestamp > ?2 LIMIT ?3)");
    if (!count) return Error::runtime_from(count.error());
    // The comparison with the reset is strict: a message stamped exactly at the reset is left out,
    // here and in the read below.
    count->bind(1, user_id).bind(2, reset).bind(3, to_i64(threshold));
    auto counted = count->step();
    if (!counted) return Error::runtime_from(counted.error());
    const std::int64_t n = *counted ? count->column_int64(0) : 0;
    if (n < to_i64(threshold)) return {};
    // Descending order with a limit picks the newest messages rather than the oldest.
    auto st = c->prepare(
        "SELECT role, content, timestamp FROM messages WHERE user_id = ?1 AND timestamp > ?2 "
        "ORDER BY timestamp DESC LIMIT ?3");
    if (!st) return Error::runtime_from(st.error());
    st->bind(1, user_id).bind(2, reset).bind(3, to_i64(threshold));
    for (;;) {
      auto row = st->step();
      if (!row) return Error::runtime_from(row.error());
      if (!*row) break;
      rows.push_back({st->column_text(0), st->column_text(1), st->column_int64(2)});
    }
  }
  // Back to oldest first, so that the transcript reads forward: rows read as 30, 20, 10 become 10,
  // 20, 30. Rows sharing a timestamp keep the order they were read in.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const MessageRow& a, const MessageRow& b) { return a.timestamp < b.timestamp; });
  std::string transcript;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) transcript += '\n';
    transcript += history_line(rows[i].timestamp, rows[i].role, rows[i].content);
  }
  const std::string prompt = "Summarize the following conversation into a concise memory.\n\n" + transcript;
  nlohmann::json schema = summary_schema();
  // Taken before the schema is moved into the model call, since the reservation needs its text.
  const std::string schema_text = schema.dump();
  nlohmann::ordered_json metadata;
  metadata["threshold"] = threshold;

  MemoryBudgetReservationHandle reservation;
  if (config_.budget) {
    // Reserved before the model is asked, so a refused budget ends the call here with nothing
    // sent.
    reservation = QM_TRY(config_.budget->reserve_chat(
        {std::string(user_id), "memory_summary", std::string(kSummarySystemPrompt), prompt, {schema_text}, 1536,
         metadata, /*queued=*/true}));
  }
  nlohmann::json reply;
  // Not unwrapped with QM_TRY, because a failed call has a fallback below.
  auto answer = config_.summary_model->parse_structured_output_with_metadata(prompt, kSummarySystemPrompt,
                                                                             std::move(schema), std::nullopt);
  // The usage record and the memory commit in one group; the memory only if
  // the record stands.
  db::DeferredWrites writes;
  if (!answer) {
    // When the model fails, the transcript itself becomes the summary, so the messages still reach
    // a memory, though without tags, entities or facts.
    reply = nlohmann::json{{"summary", transcript}};
    reservation.reset();  // released without a usage record
  } else {
    if (config_.budget) {
      QM_TRY(config_.budget->commit_chat(std::move(reservation), answer->usage, metadata, LedgerCommit::with_next_write));
    }
    reply = std::move(answer->value);
  }

  // A missing or non-string summary counts as empty. A blank one stores no memory, but the return
  // still goes through settle, so a failure of the usage record reaches the caller. Trimming
  // serves only this test; the summary is stored untrimmed.
  const std::string summary = string_member(reply, "summary").value_or("");
  if (qm::text::trim(summary).empty()) return writes.settle();
  std::optional<std::string> tags;
  // Joins the string tags with commas and skips other items: ["a", 3, "b"] gives "a,b". An array
  // without strings gives an empty text, which is stored, whereas a reply without a tags array
  // leaves tags unset.
  if (const auto* t = member(reply, "tags"); t && t->is_array()) {
    std::string joined;
    bool first = true;
    for (const auto& tag : *t) {
      if (!tag.is_string()) continue;
      if (!first) joined += ',';
      joined += tag.get<std::string>();
      first = false;
    }
    tags = std::move(joined);
  }
  // Read once, so the memory and its entities, facts, links and edges share one creation time.
  const std::int64_t now = QM_TRY(unix_now());
  // One write for the memory and everything hanging off it: a memory never
  // lands without its entities and facts.
  QM_TRY(shared_->pool->write(
      [&](db::Connection& c) -> Result<void> { return write_memory(c, user_id, summary, tags, reply, now); }));
  return writes.settle();
}

}  // namespace qm::providers::memory
