// GET /audit/events and GET /reminders/delivery_events: the newest lines of
// the UI event log or of the reminder delivery log that concern the user.
// The file (then its previous, rotated one) is read backwards from its end,
// block by block, until enough lines have passed the filter or the answer
// has reached its size.

#include "config/config.h"
#include "core/json_text.h"
#include "jobs/job_settings.h"
#include "daemon/routes/operations.h"
#include "daemon/responses.h"
#include "daemon/ui_event_log.h"
#include "logging/json_lines.h"

namespace qm::daemon::routes {

using nlohmann::ordered_json;

namespace {

// True only for an object whose member is a string equal to the value. The type is tested before
// get_ref, which throws on a mismatch, so a line with a numeric user_id is simply no match.
bool text_member_is(const ordered_json& line, const char* key, std::string_view value) {
  if (!line.is_object()) return false;
  const auto it = line.find(key);
  return it != line.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// Holds what differs between the two log routes, so log_tail can serve both.
struct LogRoute {
  std::string (*path)(const std::optional<config::Config>&);
  std::uint64_t default_limit;
  std::uint64_t max_limit;
  bool (*visible_to)(const ordered_json& line, const std::string& user_id);
};

bool delivery_line_visible_to(const ordered_json& line, const std::string& user_id) {
  return text_member_is(line, "user_id", user_id);
}

// A request for 5000 lines is cut to 2000 here and to 500 on the delivery route; a limit of 0
// becomes 1.
const LogRoute kAuditRoute{ui_event_log_path, AuditEventsQuery::default_limit, 2000, audit_line_visible_to};
const LogRoute kDeliveryRoute{jobs::reminders_audit_log_path, ReminderDeliveryEventsQuery::default_limit, 500,
                               delivery_line_visible_to};

http::HttpResponse log_tail(const AppState& state, const LogRoute& route, const std::optional<std::string>& user_id,
                            std::optional<std::uint64_t> limit) {
  std::optional<config::Config> config;
  // A configuration that cannot be loaded does not fail the request; the path function then gets
  // an empty optional.
  if (auto loaded = config::Config::from_store(state.db_path); loaded.ok()) config = std::move(loaded).value();
  // Without a user_id the filter is off and every parsed line is kept.
  auto keep = [&](const ordered_json& line) { return !user_id || route.visible_to(line, *user_id); };
  auto lines = read_json_log_tail(route.path(config), bounded_size(limit, route.default_limit, route.max_limit), keep);
  if (!lines) return error_response(500, lines.error().message());
  return respond(LogEventsResponse{std::move(*lines)});
}

}  // namespace

// Besides the user's own lines, this admits those of "system" and "daemon", and autonomy and boot
// events whatever their user_id.
bool audit_line_visible_to(const ordered_json& line, const std::string& user_id) {
  return text_member_is(line, "user_id", user_id) || text_member_is(line, "user_id", "system") ||
         text_member_is(line, "user_id", "daemon") || text_member_is(line, "event_type", "autonomy") ||
         text_member_is(line, "event_type", "boot");
}

Result<std::vector<ordered_json>> read_json_log_tail(const std::string& path, std::uint64_t limit,
                                                     const std::function<bool(const ordered_json&)>& keep) {
  std::vector<ordered_json> newest_first;
  std::size_t answer_bytes = 0;
  // Needed because the callback below tests the limit only after adding a line, so 0 would still
  // return one.
  if (limit == 0) return newest_first;
  // The callback returns true to go on to the next older line and false to stop.
  QM_TRY(logging::read_log_backwards(path, [&](std::string_view line) {
    if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) return true;
    ordered_json value = json_text::parse_ordered_or_discarded(line);
    // Lines that do not parse or fail the filter count towards neither the limit nor the size.
    if (value.is_discarded() || !keep(value)) return true;
    // Stops at the first line that does not fit instead of trying smaller, older ones, so the
    // answer has no gap.
    if (answer_bytes + line.size() > kMaxLogTailAnswerBytes) return false;
    answer_bytes += line.size();
    newest_first.push_back(std::move(value));
    return newest_first.size() < limit;
  }));
  // Turns the order back to that of the file: from lines A, B, C with limit 2, C and B are
  // collected and B, C returned.
  return std::vector<ordered_json>{std::make_move_iterator(newest_first.rbegin()), std::make_move_iterator(newest_first.rend())};
}

http::HttpResponse audit_events(AppState state, const http::Headers&, AuditEventsQuery query) {
  return log_tail(state, kAuditRoute, query.user_id, query.limit);
}

http::HttpResponse reminder_delivery_events(AppState state, const http::Headers&, ReminderDeliveryEventsQuery query) {
  return log_tail(state, kDeliveryRoute, query.user_id, query.limit);
}

}  // namespace qm::daemon::routes
